#include "export_rest/paged_exporter.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "base/abandon.h"
#include "base/pause.h"
#include "base/settings.h"
#include "base/text.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/error_envelope.h"
#include "json/escape.h"
#include "portal/error_body.h"
#include "portal/methods.h"
#include "portal/record_lists.h"
#include "portal/rest_client.h"

namespace btx {
namespace {

constexpr std::string_view kPropertyMarker = "PROPERTY_";
constexpr std::string_view kRateLimitError = "QUERY_LIMIT_EXCEEDED";

constexpr std::string_view kTypeQueryStart = "1";
constexpr std::string_view kTypeQueryFilterFirst = "2";
constexpr std::string_view kDefaultMinId = "0";
constexpr std::string_view kDefaultMaxId = "100000000";
// The portal answers at most this many records a page; fewer mark the last page.
constexpr std::size_t kPageSize = 50;

constexpr std::string_view kAbandonNoRecords = "list reply without result";
constexpr std::string_view kAbandonRecordShape = "list record is not an object";
constexpr std::string_view kAbandonPropertyShape = "PROPERTY_ value is not an object";
constexpr std::string_view kAbandonIdentifierType = "identifier of another type";

// One cell of the row being built: nothing, a member value, or the values of a PROPERTY_ object's members.
struct Cell {
  const json::Value* value = nullptr;
  bool member_values = false;  // `value` is an object with two or more members: written as their array
};

// Column index by exact name; the names live in the column list, which outlives the map.
using ColumnIndex = std::unordered_map<std::string_view, std::size_t>;

ColumnIndex index_columns(const std::vector<Column>& columns) {
  ColumnIndex index;
  index.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) index.emplace(columns[i].name, i);
  return index;
}

// The records of a list reply, per list method; lists.field.get keeps them as the values of an object.
struct Records {
  const json::Array* array = nullptr;
  const json::Object* object = nullptr;
};

Records find_records(const json::Value& reply, std::string_view list_method) {
  const json::Value* result = reply.find(kResultMember);
  if (result == nullptr) abandon_request(std::string(kAbandonNoRecords));
  const RecordListShape shape = record_list_shape(list_method);
  if (shape.records_are_object_values) {
    if (!result->is_object()) abandon_request(std::string(kAbandonNoRecords));
    return {nullptr, &result->object()};
  }
  if (!shape.records_member.empty()) {
    if (!result->is_object()) abandon_request(std::string(kAbandonNoRecords));
    result = result->find(shape.records_member);
    if (result == nullptr) abandon_request(std::string(kAbandonNoRecords));
  }
  if (!result->is_array()) abandon_request(std::string(kAbandonNoRecords));
  return {&result->array(), nullptr};
}

// The lower bound an identifier value gives: a text as it stands, a number as a decimal integer.
std::string bound_from_identifier(const json::Value& value) {
  if (value.is_text()) return value.text();
  if (value.is_number()) return integer_text_rounded(value.number());
  abandon_request(std::string(kAbandonIdentifierType));
}

void add_cell(TableWriter& table, const Cell& cell) {
  if (cell.member_values) {
    table.add_member_values_cell(cell.value->object());
  } else {
    table.add_cell(cell.value);
  }
}

// Per-export state and constants the record loop needs.
struct RecordContext {
  const ColumnIndex& index;
  std::string id_upper;
  bool list_elements;
  bool bound_fixed;  // crm.category.list never moves the lower bound
  std::vector<Cell> cells;
};

// Fills the cells from one record, moves the lower bound, and writes the row in one write.
void write_record(TableWriter& table, RecordContext& context, const json::Value& record,
                  std::string& lower_bound) {
  if (!record.is_object()) abandon_request(std::string(kAbandonRecordShape));
  std::fill(context.cells.begin(), context.cells.end(), Cell{});
  for (const auto& [name, value] : record.object()) {
    const auto column = context.index.find(name);
    if (column != context.index.end()) {
      Cell& cell = context.cells[column->second];
      if (context.list_elements && name.find(kPropertyMarker) != std::string::npos) {
        // A list property arrives as an object keyed by value id: one value stands alone, several are
        // kept together in the reply's order, none leave the cell empty.
        if (!value.is_object()) abandon_request(std::string(kAbandonPropertyShape));
        const json::Object& members = value.object();
        if (members.size() == 1) {
          cell = {&members.front().second, false};
        } else if (members.size() > 1) {
          cell = {&value, true};
        } else {
          cell = {};
        }
      } else {
        cell = {&value, false};
      }
    }
    if (!context.bound_fixed && equals_upper_cased(name, context.id_upper)) {
      lower_bound = bound_from_identifier(value);
    }
  }

  table.begin_row();
  for (const Cell& cell : context.cells) add_cell(table, cell);
  table.end_row();
}

void write_header(TableWriter& table, const std::vector<Column>& columns) {
  std::vector<std::string_view> names;
  names.reserve(columns.size());
  for (const Column& column : columns) names.emplace_back(column.name);
  table.write_header(names);
}

}  // namespace

std::string select_text(const std::vector<std::string>& select) {
  std::string text;
  for (std::size_t i = 0; i < select.size(); ++i) {
    if (i != 0) text += '&';
    text += "select[]=";
    text += select[i];
  }
  return text;
}

std::string list_query_text(const RestExportSettings& settings, std::string_view select,
                            std::string_view lower_bound, std::string_view upper_bound) {
  std::string query;
  if (settings.type_query == kTypeQueryStart) {
    query.append("?start=-1").append(settings.filter).append("&").append(select);
  } else if (settings.type_query == kTypeQueryFilterFirst) {
    query.append("?").append(settings.filter);
    if (!settings.filter.empty()) query.append("&");
    query.append(select);
  } else {
    const std::string& id = settings.id_field;
    query.append("?start=-1&order[").append(id).append("]=ASC&filter[>").append(id).append("]=");
    query.append(lower_bound).append("&filter[<").append(id).append("]=").append(upper_bound);
    query.append(settings.filter);
    if (!select.empty()) query.append("&").append(select);
  }
  return query;
}

void stream_rest_table(TableWriter& w, const RestExportSettings& settings, const std::vector<Column>& columns,
                       const RestPortal& portal) {
  const std::string select = select_text(settings.select);
  write_header(w, columns);

  // The range's ends, both exclusive: "min:max" (a third part is ignored), or the defaults.
  std::string range_lower(kDefaultMinId);
  std::string range_upper(kDefaultMaxId);
  if (!settings.id_range.empty()) {
    const std::string& range = settings.id_range;
    const std::size_t colon = range.find(':');
    range_lower = range.substr(0, colon);
    if (colon != std::string::npos) {
      const std::size_t next = range.find(':', colon + 1);
      range_upper = range.substr(colon + 1, next == std::string::npos ? next : next - colon - 1);
    }
  }
  // The greatest identifier seen so far: the next page asks for identifiers above it.
  std::string lower_bound = range_lower;

  const ColumnIndex index = index_columns(columns);
  RecordContext context{index, unicode_upper(settings.id_field),
                        settings.method == methods::lists_element_get,
                        settings.method == methods::crm_category_list, std::vector<Cell>(columns.size())};
  const bool paged = settings.type_query != kTypeQueryStart && settings.type_query != kTypeQueryFilterFirst;
  const Settings& pauses = btx::settings();

  bool more = true;
  while (more) {
    const std::string query = list_query_text(settings, select, lower_bound, range_upper);
    if (!paged) more = false;

    std::string reply;
    for (;;) {
      if (w.flush_and_check_client_gone()) return;
      reply = portal.list_call(settings.method, query);
      if (!is_portal_error_body(reply)) break;
      // Only a rate-limit refusal is repeated; every other error body (one that does not decode included)
      // goes to the client through the relay.
      const std::optional<json::Value> error = json::decode(reply);
      const json::Value* code = error ? error->find("error") : nullptr;
      if (code == nullptr || !code->is_text() || code->text() != kRateLimitError) {
        relay_portal_error(w, reply, RelayForm::full);
        return;
      }
      // Rate limited: the same query again after the wait, for as long as the portal asks.
      if (w.flush_and_check_client_gone()) return;
      portal.pause(pauses.rate_limit_pause);
    }

    if (w.flush_and_check_client_gone()) return;
    portal.pause(pauses.page_pause);

    const std::optional<json::Value> decoded = json::decode(reply);
    if (!decoded || !(decoded->is_object() || decoded->is_null())) return;  // silent stop, no "]"
    const Records records = find_records(*decoded, settings.method);

    const std::string bound_before = lower_bound;
    std::size_t records_in_page = 0;
    if (records.array != nullptr) {
      for (const json::Value& record : *records.array) {
        write_record(w, context, record, lower_bound);
        ++records_in_page;
      }
    } else {
      for (const auto& member : *records.object) {
        write_record(w, context, member.second, lower_bound);
        ++records_in_page;
      }
    }
    if (records_in_page < kPageSize) {
      more = false;
    } else if (paged && lower_bound == bound_before) {
      // A full page that does not move the bound would be asked for again and again.
      write_error_envelope(w, std::string(kStalledPagingMessage) + settings.id_field);
      return;
    }
  }
  w.end_table();
}

void export_rest_table(TableWriter& w, const RestExportSettings& settings) {
  const ColumnListResult built =
      build_column_list(settings.webhook, settings.fields_method, settings.method, settings.select, w);
  if (built.outcome != ColumnListResult::Outcome::built) return;
  RestPortal portal{
      [&settings](std::string_view method, std::string_view query) {
        return rest_call(settings.webhook, method, query);
      },
      [&w](std::chrono::milliseconds length) { pause_unless_client_leaves(w, length); },
  };
  stream_rest_table(w, settings, built.columns, portal);
}

}  // namespace btx
