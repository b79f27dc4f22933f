// Windowed BI exporter: streams one BI catalogue table from the portal's BI connector, window by window.
//
// The top of the identifier windows comes from a fixed bound or the identifier probe; the windows then run
// from the top down, one connector call each, the connector's header row written once. Telephony calls are
// cut into date windows by date probes instead. The incremental keys narrow both (range_windows.h). The
// calls of the next windows run ahead of their turn while a window is received and written
// (windows_ahead.h); the answer is that of windows asked one after another.
//
// After each window the writer learns where the next one starts (TableWriter::end_window); an export given
// that text as `first_window` makes the same probes and then asks only the windows from there on: the
// identifier windows below it (never above the top the probe finds now), or the date windows from its day.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
  std::string filter;  // query text added to the identifier probe
  std::string table;   // the connector's table name
  BiExtent extent = BiExtent::probed;
  std::string method;            // REST list method of the probes; empty when no probe is made
  std::string id_field;          // connector field the windows filter on
  std::string record_id_member;  // identifier member of the REST records
  // Incremental keys the table honours (the dispatch refuses the others); none by default.
  std::optional<std::int64_t> since_id;   // only identifiers above it
  std::optional<RangeDate> created_from;  // created on or after this day (whole days)
  std::optional<RangeDate> created_to;    // created before this day
  // Where the windows start when the export resumes after a window an earlier one ended at: the text the
  // writer was given after that window (window_start_reads); empty: from the table's start.
  std::string first_window;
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

// Whether `text` is the start of a window of a table whose windows come from `extent`, in the form the
// writer is told it (an identifier of 1 or more; a day `YYYY-MM-DD` for date windows).
bool window_start_reads(BiExtent extent, std::string_view text);

}  // namespace btx
