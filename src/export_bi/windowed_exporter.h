// Windowed BI exporter: streams one BI catalogue table from the portal's BI connector, window by window.
#pragma once

#include <string>
#include <vector>

#include "service/response.h"

namespace btx {

// BI export settings, filled by the dispatch from the request and the catalogue row.
struct BiExportSettings {
  std::string mode_b;
  std::string address_b;
  std::string key_b;
  std::string webhook_b;
  std::vector<std::string> select_b;
  std::string filter_b;
  std::string table_b;
  std::string method_b;       // REST list method, or "rows" / "fix_list"
  std::string id_alias;       // connector field the windows filter on
  std::string id_alias_list;  // identifier member of the REST records
};

void btx_bi_method_elements(Response& w, const BiExportSettings& settings);

}  // namespace btx
