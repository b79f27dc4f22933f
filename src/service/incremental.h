// Which incremental keys each table honours: the REST tables' date fields, the refusals, and the list filter
// the keys add to a REST table's calls.
//
// Intake refuses a malformed value (`kMalformedKeyMessage` + the key); the dispatch, once it found the
// table's row, refuses a key the table cannot honour (`key_refused_message`) before anything is asked of the
// portal. What each table takes:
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

// "Параметр " + key + " не поддерживается для таблицы " + the table name as requested.
std::string key_refused_message(std::string_view key, std::string_view requested_table);

// The first key given (in key order) that the table cannot honour; empty when it honours them all.
std::string_view rest_key_refused(const RestCatalogueRow& row, const IncrementalKeys& keys);
// `table`: the connector table name the export would use (the whole requested name).
std::string_view bi_key_refused(const BiCatalogueRow& row, std::string_view table,
                                const IncrementalKeys& keys);

// The filter the date keys add to every list call of a REST table (creation range, then change range).
std::string rest_range_filter(const RestCatalogueRow& row, const IncrementalKeys& keys);

}  // namespace btx
