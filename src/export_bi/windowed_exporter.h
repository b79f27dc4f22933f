// Windowed BI exporter: streams one BI catalogue table from the portal's BI connector, window by window.
//
// The top of the identifier windows comes from a fixed bound or the identifier probe; the windows then run
// from the top down, one connector call each, the connector's header row written once. Telephony calls are
// cut into date windows by date probes instead. The incremental keys narrow both (range_windows.h). The
// calls of the next windows run ahead of their turn while a window is received and written
// (windows_ahead.h); the answer is that of windows asked one after another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/incremental_keys.h"
#include "table/header_titles.h"
#include "table/table_writer.h"

namespace btx {

// Where a BI table's windows come from.
enum class BiExtent {
  probed,        // identifier windows below the greatest identifier the probe of `method` finds
  product_rows,  // identifier windows below a fixed top (kProductRowsTop), no probe
  fixed_list,    // the one identifier window below kFixedListTop, no probe
  call_dates,    // date windows cut at the call dates the probes of `method` find (telephony)
};

// BI export settings, filled by the dispatch from the request and the catalogue row.
struct BiExportSettings {
  std::string address;
  std::string key;
  std::string webhook;
  std::vector<std::string> select;
  std::string filter;            // query text added to the identifier probe
  std::string table;             // the connector's table name
  BiExtent extent = BiExtent::probed;
  std::string method;            // REST list method of the probes; empty when no probe is made
  std::string id_field;          // connector field the windows filter on
  std::string record_id_member;  // identifier member of the REST records
  // Incremental keys the table honours (the dispatch refuses the others); none by default.
  std::optional<std::int64_t> since_id;   // only identifiers above it
  std::optional<RangeDate> created_from;  // created on or after this day (whole days)
  std::optional<RangeDate> created_to;    // created before this day
  // Each cell in its column's type where nothing of it is lost, by the connector's description of the
  // table (one call before the first window). The connector describes no label sources, so labels change
  // nothing here.
  bool types = false;
  // The column description instead of the rows; titles in the header row. Each costs one description
  // call before anything else.
  bool describe = false;
  HeaderNames header = HeaderNames::code;
};

void export_bi_table(TableWriter& w, const BiExportSettings& settings);

}  // namespace btx
