#include "odata/entity_set_writer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/text.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/escape.h"
#include "json/literals.h"
#include "table/window_typing.h"

namespace btx::odata {
namespace {

// A cell as the filter sees it: decoded from its encoding; a cell that does not decode is null.
json::Value cell_value(std::string_view encoded) {
  std::optional<json::Value> value = json::decode(encoded);
  return value ? std::move(*value) : json::Value();
}

// A key as a $skiptoken: an integer's digits.
std::string key_text(const json::Value& key) {
  if (key.is_number()) return integer_text_truncated(key.number());
  return key.is_text() ? key.text() : std::string();
}

// Whether `encoded` is the connector's datetime as a JSON text: `"YYYY-MM-DD HH:MM:SS"`, which has no offset.
bool is_connector_datetime(std::string_view encoded) {
  static constexpr std::string_view kShape = "\"dddd-dd-dd dd:dd:dd\"";
  if (encoded.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = encoded[i] >= '0' && encoded[i] <= '9';
    if (kShape[i] == 'd' ? !digit : encoded[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

// Values are written as the typed array-of-arrays answer (types=1) writes its cells, which the feed asks
// every export for; this is the one place to decide otherwise for a property. A datetime property must
// carry an offset, and the connector's datetimes have none: they are the portal's wall-clock time, written
// with `Z` (the filter reads a datetime without an offset as UTC too, so both agree on the instant).
void append_member_value(std::string& out, std::string_view encoded_cell, const Property& property) {
  if (property.type == EdmType::date_time_offset && !property.collection &&
      is_connector_datetime(encoded_cell)) {
    // `"YYYY-MM-DD HH:MM:SS"` becomes `"YYYY-MM-DDTHH:MM:SSZ"`.
    out.append(encoded_cell.substr(0, 11));
    out += 'T';
    out.append(encoded_cell.substr(12, encoded_cell.size() - 13));
    out += "Z\"";
    return;
  }
  out.append(encoded_cell);
}

std::string member_value(std::string_view encoded_cell, const Property& property) {
  std::string member;
  append_member_value(member, encoded_cell, property);
  return member;
}

void filter_properties(const FilterNode& filter, std::vector<std::size_t>& out) {
  if (filter.kind == FilterNode::Kind::comparison || filter.kind == FilterNode::Kind::text_test) {
    if (std::find(out.begin(), out.end(), filter.property) == out.end()) out.push_back(filter.property);
    return;
  }
  for (const FilterNode& child : filter.children) filter_properties(child, out);
}

EntitySetWriter::EntitySetWriter(BodyWriter& body, const EntityType& type, const QueryOptions& options,
                                 EntitySetPage page, std::function<void(std::string_view)> on_error)
    : WindowedTableWriter(
          body,
          [this](std::string_view reply, std::size_t readable, json::EncodedElements& out, bool append) {
            if (window_typing_) {
              return encode_typed_array_elements(reply, readable, *window_typing_, out, append);
            }
            return json::encode_array_elements(reply, readable, out, append);
          },
          true),
      type_(type),
      options_(options),
      page_(std::move(page)),
      on_error_(std::move(on_error)) {
  if (options_.select.empty()) {
    for (std::size_t i = 0; i < type_.properties.size(); ++i) written_properties_.push_back(i);
  } else {
    written_properties_ = options_.select;
  }
  for (std::size_t i = 0; i < written_properties_.size(); ++i) {
    std::string head = i == 0 ? "\"" : ",\"";
    json::append_minimal_escaped(type_.properties[written_properties_[i]].name, head);
    head += "\":";
    member_heads_.push_back(std::move(head));
  }
  // Both come from the query: a sum past the largest count passes over every row.
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  passed_ = options_.skip > most - page_.rows_before ? most : options_.skip + page_.rows_before;
}

void EntitySetWriter::write_header(const std::vector<std::string_view>& names) {
  header_seen_ = true;
  property_of_column_.clear();
  for (const std::string_view name : names) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < type_.properties.size(); ++i) {
      if (type_.properties[i].column && type_.properties[i].code == name) found = i;
    }
    property_of_column_.push_back(found);
  }
  column_of_property_.assign(type_.properties.size(), std::nullopt);
  for (std::size_t column = 0; column < property_of_column_.size(); ++column) {
    if (property_of_column_[column]) column_of_property_[*property_of_column_[column]] = column;
  }
  write_start();
}

// The last column of the row that shows `property`: the one its member takes. A row shorter than the header
// may lack that column, and an earlier column of the same code still hold it.
std::optional<std::string_view> EntitySetWriter::cell_of(std::size_t property, const RowCells& cells) const {
  if (property < column_of_property_.size() && column_of_property_[property]) {
    const std::size_t column = *column_of_property_[property];
    if (column < cells.size()) return cells[column];
  }
  for (std::size_t earlier = std::min(cells.size(), property_of_column_.size()); earlier-- > 0;) {
    if (property_of_column_[earlier] == property) return cells[earlier];
  }
  return std::nullopt;
}

void EntitySetWriter::begin_row(std::size_t encoded_size) {
  cells_.clear();
  cells_.reserve(encoded_size);
}

void EntitySetWriter::add_encoded_cell(std::string_view cell) { cells_.add(cell); }

void EntitySetWriter::end_row() { take_row(cells_); }

// A window's rows are decoded whole: element 0 is the connector's header row, every other one a row.
std::size_t EntitySetWriter::write_reply_rows() {
  const std::size_t elements = window_.elements();
  if (elements == 0) return 0;
  std::string joined = "[";
  window_.visit_rows(0, window_.rows_size(), [&joined](std::string_view piece) { joined.append(piece); });
  joined += ']';
  window_.release();
  const std::optional<json::Value> rows = json::decode(joined);
  if (!rows || !rows->is_array()) return 0;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < rows->array().size(); ++i) {
    const json::Value& row = rows->array()[i];
    if (i == 0) {
      if (header_seen_ || !row.is_array()) continue;
      std::vector<std::string> texts;
      for (const json::Value& cell : row.array()) texts.push_back(cell.is_text() ? cell.text() : "");
      write_header(std::vector<std::string_view>(texts.begin(), texts.end()));
      continue;
    }
    cells_.clear();
    if (row.is_array()) {
      for (const json::Value& cell : row.array()) {
        json::encode(cell, cells_.bytes);
        cells_.end_cell();
      }
    }
    take_row(cells_);
    ++taken;
  }
  return taken;
}

void EntitySetWriter::take_row(const RowCells& cells) {
  // Only the filter reads the decoded cells.
  if (options_.filter) {
    values_.assign(type_.properties.size(), json::Value());
    const std::size_t columns = std::min(cells.size(), property_of_column_.size());
    for (std::size_t column = 0; column < columns; ++column) {
      const std::optional<std::size_t> property = property_of_column_[column];
      if (property) values_[*property] = cell_value(cells[column]);
    }
  }
  ++rows_read_;  // counted before the filter: the generated key numbers the table's rows
  if (type_.generated_key() && !values_.empty()) {
    values_[type_.key] = json::Value(static_cast<double>(rows_read_));
  }
  if (options_.filter && !matches(*options_.filter, values_)) return;
  ++kept_;
  if (passed_ > 0) {
    --passed_;
    return;
  }
  object_.assign(written_ == 0 ? "{" : ",{");
  for (std::size_t i = 0; i < written_properties_.size(); ++i) {
    const std::size_t property = written_properties_[i];
    object_ += member_heads_[i];
    if (property == type_.key && type_.generated_key()) {
      object_ += std::to_string(rows_read_);
      continue;
    }
    if (const std::optional<std::string_view> cell = cell_of(property, cells)) {
      append_member_value(object_, *cell, type_.properties[property]);
    } else {
      object_ += json::detail::kNullLiteral;
    }
  }
  object_ += '}';
  write_start();
  body_.write(object_);
  ++written_;
  // The key is read into a $skiptoken only once a page ends after this row.
  if (page_.resumption == Resumption::after_key) {
    const std::optional<std::string_view> key = cell_of(type_.key, cells);
    last_key_cell_.assign(key ? *key : json::detail::kNullLiteral);
  }
  // Rows of earlier pages count towards $top when the link kept it whole.
  if (options_.top && page_.rows_before + written_ >= *options_.top) {
    close("");
    throw EnoughRows{};
  }
  // A page read in windows ends with its window (end_window).
  if (page_.page_rows > 0 && written_ >= page_.page_rows && page_.resumption != Resumption::at_window) {
    close(page_.resumption == Resumption::after_key ? key_text(cell_value(last_key_cell_))
                                                    : std::to_string(page_.rows_before + written_));
    throw EnoughRows{};
  }
}

void EntitySetWriter::end_window(std::string_view next_window_start) {
  ++windows_ended_;
  if (page_.resumption != Resumption::at_window || next_window_start.empty()) return;
  if (page_.page_rows > 0 && written_ >= page_.page_rows) {
    close(next_window_start);
    throw EnoughRows{};
  }
}

bool EntitySetWriter::window_ahead_wanted(std::size_t windows_ahead) const {
  // The rows after which the answer ends: the page's, when it ends at a window, and what remains of $top.
  std::optional<std::int64_t> rows_left;
  if (page_.page_rows > 0 && page_.resumption == Resumption::at_window)
    rows_left = page_.page_rows - written_;
  if (options_.top) {
    const std::int64_t top_left = *options_.top - page_.rows_before - written_;
    rows_left = rows_left ? std::min(*rows_left, top_left) : top_left;
  }
  if (!rows_left) return true;
  // Before any window has ended nothing tells how many rows one brings; the rows passed over for $skip
  // count, since the windows ahead bring rows that are written.
  if (windows_ended_ == 0) return false;
  const double rows_a_window = static_cast<double>(kept_) / static_cast<double>(windows_ended_);
  return rows_a_window * static_cast<double>(windows_ahead) < static_cast<double>(*rows_left);
}

void EntitySetWriter::write_start() {
  if (started_) return;
  started_ = true;
  std::string start = "{\"@odata.context\":\"";
  json::append_minimal_escaped(page_.context, start);
  start += "\",\"value\":[";
  body_.write(start);
}

void EntitySetWriter::close(std::string_view next_link_token) {
  if (closed_) return;
  write_start();
  closed_ = true;
  if (next_link_token.empty() || !page_.next_link) {
    body_.write("]}");
    return;
  }
  std::string end = "],\"@odata.nextLink\":\"";
  json::append_minimal_escaped(page_.next_link(next_link_token, written_), end);
  end += "\"}";
  body_.write(end);
}

void EntitySetWriter::end_table() { close(""); }

void EntitySetWriter::write_error(std::string_view message) {
  closed_ = true;
  on_error_(message);
}

// An export that stopped early without a message leaves the answer open: it stays incomplete, so the
// client sees that the set was cut.
void EntitySetWriter::finish() {}

}  // namespace btx::odata
