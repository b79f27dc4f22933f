// BI connector client: the request body is assembled from fixed pieces, tabs, newlines and the blanks
// around ":" exactly as the connector has always received them. Every value the client places inside a
// JSON string or number position is escaped minimally, so the body stays valid JSON whatever the value;
// ordinary values pass unchanged. The select body comes ready-made from the exporter.
#include "portal/bi_client.h"

#include <array>

#include "base/metrics.h"
#include "json/escape.h"
#include "portal/call_metrics.h"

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
// A dateRange beside the dimension filter: the date block's pieces, then a comma before the filter.
constexpr std::string_view kRangeClose = "\"\n\t\t},";

constexpr std::string_view kDateWindowTable = "telephony_call";
constexpr std::array<std::string_view, 3> kKeyOnlyTables = {"crm_stages", "crm_entity_relation",
                                                            "crm_automated_solution"};

constexpr std::string_view kUrlScheme = "https://";
constexpr std::string_view kConnectorPath = "/bitrix/tools/biconnector/pbi.php?table=";
constexpr std::string_view kDescriptionPath = "/bitrix/tools/biconnector/gds.php?";
constexpr std::string_view kTableListQuery = "show_tables";
constexpr std::string_view kDescriptionQuery = "desc&table=";
constexpr std::string_view kKeyBodyOpen = "{\"key\":\"";
constexpr std::string_view kKeyBodyClose = "\"}";
constexpr std::string_view kMethodPost = "POST";
constexpr std::string_view kBodyType = "text/plain";

void append_window_block(std::string& body, const BiWindow& window) {
  if (window.table == kDateWindowTable) {
    body.append(kDateOpen);
    json::append_minimal_escaped(window.lower, body);
    body.append(kDateEnd);
    json::append_minimal_escaped(window.upper, body);
    body.append(kDateClose);
    return;
  }
  if (!window.range_first.empty() || !window.range_last.empty()) {
    body.append(kDateOpen);
    json::append_minimal_escaped(window.range_first, body);
    body.append(kDateEnd);
    json::append_minimal_escaped(window.range_last, body);
    body.append(kRangeClose);
  }
  body.append(kFilterOpen);
  json::append_minimal_escaped(window.id_field, body);
  body.append(kFilterValues);
  json::append_minimal_escaped(window.lower, body);
  body.append(kFilterBoundSeparator);
  json::append_minimal_escaped(window.upper, body);
  body.append(kFilterClose);
}

}  // namespace

bool is_key_only_table(std::string_view table) {
  for (std::string_view name : kKeyOnlyTables) {
    if (name == table) return true;
  }
  return false;
}

std::string bi_connector_body(const BiWindow& window) {
  std::string body;
  if (is_key_only_table(window.table)) {
    body.reserve(kKeyOnlyOpen.size() + window.key.size() + kKeyOnlyClose.size());
    body.append(kKeyOnlyOpen);
    json::append_minimal_escaped(window.key, body);
    body.append(kKeyOnlyClose);
    return body;
  }
  body.reserve(256 + window.key.size() + window.select_body.size() + window.id_field.size() +
               window.lower.size() + window.upper.size() + window.range_first.size() +
               window.range_last.size());
  body.append(kFullOpen);
  json::append_minimal_escaped(window.key, body);
  body.append(kAfterKey);
  body.append(window.select_body);
  append_window_block(body, window);
  body.append(kFullClose);
  return body;
}

std::string bi_connector_url(std::string_view address, std::string_view table) {
  std::string url;
  url.reserve(kUrlScheme.size() + address.size() + kConnectorPath.size() + table.size());
  url.append(kUrlScheme).append(address).append(kConnectorPath).append(table);
  return url;
}

namespace {

HttpResult connector_call(std::string_view address, const BiWindow& window, BodySink& sink,
                          CallFailure* failure) {
  const std::string url = bi_connector_url(address, window.table);
  const std::string body = bi_connector_body(window);
  return counted_portal_call(
      metrics::kCallBi,
      {.method = kMethodPost, .url = url, .content_type = kBodyType, .body = body, .body_sink = &sink},
      failure);
}

// One POST of the key alone to the description endpoint, `query` after its "?".
std::string description_endpoint_call(std::string_view address, std::string_view key, std::string_view query,
                                      CallFailure* failure) {
  std::string url;
  url.append(kUrlScheme).append(address).append(kDescriptionPath).append(query);
  std::string body(kKeyBodyOpen);
  json::append_minimal_escaped(key, body);
  body.append(kKeyBodyClose);
  HttpResult reply = counted_portal_call(
      metrics::kCallBi, {.method = kMethodPost, .url = url, .content_type = kBodyType, .body = body},
      failure);
  if (!reply.ok()) return {};
  return std::move(reply.body);
}

}  // namespace

std::string bi_table_list_call(std::string_view address, std::string_view key, CallFailure* failure) {
  return description_endpoint_call(address, key, kTableListQuery, failure);
}

std::string bi_description_call(std::string_view address, std::string_view key, std::string_view table,
                                CallFailure* failure) {
  return description_endpoint_call(address, key, std::string(kDescriptionQuery) + std::string(table),
                                   failure);
}

CallFailure bi_window_call_streamed(std::string_view address, const BiWindow& window, BodySink& sink) {
  CallFailure failure = CallFailure::none;
  connector_call(address, window, sink, &failure);
  return failure;
}

}  // namespace btx
