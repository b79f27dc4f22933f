// Which incremental keys each table honours: the REST tables' date fields, the refusals, and the list filter
// the keys add to a REST table's calls.
//
// Intake refuses a malformed value (`kMalformedKeyMessage` + the key); the dispatch, once it found the
// table's row, refuses a key the table cannot honour (`key_refused_message`) before anything is asked of the
// portal: a key the table does not take at all, or a time of day where the table takes whole days. What each
// table takes:
//   - REST tables: `since_id` on the paged ones; `created_*` / `modified_*` where the list method has such a
//     date field (portal/list_methods.h).
//   - BI tables: `since_id` on identifier windows but the one fixed window; `created_*` in whole days on
//     all but the key-only tables (telephony_call's date windows included); `modified_*` nowhere, since the
//     connector's dateRange is only known to apply to the creation date.
#pragma once

#include <string>
#include <string_view>

#include "base/incremental_keys.h"
#include "service/catalogue.h"

namespace btx {

inline constexpr std::string_view kMalformedKeyMessage = "Неверное значение параметра: ";

// The first key given (in key order) that a table cannot honour, and why; `key` is empty when it honours
// them all.
struct KeyRefusal {
  enum class Reason {
    not_taken,        // the table takes no such key
    whole_days_only,  // the table takes the key in whole days, and the value has a time of day
  };
  std::string_view key;
  Reason reason = Reason::not_taken;
};

// "Параметр " + key + " не поддерживается для таблицы " + the table name as requested; for a time of day on
// a table that takes whole days, "Для таблицы " + the table + " даты задаются целыми днями: " + key.
std::string key_refused_message(const KeyRefusal& refusal, std::string_view requested_table);

KeyRefusal rest_key_refused(const RestCatalogueRow& row, const IncrementalKeys& keys);
// `table`: the connector table name the export would use (the whole requested name).
KeyRefusal bi_key_refused(const BiCatalogueRow& row, std::string_view table, const IncrementalKeys& keys);

// The filter the date keys add to every list call of a REST table (creation range, then change range).
std::string rest_range_filter(const RestCatalogueRow& row, const IncrementalKeys& keys);

}  // namespace btx
