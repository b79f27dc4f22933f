// Windowed BI exporter: streams one BI catalogue table from the portal's BI connector, window by window.
//
// The top of the identifier windows comes from a fixed bound or the identifier probe; the windows then run
// from the top down, one connector call each, the connector's header row written once. Telephony calls are
// cut into date windows by date probes instead.
#pragma once

#include <string>
#include <vector>

#include "json/table_writer.h"

namespace btx {

// BI export settings, filled by the dispatch from the request and the catalogue row.
struct BiExportSettings {
  std::string address;
  std::string key;
  std::string webhook;
  std::vector<std::string> select;
  std::string filter;            // query text added to the identifier probe
  std::string table;             // the connector's table name
  std::string method;            // REST list method of the probe, or "rows" / "fix_list"
  std::string id_field;          // connector field the windows filter on
  std::string record_id_member;  // identifier member of the REST records
};

void export_bi_table(TableWriter& w, const BiExportSettings& settings);

}  // namespace btx
