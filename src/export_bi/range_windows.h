// The incremental keys on a BI export: the creation probes, the identifier span the windows cover, the days
// of the connector's dateRange, and the telephony date windows cut to a creation range.
//
// Everything here is pure; `export_bi_table` (windowed_exporter.h) asks the probes and walks the windows.
// With a creation range the exporter asks the probe's list method for the lowest and the highest identifier
// created in it and windows only that span; every window then carries the range's days as its dateRange.
// With `since_id` the span starts above it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/incremental_keys.h"
#include "export_bi/windows.h"

namespace btx {

// The days a dateRange covers when the range leaves an end open: the start of the telephony windows, and the
// last day a date column can hold.
inline constexpr std::string_view kOpenRangeFirstDay = kFirstTelephonyDate;
inline constexpr std::string_view kOpenRangeLastDay = "9999-12-31";

// The query of a creation probe: the identifier probe's, in ascending order for the lowest identifier or
// descending for the highest, with the probe's filter and then the range on the list method's creation-date
// field (portal/list_methods.h), whole days:
// "?start=-1&order[ID]=ASC" + filter + "&filter[>%3DDATE_CREATE]=FROM&filter[<DATE_CREATE]=TO".
std::string creation_probe_query(std::string_view list_method, std::string_view record_id_member,
                                 std::string_view filter, bool ascending,
                                 const std::optional<RangeDate>& from, const std::optional<RangeDate>& to);

// The days of a half-open creation range, both ends included as the connector counts them: `from`'s day
// and the day before `to`'s; an open end is kOpenRangeFirstDay or kOpenRangeLastDay.
struct DayRange {
  std::string first;
  std::string last;
};
DayRange range_days(const std::optional<RangeDate>& from, const std::optional<RangeDate>& to);

// The identifiers the windows cover, `floor` to `top` (both included, top >= floor >= 0).
struct IdSpan {
  std::int64_t floor;
  std::int64_t top;
};

// The span when the keys narrow it: from the top (the identifier probe's or a fixed one; with a creation
// range the highest identifier created in it, nullopt when none was) down to the lowest identifier created
// in the range, if one was found, and above `since_id`, if given. A top below that floor gives the one
// identifier floor..floor, so that the connector still answers its header row.
IdSpan narrowed_span(std::optional<std::int64_t> top, std::optional<std::int64_t> lowest_created,
                     std::optional<std::int64_t> since_id);

// The next window of a span from the top down, `width` identifiers wide, the last one cut at the floor;
// nullopt once the span is walked. `span.top` moves down.
std::optional<IdWindow> next_span_window(IdSpan& span, std::int64_t width);

// The telephony date windows cut to the days of a creation range: each keeps its days inside the range, and
// a window left without a day is not asked. When none is left, the one window of the range's days, so that
// the connector still answers its header row.
DateWindows cut_date_windows(const DateWindows& windows, const DayRange& days);

}  // namespace btx
