#include "service/incremental.h"

#include "export_bi/windows.h"
#include "export_rest/range_filter.h"
#include "portal/bi_client.h"
#include "portal/list_methods.h"

namespace btx {
namespace {

constexpr std::string_view kKeyRefusedHead = "Параметр ";
constexpr std::string_view kKeyRefusedTail = " не поддерживается для таблицы ";

bool is_created_key(std::string_view key) {
  return key == incremental_key::created_from || key == incremental_key::created_to;
}

const std::optional<RangeDate>& created_date(const IncrementalKeys& keys, std::string_view key) {
  return key == incremental_key::created_from ? keys.created_from : keys.created_to;
}

}  // namespace

std::string key_refused_message(std::string_view key, std::string_view requested_table) {
  std::string message(kKeyRefusedHead);
  message.append(key).append(kKeyRefusedTail).append(requested_table);
  return message;
}

std::string_view rest_key_refused(const RestCatalogueRow& row, const IncrementalKeys& keys) {
  const ListMethod& method = list_method_facts(row.list_method);
  for (const std::string_view key : keys.used) {
    const bool honoured = key == incremental_key::since_id ? row.form == ListForm::ordered
                          : is_created_key(key)            ? !method.created_field.empty()
                                                           : !method.modified_field.empty();
    if (!honoured) return key;
  }
  return {};
}

std::string_view bi_key_refused(const BiCatalogueRow& row, std::string_view table,
                                const IncrementalKeys& keys) {
  for (const std::string_view key : keys.used) {
    bool honoured = false;
    if (key == incremental_key::since_id) {
      // Identifier windows that move: not the one fixed window of the fixed list, not the date windows.
      honoured = row.extent != BiExtent::fixed_list && row.extent != BiExtent::call_dates;
    } else if (is_created_key(key)) {
      // The connector's dateRange counts whole days; a key-only table gets no filter at all.
      const std::optional<RangeDate>& date = created_date(keys, key);
      honoured = !is_key_only_table(table) && date && date->whole_day;
    }
    if (!honoured) return key;
  }
  return {};
}

std::string rest_range_filter(const RestCatalogueRow& row, const IncrementalKeys& keys) {
  const ListMethod& method = list_method_facts(row.list_method);
  std::string filter;
  if (!method.created_field.empty()) {
    filter += date_range_filter(method.created_field, keys.created_from, keys.created_to);
  }
  if (!method.modified_field.empty()) {
    filter += date_range_filter(method.modified_field, keys.modified_from, keys.modified_to);
  }
  return filter;
}

}  // namespace btx
