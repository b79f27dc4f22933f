// BI connector client: the request body is assembled from fixed pieces, tabs, newlines and the blanks
// around ":" exactly as the connector has always received them. Every value the client places inside a
// JSON string or number position is escaped minimally, so the body stays valid JSON whatever the value;
// ordinary values pass unchanged. The select body comes ready-made from the exporter.
#include "portal/bi_client.h"

#include <array>

#include "portal/http_client.h"
#include "service/json_escape.h"

namespace btx {
namespace {

constexpr std::string_view kKeyOnlyOpen = "{\n\t\t\t\t\"key\":\"";
constexpr std::string_view kKeyOnlyClose = "\"}";

constexpr std::string_view kFullOpen = "{\n\t\t\t\"key\":\"";
constexpr std::string_view kAfterKey = "\",";
constexpr std::string_view kFullClose = "}";

constexpr std::string_view kFilterOpen =
    "\n\t\"dimensionsFilters\":[\n\t\t[\n\t\t\t{\n\t\t\t\t\"fieldName\":\"";
constexpr std::string_view kFilterValues = "\",\n\t\t\t\t\"values\" : [";
constexpr std::string_view kFilterBoundSeparator = ",";
constexpr std::string_view kFilterClose =
    "],\n\t\t\t\t\"type\" : \"INCLUDE\",\n\t\t\t\t\"operator\" : \"BETWEEN\"\n\t\t\t}\n\t\t]\n\t]\n\t";

constexpr std::string_view kDateOpen = "\n\t\t\"dateRange\":{\n\t\t\t\"startDate\":\"";
constexpr std::string_view kDateEnd = "\",\n\t\t\t\"endDate\":\"";
constexpr std::string_view kDateClose = "\"\n\t\t}\t\t\n\t\t";

constexpr std::string_view kDateWindowTable = "telephony_call";
constexpr std::array<std::string_view, 3> kKeyOnlyTables = {"crm_stages", "crm_entity_relation",
                                                            "crm_automated_solution"};

constexpr std::string_view kUrlScheme = "https://";
constexpr std::string_view kConnectorPath = "/bitrix/tools/biconnector/pbi.php?table=";
constexpr std::string_view kMethodPost = "POST";
constexpr std::string_view kBodyType = "text/plain";

bool is_key_only_table(std::string_view table) {
  for (std::string_view name : kKeyOnlyTables) {
    if (name == table) return true;
  }
  return false;
}

void append_window_block(std::string& body, std::string_view minID, std::string_view maxID,
                         std::string_view id_alias, std::string_view table_btx) {
  if (table_btx == kDateWindowTable) {
    body.append(kDateOpen);
    json::append_minimal_escaped(minID, body);
    body.append(kDateEnd);
    json::append_minimal_escaped(maxID, body);
    body.append(kDateClose);
    return;
  }
  body.append(kFilterOpen);
  json::append_minimal_escaped(id_alias, body);
  body.append(kFilterValues);
  json::append_minimal_escaped(minID, body);
  body.append(kFilterBoundSeparator);
  json::append_minimal_escaped(maxID, body);
  body.append(kFilterClose);
}

}  // namespace

std::string bi_connector_body(std::string_view select_btx, std::string_view minID, std::string_view maxID,
                              std::string_view key_btx, std::string_view id_alias,
                              std::string_view table_btx) {
  std::string body;
  if (is_key_only_table(table_btx)) {
    body.reserve(kKeyOnlyOpen.size() + key_btx.size() + kKeyOnlyClose.size());
    body.append(kKeyOnlyOpen);
    json::append_minimal_escaped(key_btx, body);
    body.append(kKeyOnlyClose);
    return body;
  }
  body.reserve(256 + key_btx.size() + select_btx.size() + id_alias.size() + minID.size() + maxID.size());
  body.append(kFullOpen);
  json::append_minimal_escaped(key_btx, body);
  body.append(kAfterKey);
  body.append(select_btx);
  append_window_block(body, minID, maxID, id_alias, table_btx);
  body.append(kFullClose);
  return body;
}

std::string get_result_REST_POST(std::string_view select_btx, std::string_view minID, std::string_view maxID,
                                 std::string_view address_btx, std::string_view key_btx,
                                 std::string_view id_alias, std::string_view table_btx) {
  std::string url;
  url.reserve(kUrlScheme.size() + address_btx.size() + kConnectorPath.size() + table_btx.size());
  url.append(kUrlScheme).append(address_btx).append(kConnectorPath).append(table_btx);
  const std::string body = bi_connector_body(select_btx, minID, maxID, key_btx, id_alias, table_btx);
  portal::HttpResult reply =
      portal::http_call({.method = kMethodPost, .url = url, .content_type = kBodyType, .body = body});
  if (!reply.ok) return {};
  return std::move(reply.body);
}

}  // namespace btx
