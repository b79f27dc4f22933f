// Request intake: reading the query string, splitting the field list and refusing incomplete requests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/response.h"

namespace btx {

// The values a request carries, as decoded from its query string.
struct RequestValues {
  std::string mode_btx;
  std::string address_btx;
  std::string key_btx;
  std::string table_btx;
  std::string webhook_btx;
  std::string select_btx;
  std::vector<std::string> select_btx_arr;
  std::string zone;  // "diapazon"
};

// The first value of `key` in `raw_query` under the service's query rules (pieces holding ";" dropped,
// "+" and %XX decoded, a piece with a malformed escape dropped); the empty text when absent.
std::string query_value(std::string_view raw_query, std::string_view key);

// Reads the seven values; `select_btx_arr` is `select_btx` cut at every "," (empty list for an empty text).
RequestValues read_request_values(std::string_view raw_query);

// The service's one handler: reads the query, refuses with the error envelope or dispatches the table.
void indexHandler(Response& w, std::string_view raw_query);

}  // namespace btx
