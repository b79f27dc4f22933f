#include "export_rest/paged_exporter.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <unordered_map>

#include "portal/methods.h"
#include "portal/rest_client.h"
#include "service/json.h"
#include "service/json_escape.h"
#include "service/settings.h"
#include "service/text.h"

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

ColumnIndex index_columns(const std::vector<struct_response>& columns) {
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

Records find_records(const json::Value& reply, std::string_view method_b) {
  const json::Value* result = reply.find("result");
  if (result == nullptr) abandon_request(std::string(kAbandonNoRecords));
  std::string_view holder;
  if (method_b == methods::crm_item_list) holder = "items";
  if (method_b == methods::tasks_task_list) holder = "tasks";
  if (method_b == methods::catalog_catalog_list) holder = "catalogs";
  if (method_b == methods::crm_category_list) holder = "categories";
  if (method_b == methods::lists_field_get) {
    if (!result->is_object()) abandon_request(std::string(kAbandonNoRecords));
    return {nullptr, &result->object()};
  }
  if (!holder.empty()) {
    if (!result->is_object()) abandon_request(std::string(kAbandonNoRecords));
    result = result->find(holder);
    if (result == nullptr) abandon_request(std::string(kAbandonNoRecords));
  }
  if (!result->is_array()) abandon_request(std::string(kAbandonNoRecords));
  return {&result->array(), nullptr};
}

// Compares a member name with the identifier field upper-cased; ASCII names, the usual case, need no copy.
bool names_identifier(std::string_view member, std::string_view id_upper) {
  const bool ascii = std::all_of(member.begin(), member.end(), [](char c) { return (c & 0x80) == 0; });
  if (!ascii) return unicode_upper(member) == id_upper;
  if (member.size() != id_upper.size()) return false;
  for (std::size_t i = 0; i < member.size(); ++i) {
    const char c = member[i];
    const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper != id_upper[i]) return false;
  }
  return true;
}

// The lower bound an identifier value gives: a text as it stands, a number as a decimal integer.
std::string bound_from_identifier(const json::Value& value) {
  if (value.is_text()) return value.text();
  if (value.is_number()) return integer_text_rounded(value.number());
  abandon_request(std::string(kAbandonIdentifierType));
}

void append_cell(const Cell& cell, std::string& out) {
  if (cell.value == nullptr) {
    out += "null";
  } else if (!cell.member_values) {
    json::encode(*cell.value, out);
  } else {
    out += '[';
    bool first = true;
    for (const auto& member : cell.value->object()) {
      if (!first) out += ',';
      first = false;
      json::encode(member.second, out);
    }
    out += ']';
  }
}

// Per-export state and constants the record loop needs.
struct RecordContext {
  const ColumnIndex& index;
  std::string id_upper;
  bool list_elements;
  bool bound_fixed;  // crm.category.list never moves the lower bound
  std::vector<Cell> cells;
  std::string row;
};

// Fills the cells from one record, moves the lower bound, and writes the row in one write.
void write_record(Response& w, RecordContext& context, const json::Value& record, std::string& lower_bound) {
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
    if (!context.bound_fixed && names_identifier(name, context.id_upper)) {
      lower_bound = bound_from_identifier(value);
    }
  }

  std::string& row = context.row;
  row.assign(",");
  if (context.cells.empty()) {
    row += "null";
  } else {
    row += '[';
    for (std::size_t i = 0; i < context.cells.size(); ++i) {
      if (i != 0) row += ',';
      append_cell(context.cells[i], row);
    }
    row += ']';
  }
  w.write(row);
}

void write_header(Response& w, const std::vector<struct_response>& columns) {
  w.write("[[");
  std::string cell;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    cell.assign(i == 0 ? "\"" : ",\"");
    json::append_minimal_escaped(columns[i].name, cell);
    cell += '"';
    w.write(cell);
  }
  w.write("]");
}

// Sleeps for `length` in short slices, so a client that leaves during a long wait is noticed early
// (the caller checks `client_gone()` again before its next portal call).
void sleep_while_present(Response& w, std::chrono::milliseconds length) {
  constexpr std::chrono::milliseconds slice{100};
  const auto end = std::chrono::steady_clock::now() + length;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end || w.client_gone()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(slice, end - now));
  }
}

}  // namespace

std::string select_text(const std::vector<std::string>& select_b) {
  std::string text;
  for (std::size_t i = 0; i < select_b.size(); ++i) {
    if (i != 0) text += '&';
    text += "select[]=";
    text += select_b[i];
  }
  return text;
}

std::string list_query_text(const RestExportSettings& settings, std::string_view select,
                            std::string_view lower_bound, std::string_view max_id_zone) {
  std::string query;
  if (settings.type_query == kTypeQueryStart) {
    query.append("?start=-1").append(settings.filter_b).append("&").append(select);
  } else if (settings.type_query == kTypeQueryFilterFirst) {
    query.append("?").append(settings.filter_b);
    if (!settings.filter_b.empty()) query.append("&");
    query.append(select);
  } else {
    const std::string& id = settings.id_alias;
    query.append("?start=-1&order[").append(id).append("]=ASC&filter[>").append(id).append("]=");
    query.append(lower_bound).append("&filter[<").append(id).append("]=").append(max_id_zone);
    query.append(settings.filter_b);
    if (!select.empty()) query.append("&").append(select);
  }
  return query;
}

void stream_rest_table(Response& w, const RestExportSettings& settings,
                       const std::vector<struct_response>& columns, const RestPortal& portal) {
  const std::string select = select_text(settings.select_b);
  write_header(w, columns);

  std::string min_id_zone(kDefaultMinId);
  std::string max_id_zone(kDefaultMaxId);
  if (!settings.zone.empty()) {
    const std::size_t colon = settings.zone.find(':');
    min_id_zone = settings.zone.substr(0, colon);
    if (colon != std::string::npos) {
      const std::size_t next = settings.zone.find(':', colon + 1);
      max_id_zone = settings.zone.substr(colon + 1, next == std::string::npos ? next : next - colon - 1);
    }
  }
  std::string max_id_alias = min_id_zone;  // the lower bound

  const ColumnIndex index = index_columns(columns);
  RecordContext context{index,
                        unicode_upper(settings.id_alias),
                        settings.method_b == methods::lists_element_get,
                        settings.method_b == methods::crm_category_list,
                        std::vector<Cell>(columns.size()),
                        std::string()};
  const bool paged = settings.type_query != kTypeQueryStart && settings.type_query != kTypeQueryFilterFirst;
  const Settings& pauses = btx::settings();

  bool more = true;
  while (more) {
    const std::string query = list_query_text(settings, select, max_id_alias, max_id_zone);
    if (!paged) more = false;

    std::string reply;
    for (;;) {
      if (w.client_gone()) return;
      reply = portal.list_call(settings.method_b, query);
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
      if (w.client_gone()) return;
      portal.pause(pauses.rate_limit_pause);
    }

    if (w.client_gone()) return;
    portal.pause(pauses.page_pause);

    const std::optional<json::Value> decoded = json::decode(reply);
    if (!decoded || !(decoded->is_object() || decoded->is_null())) return;  // silent stop, no "]"
    const Records records = find_records(*decoded, settings.method_b);

    const std::string bound_before = max_id_alias;
    std::size_t count_rez = 0;
    if (records.array != nullptr) {
      for (const json::Value& record : *records.array) {
        write_record(w, context, record, max_id_alias);
        ++count_rez;
      }
    } else {
      for (const auto& member : *records.object) {
        write_record(w, context, member.second, max_id_alias);
        ++count_rez;
      }
    }
    if (count_rez < kPageSize) {
      more = false;
    } else if (paged && max_id_alias == bound_before) {
      // A full page that does not move the bound would be asked for again and again.
      set_error(w, std::string(kStalledPagingMessage) + settings.id_alias);
      return;
    }
  }
  w.write("]");
}

void btx_method_elements(Response& w, const RestExportSettings& settings) {
  const ColumnListResult built = btx_get_fields_struct(settings.webhook_b, settings.method_b_fields,
                                                       settings.method_b, settings.select_b, w);
  if (built.error) return;
  RestPortal portal{
      [&settings](std::string_view method, std::string_view query) {
        return get_result_REST(settings.webhook_b, method, query);
      },
      [&w](std::chrono::milliseconds length) { sleep_while_present(w, length); },
  };
  stream_rest_table(w, settings, built.columns, portal);
}

}  // namespace btx
