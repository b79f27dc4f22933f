/*
 * Narrows an export to what its incremental keys ask for. For identifier tables the caller sends
 * creation_probe_query descending, then ascending if something was found, passes the answers to
 * narrowed_span and calls next_span_window until nullopt. Telephony windows, already closed with
 * today's date, go through range_days and cut_date_windows instead.
 */
#include "export_bi/range_windows.h"

#include <algorithm>

#include "portal/list_filter.h"

namespace btx {
namespace {

constexpr std::string_view kItemList = "crm.item.list";
constexpr std::string_view kTaskList = "tasks.task.list";
constexpr std::string_view kItemCreated = "createdTime";
constexpr std::string_view kTaskCreated = "CREATED_DATE";
constexpr std::string_view kCreated = "DATE_CREATE";

}  // namespace

std::string_view creation_date_field(std::string_view list_method) {
  if (list_method == kItemList) return kItemCreated;
  if (list_method == kTaskList) return kTaskCreated;
  return kCreated;
}

std::string creation_probe_query(std::string_view list_method, std::string_view record_id_member,
                                 std::string_view filter, bool ascending,
                                 const std::optional<RangeDate>& from, const std::optional<RangeDate>& to) {
  const std::string_view field = creation_date_field(list_method);
  std::string query("?start=-1&order[");
  // Nothing is put between the order and `filter`, so a non-empty filter must bring its own
  // leading "&".
  query.append(record_id_member).append(ascending ? "]=ASC" : "]=DESC").append(filter);
  // Whole days, read in the portal's own time zone as the connector reads its dateRange.
  if (from) query += filter_at_least(field, day_text(from->day));
  if (to) query += filter_below(field, day_text(to->day));
  return query;
}

DayRange range_days(const std::optional<RangeDate>& from, const std::optional<RangeDate>& to) {
  return {from ? day_text(from->day) : std::string(kOpenRangeFirstDay),
          to ? day_text(previous_day(to->day)) : std::string(kOpenRangeLastDay)};
}

IdSpan narrowed_span(std::optional<std::int64_t> top, std::optional<std::int64_t> lowest_created,
                     std::optional<std::int64_t> since_id) {
  std::int64_t floor = 0;
  if (lowest_created) floor = std::max(floor, *lowest_created);
  // `since_id` itself is excluded, hence the + 1. With lowest_created 500 and since_id 700 the
  // floor is 701, and a top of 650 is raised to give 701..701.
  if (since_id) floor = std::max(floor, *since_id + 1);
  return {floor, top ? std::max(*top, floor) : floor};
}

std::optional<IdWindow> next_span_window(IdSpan& span, std::int64_t width) {
  // Span 701..20000 at width 18000 gives 2001..20000, then 701..2000; the top is then -16000 and
  // the walk ends.
  if (span.top < span.floor) return std::nullopt;
  // top >= floor >= 0 and 1 <= width <= kBasicWindowWidth, so nothing here can overflow.
  const IdWindow window{std::max(span.top - width + 1, span.floor), span.top};
  span.top -= width;
  return window;
}

DateWindows cut_date_windows(const DateWindows& windows, const DayRange& days) {
  DateWindows cut;
  // A new DateWindows already holds the first telephony date as a start; left in, it would shift
  // every start against its end.
  cut.starts.clear();
  // Days in "YYYY-MM-DD" order as texts.
  for (std::size_t i = 0; i < windows.ends.size() && i < windows.starts.size(); ++i) {
    const std::string& start = std::max(windows.starts[i], days.first);
    const std::string& end = std::min(windows.ends[i], days.last);
    // With days 2024-04-01..2024-04-30, a window ending 2024-03-05 gets the later start 2024-04-01
    // and is dropped.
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
