// Request intake: reading the query string, splitting the field list and refusing incomplete requests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/body_writer.h"

namespace btx {

// The values a request carries, as decoded from its query string.
struct RequestValues {
  std::string mode;  // accepted, no effect
  std::string address;
  std::string key;
  std::string table;
  std::string webhook;
  std::string select;                    // as sent
  std::vector<std::string> select_list;  // `select` cut at every ","
  std::string id_range;                  // "diapazon": "min:max"
};

// The first value of `key` in `raw_query` under the service's query rules (pieces holding ";" dropped,
// "+" and %XX decoded, a piece with a malformed escape dropped); the empty text when absent.
std::string query_value(std::string_view raw_query, std::string_view key);

// Reads the seven values; `select_list` is `select` cut at every "," (empty list for an empty text).
RequestValues read_request_values(std::string_view raw_query);

// The service's one handler: reads the query, refuses with the error envelope or dispatches the table.
void handle_request(BodyWriter& w, std::string_view raw_query);

}  // namespace btx
