// Paged REST exporter: streams one REST catalogue table, page by page by identifier or in one request.
#pragma once

#include <string>
#include <vector>

#include "service/response.h"

namespace btx {

// REST export settings, filled by the dispatch from the request and the catalogue row.
struct RestExportSettings {
  std::string mode_b;
  std::string address_b;
  std::string key_b;
  std::string webhook_b;
  std::vector<std::string> select_b;
  std::string filter_b;
  std::string method_b;
  std::string method_b_fields;
  std::string id_alias;
  std::string type_query;  // "0" paged, "1" single request with start=-1, "2" single request, filter first
  std::string zone;
};

void btx_method_elements(Response& w, const RestExportSettings& settings);

}  // namespace btx
