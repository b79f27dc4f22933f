/*
 * Turns one decoded list record into one encoded table row and takes from it the lower bound for
 * the next page. `record_rows` builds the context once per export, and `write_record` then reuses
 * its buffers for each record. Members are first gathered into cells and per-name notes, the notes
 * are then checked, and only after that is the row sized and written. A record that fails a check
 * therefore abandons the request before its row is begun.
 */
#include "export_rest/record_rows.h"

#include <algorithm>

#include "base/abandon.h"
#include "base/request_context.h"
#include "base/text.h"
#include "portal/list_methods.h"
#include "portal/methods.h"

namespace btx {
namespace {

constexpr std::string_view kPropertyMarker = "PROPERTY_";

constexpr std::string_view kAbandonRecordShape = "list record is not an object";
constexpr std::string_view kAbandonPropertyShape = "PROPERTY_ value is not an object";
constexpr std::string_view kAbandonIdentifierType = "identifier of another type";

// The lower bound an identifier value gives: a text as it stands, a number as a decimal integer; nullopt
// for any other type.
std::optional<std::string> bound_from_identifier(json::ReplyValue& value) {
  if (value.type() == json::Type::text) return std::string(value.text());
  if (value.type() == json::Type::number) return integer_text_rounded(value.number());
  return std::nullopt;
}

// A list property arrives as an object keyed by value id: one value stands alone, several are kept together
// in the reply's order, none leave the cell empty. `values` is scratch space.
void append_property_values(json::ReplyValue& object, std::string& cell, std::vector<std::string>& values,
                            const CellWriting& writing) {
  // `values` only grows, so entries from `count` on may still hold text of an earlier record;
  // `count`, not the vector's size, says how many belong to this one. Values `1` and `2` give
  // `[1,2]`, a lone `1` gives `1`.
  std::size_t count = 0;
  object.for_each_kept_member([&](std::string_view, json::ReplyValue& value) {
    if (count == values.size()) values.emplace_back();
    values[count].clear();
    writing.append(value, values[count++]);
  });
  if (count == 0) {
    cell += "null";
  } else if (count == 1) {
    cell += values[0];
  } else {
    cell += '[';
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0) cell += ',';
      cell += values[i];
    }
    cell += ']';
  }
}

// Finds or adds the entry of a member name, so that a repeated name overwrites its own entry and
// keeps its first place. Columns are looked up through `named_of`, which holds positions because
// `named` may reallocate as it grows. For the same reason the returned reference holds only until
// the next call.
RecordRows::NamedMember& named_member(RecordRows& context, std::string_view name, std::size_t column) {
  if (column != RecordRows::NamedMember::kNoColumn) {
    std::size_t& entry = context.named_of[column];
    if (entry == RecordRows::NamedMember::kNoColumn) {
      entry = context.named.size();
      context.named.push_back({});
      context.named.back().column = column;
    }
    return context.named[entry];
  }
  // Only identifier spellings that are no column's name get here, so the linear search stays
  // short.
  for (RecordRows::NamedMember& member : context.named)
    if (member.column == RecordRows::NamedMember::kNoColumn && member.name == name) return member;
  context.named.push_back({});
  context.named.back().name = name;
  return context.named.back();
}

}  // namespace

void write_record(TableWriter& table, RecordRows& context, json::ReplyValue& record,
                  std::string& lower_bound) {
  if (!record.is_object()) abandon_request(std::string(kAbandonRecordShape));
  context.named.clear();
  // The cells themselves are not cleared between records; resetting `named_of` is what marks their
  // old text as stale.
  std::fill(context.named_of.begin(), context.named_of.end(), RecordRows::NamedMember::kNoColumn);
  record.for_each_member([&](std::string_view name, json::ReplyValue& value) {
    const auto column = context.index.find(name);
    // Different spellings can match, each with its own entry. With `id_upper` "ID", the members
    // `id`:5, `ID`:7, `id`:9 leave bounds 9 and 7 in that order, and the loop over `named` ends
    // with 7.
    const bool names_identifier = !context.bound_fixed && equals_upper_cased(name, context.id_upper);
    if (column == context.index.end() && !names_identifier) return;
    RecordRows::NamedMember& member = named_member(
        context, name, column == context.index.end() ? RecordRows::NamedMember::kNoColumn : column->second);
    if (member.column != RecordRows::NamedMember::kNoColumn) {
      std::string& cell = context.cells[member.column];
      cell.clear();
      // Cleared for each occurrence, so a later object under the same name makes up for an earlier
      // value of another type. This is why the shape is noted here and judged only after all
      // members are seen.
      member.property_not_object = false;
      const CellWriting& writing = context.writing[member.column];
      if (context.list_elements && name.find(kPropertyMarker) != std::string_view::npos) {
        if (value.is_object()) {
          append_property_values(value, cell, context.property_values, writing);
        } else {
          member.property_not_object = true;
        }
      } else {
        writing.append(value, cell);
      }
      if (context.labels != nullptr && context.labels->has_labels(member.column)) {
        std::string& label = context.label_cells[member.column];
        label.clear();
        context.labels->append_label_cell(member.column, &value, writing.style, label);
      }
    }
    if (names_identifier) {
      member.names_identifier = true;
      member.bound = bound_from_identifier(value);
    }
  });
  // When no member names the identifier, or the bound is fixed, `lower_bound` keeps the value it
  // came with.
  for (const RecordRows::NamedMember& member : context.named) {
    if (member.property_not_object) abandon_request(std::string(kAbandonPropertyShape));
    if (member.names_identifier) {
      if (!member.bound) abandon_request(std::string(kAbandonIdentifierType));
      lower_bound = *member.bound;
    }
  }

  constexpr std::size_t no_column = RecordRows::NamedMember::kNoColumn;
  // A column this record did not fill must read as `null` here, since its cell may hold the
  // previous record's text.
  auto cell_of = [&](std::size_t i) {
    return context.named_of[i] == no_column ? std::string_view("null") : std::string_view(context.cells[i]);
  };
  auto label_of = [&](std::size_t i) {
    return context.named_of[i] == no_column ? std::string_view("null")
                                            : std::string_view(context.label_cells[i]);
  };
  auto labelled = [&](std::size_t i) { return context.labels != nullptr && context.labels->has_labels(i); };
  std::size_t encoded_size = 0;
  for (std::size_t i = 0; i < context.cells.size(); ++i) {
    // Counts each cell's text and one byte more, with the same choices as the writing loop below,
    // so the two must change together. Unlabelled cells `12` and `null` give 3 + 5 = 8.
    encoded_size += cell_of(i).size() + 1;
    if (labelled(i)) encoded_size += label_of(i).size() + 1;
  }
  table.begin_row(encoded_size);
  for (std::size_t i = 0; i < context.cells.size(); ++i) {
    table.add_encoded_cell(cell_of(i));
    if (labelled(i)) table.add_encoded_cell(label_of(i));
  }
  table.end_row();
  ++current_request_stats().rows;
}

RecordRows record_rows(const std::vector<Column>& columns, std::string_view id_field,
                       std::string_view list_method) {
  RecordRows rows;
  rows.index.reserve(columns.size());
  // The keys are views of the column names, so the column list must stay unchanged in place while
  // the rows are in use.
  for (std::size_t i = 0; i < columns.size(); ++i) rows.index.emplace(columns[i].name, i);
  rows.id_upper = unicode_upper(id_field);
  rows.list_elements = list_method == methods::kListsElementGet;
  rows.bound_fixed = !list_method_facts(list_method).identifier_moves_bound;
  rows.cells.resize(columns.size());
  rows.named_of.assign(columns.size(), RecordRows::NamedMember::kNoColumn);
  // Every column starts untyped and `labels` stays null, so values are written as the portal sent
  // them, without label cells, unless the caller sets these afterwards.
  rows.writing.resize(columns.size());
  rows.label_cells.resize(columns.size());
  return rows;
}

}  // namespace btx
