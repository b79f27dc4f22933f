// BI connector client: one POST of a window query to the portal's BI connector.
#pragma once

#include <string>
#include <string_view>

namespace btx {

// The request body for `table_btx`: key only for "crm_stages", "crm_entity_relation" and
// "crm_automated_solution"; the date block for "telephony_call"; the dimension filter block otherwise.
std::string bi_connector_body(std::string_view select_btx, std::string_view minID, std::string_view maxID,
                              std::string_view key_btx, std::string_view id_alias,
                              std::string_view table_btx);

// POST to "https://" + address + "/bitrix/tools/biconnector/pbi.php?table=" + table. Returns the reply body
// whatever the status, or the empty text when the call fails.
std::string get_result_REST_POST(std::string_view select_btx, std::string_view minID, std::string_view maxID,
                                 std::string_view address_btx, std::string_view key_btx,
                                 std::string_view id_alias, std::string_view table_btx);

}  // namespace btx
