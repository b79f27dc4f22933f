/*
 * Decides which incremental keys a table can honour and builds the date filter for REST tables.
 * One table of date fields drives both: rest_key_refused refuses a date key whose field is empty,
 * and rest_range_filter leaves that range out. The dispatch asks for a refused key before it
 * builds settings. For BI tables the answer comes from the row's method, the key-only check and
 * the form of the date.
 */
#include "service/incremental.h"

#include <array>

#include "export_bi/windows.h"
#include "export_rest/range_filter.h"
#include "portal/bi_client.h"

namespace btx {
namespace {

constexpr std::string_view kKeyRefusedHead = "Параметр ";
constexpr std::string_view kKeyRefusedTail = " не поддерживается для таблицы ";

// The paged mode, the only one `since_id` can raise the lower bound of.
constexpr std::string_view kTypeQueryPaged = "0";

struct RestDateRow {
  std::string_view name;
  RestDateFields fields;
};

// clang-format off
constexpr std::array<RestDateRow, 7> kRestDateRows = {{
// catalogue name        created            modified
  {"api_user",          {"DATE_REGISTER", "TIMESTAMP_X"}},
  {"api_task",          {"CREATED_DATE",  "CHANGED_DATE"}},
  {"api_crm_quote",     {"DATE_CREATE",   "DATE_MODIFY"}},
  {"api_crm_item",      {"createdTime",   "updatedTime"}},
  {"api_crm_product",   {"DATE_CREATE",   "TIMESTAMP_X"}},
  {"api_crm_invoice",   {"DATE_INSERT",   "DATE_UPDATE"}},
  {"api_list_element",  {"DATE_CREATE",   ""}},
}};
// clang-format on

bool is_created_key(std::string_view key) {
  return key == incremental_key::created_from || key == incremental_key::created_to;
}

// Call it only for a key that passed is_created_key, since any key but created_from yields
// `created_to`. The result refers into `keys`, which must outlive it.
const std::optional<RangeDate>& created_date(const IncrementalKeys& keys, std::string_view key) {
  return key == incremental_key::created_from ? keys.created_from : keys.created_to;
}

}  // namespace

std::string key_refused_message(std::string_view key, std::string_view requested_table) {
  std::string message(kKeyRefusedHead);
  message.append(key).append(kKeyRefusedTail).append(requested_table);
  return message;
}

RestDateFields rest_date_fields(std::string_view catalogue_name) {
  for (const RestDateRow& row : kRestDateRows) {
    if (row.name == catalogue_name) return row.fields;
  }
  // A table without a row gets two empty fields, so its date keys are refused and its range filter
  // is empty.
  return {};
}

std::string_view rest_key_refused(const RestCatalogueRow& row, const IncrementalKeys& keys) {
  const RestDateFields fields = rest_date_fields(row.name);
  for (const std::string_view key : keys.used) {
    // The last branch takes whatever is neither since_id nor a creation key as a modification key.
    // api_list_element has a creation field but no change field, so it accepts created_from and
    // refuses modified_from.
    const bool honoured = key == incremental_key::since_id ? row.type_query == kTypeQueryPaged
                          : is_created_key(key)            ? !fields.created.empty()
                                                           : !fields.modified.empty();
    if (!honoured) return key;
  }
  return {};
}

std::string_view bi_key_refused(const BiCatalogueRow& row, std::string_view table,
                                const IncrementalKeys& keys) {
  for (const std::string_view key : keys.used) {
    // Starts as false, so a key that neither branch handles, such as a modification key, is
    // refused.
    bool honoured = false;
    if (key == incremental_key::since_id) {
      // Identifier windows that move: not the one fixed window of "fix_list", not the date windows.
      honoured = row.method != kMethodFixedList && row.method != kMethodTelephony;
    } else if (is_created_key(key)) {
      // The connector's dateRange counts whole days; a key-only table gets no filter at all.
      const std::optional<RangeDate>& date = created_date(keys, key);
      // The test for a present date has to come before `whole_day` is read from it.
      honoured = !is_key_only_table(table) && date && date->whole_day;
    }
    if (!honoured) return key;
  }
  return {};
}

std::string rest_range_filter(std::string_view catalogue_name, const IncrementalKeys& keys) {
  const RestDateFields fields = rest_date_fields(catalogue_name);
  std::string filter;
  if (!fields.created.empty())
    filter += date_range_filter(fields.created, keys.created_from, keys.created_to);
  if (!fields.modified.empty()) {
    filter += date_range_filter(fields.modified, keys.modified_from, keys.modified_to);
  }
  return filter;
}

}  // namespace btx
