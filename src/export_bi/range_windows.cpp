/*
 * Works out which identifiers or days the windows of a BI export cover, without making any calls.
 * For identifiers, narrowed_span sets the limits and next_span_window is then called repeatedly on
 * the same IdSpan, whose `top` is the walk's only state. For telephony, range_days turns the
 * half-open range into inclusive days, to which cut_date_windows trims the windows.
 */
#include "export_bi/range_windows.h"

#include <algorithm>

#include "portal/list_filter.h"
#include "portal/list_methods.h"
#include "portal/list_query.h"

namespace btx {
std::string creation_probe_query(std::string_view list_method, std::string_view record_id_member,
                                 std::string_view filter, bool ascending,
                                 const std::optional<RangeDate>& from, const std::optional<RangeDate>& to) {
  const std::string_view field = list_method_facts(list_method).created_field;
  std::string filters(filter);
  // Whole days, read in the portal's own time zone as the connector reads its dateRange.
  if (from) filters += filter_at_least(field, day_text(from->day));
  if (to) filters += filter_below(field, day_text(to->day));
  return list_query_text({.order_field = record_id_member,
                          .direction = ascending ? SortDirection::ascending : SortDirection::descending,
                          .bounds = std::nullopt,
                          .filter = filters,
                          .select = {}});
}

DayRange range_days(const std::optional<RangeDate>& from, const std::optional<RangeDate>& to) {
  // `to` is exclusive, hence the day before it: 2024-03-01 to 2024-04-01 gives 2024-03-01 to
  // 2024-03-31.
  return {from ? day_text(from->day) : std::string(kOpenRangeFirstDay),
          to ? day_text(previous_day(to->day)) : std::string(kOpenRangeLastDay)};
}

IdSpan narrowed_span(std::optional<std::int64_t> top, std::optional<std::int64_t> lowest_created,
                     std::optional<std::int64_t> since_id) {
  std::int64_t floor = 0;
  if (lowest_created) floor = std::max(floor, *lowest_created);
  // `since_id` itself is excluded. With a lowest of 500, `since_id` 620 and a top of 600, the
  // floor is 621 and the span 621 to 621.
  if (since_id) floor = std::max(floor, *since_id + 1);
  return {floor, top ? std::max(*top, floor) : floor};
}

std::optional<IdWindow> next_span_window(IdSpan& span, std::int64_t width) {
  if (span.top < span.floor) return std::nullopt;
  // top >= floor >= 0 and 1 <= width <= kBasicWindowWidth, so nothing here can overflow.
  const IdWindow window{std::max(span.top - width + 1, span.floor), span.top};
  // May drop below the floor, which ends the walk. Floor 100, top 250 and width 100 give 151 to
  // 250, then 100 to 150, then nullopt at top 50.
  span.top -= width;
  return window;
}

DateWindows cut_date_windows(const DateWindows& windows, const DayRange& days) {
  DateWindows cut;
  // Starts and ends are paired by index, so both lists must begin empty.
  cut.starts.clear();
  // Days in "YYYY-MM-DD" order as texts.
  for (std::size_t i = 0; i < windows.ends.size() && i < windows.starts.size(); ++i) {
    const std::string& start = std::max(windows.starts[i], days.first);
    const std::string& end = std::min(windows.ends[i], days.last);
    // The window lies wholly outside the days.
    if (start > end) continue;
    cut.starts.push_back(start);
    cut.ends.push_back(end);
  }
  if (cut.ends.empty()) {
    cut.starts.push_back(days.first);
    cut.ends.push_back(days.last);
  }
  return cut;
}

}  // namespace btx
