// BI connector client: one POST of a window query to the portal's BI connector.
#pragma once

#include <string>
#include <string_view>

#include "portal/call_failure.h"
#include "portal/http_client.h"

namespace btx {

// One window of one connector table.
struct BiWindow {
  std::string_view select_body;  // the ready-made field list (`"fields": [...],`), or empty
  std::string_view lower;        // lower bound: an identifier, or a start date for telephony_call
  std::string_view upper;        // upper bound: an identifier, or an end date
  std::string_view key;          // the portal's BI connector key
  std::string_view id_field;     // the connector field the identifier window filters on
  std::string_view table;        // the connector's table name
  // A dateRange beside the identifier window, its first and last day ("YYYY-MM-DD", both included); empty
  // for none. Not sent in the date form or the key-only form.
  std::string_view range_first = {};
  std::string_view range_last = {};
};

// The request body for the window's table: key only for "crm_stages", "crm_entity_relation" and
// "crm_automated_solution"; the date block for "telephony_call"; the dimension filter block otherwise, after
// the dateRange when the window has one.
std::string bi_connector_body(const BiWindow& window);

// "https://" + address + "/bitrix/tools/biconnector/pbi.php?table=" + table, joined as they stand.
std::string bi_connector_url(std::string_view address, std::string_view table);

// Whether the connector gets the key alone for this table (so nothing narrows what it answers).
bool is_key_only_table(std::string_view table);

// The connector's descriptions: a POST of the body `{"key":"KEY"}` (the key escaped minimally) to
// "https://" + address + "/bitrix/tools/biconnector/gds.php?" + "show_tables" (its table list: an array of
// [name, title] pairs) or + "desc&table=" + table (a table's columns: an array of objects), with the headers
// of the window calls. Returns the reply body whatever the status, or the empty text when the call fails;
// then `failure`, when given, receives the reason (else `none`), and one line on standard error names it.
std::string bi_table_list_call(std::string_view address, std::string_view key,
                               CallFailure* failure = nullptr);
std::string bi_description_call(std::string_view address, std::string_view key, std::string_view table,
                                CallFailure* failure = nullptr);

// POST to bi_connector_url(address, table), the reply body, whatever the status, handed to `sink` as it
// arrives (http_client.h): what the sink took is the reply only when the call succeeded. Returns why the call
// failed (`none` when a reply came); a failure is logged in one line on standard error.
CallFailure bi_window_call_streamed(std::string_view address, const BiWindow& window, BodySink& sink);

}  // namespace btx
