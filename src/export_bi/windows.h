// Window arithmetic of the BI exporter: the probe query, the top, the select body, the window width, the
// identifier windows and the telephony date windows.
//
// Everything here is pure: `export_bi_table` (windowed_exporter.h) feeds it the probe answers and walks the
// windows it describes, one connector call per window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace btx {

// Basic window width in identifiers, and the identifier distance between two telephony date probes.
inline constexpr std::int64_t kBasicWindowWidth = 18000;

// The method of the telephony calls, whose queries speak a dialect of their own (portal/list_query.h).
inline constexpr std::string_view kMethodTelephony = "voximplant.statistic.get";
// The fixed tops of the tables that make no identifier probe.
inline constexpr std::string_view kProductRowsTop = "2000000";
// The top of the fixed list, and the stand-in for an identifier probe that found no record.
inline constexpr std::string_view kFixedListTop = "18000";

inline constexpr std::string_view kTableProductPropertyValue = "crm_product_property_value";
inline constexpr std::string_view kMethodProductPropertyList = "crm.product.property.list";
inline constexpr std::string_view kTelephonyDateMember = "CALL_START_DATE";
inline constexpr std::string_view kFirstTelephonyDate = "2001-01-01";

// The REST query of the identifier probe, beginning with "?".
std::string bi_probe_query(std::string_view list_method, std::string_view record_id_member,
                           std::string_view filter);

// `text` as a signed 64-bit decimal integer: an optional "+" or "-", then decimal digits only.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// The connector's field list: empty for no names, else `"fields": [{"name":"A"},{"name":"B"}],` with each
// name minimally escaped so the connector body stays valid JSON.
std::string bi_select_body(const std::vector<std::string>& select);

// The identifier window width for a step divisor (the product property count). A count of 0 divides by 1,
// and the width never drops below 1, so the windows always move down.
std::int64_t window_width(std::int64_t step_divisor);

// One identifier window, both ends inclusive.
struct IdWindow {
  std::int64_t lower;
  std::int64_t upper;
};

// The next window below `top`, which moves down by `width`; nullopt once the top is 0 or less. The last
// window's lower end may be 0 or negative and is used as it is.
std::optional<IdWindow> next_id_window(std::int64_t& top, std::int64_t width);

// A resumed walk's first identifier window's upper end, from its decimal text: nullopt unless it is an
// identifier of 1 or more written plainly (no sign, no leading zero).
std::optional<std::int64_t> identifier_window_start(std::string_view text);

// A calendar date in year-month-day form.
struct CalendarDate {
  int year;
  int month;
  int day;
};

// The first 10 bytes of `text` as a date "YYYY-MM-DD" (any further bytes, a time of day, are ignored);
// nullopt when the text is shorter or those bytes are not a real calendar date.
std::optional<CalendarDate> parse_date_prefix(std::string_view text);
std::string format_date(const CalendarDate& date);
// A resumed walk's first date window's first day: exactly a real date "YYYY-MM-DD", else nullopt.
std::optional<CalendarDate> date_window_start(std::string_view text);
CalendarDate next_day(const CalendarDate& date);
// Today's date in the service's local time zone.
CalendarDate local_today();

// The telephony date windows: start i pairs with end i.
struct DateWindows {
  std::vector<std::string> starts{std::string(kFirstTelephonyDate)};
  std::vector<std::string> ends;
};

// Cuts the windows at a date probe's answer: its date ends the current window and the day after starts
// the next. An answer that holds no date (too short, not a date, the probe's "0") adds no cut, so the
// windows stay contiguous.
void add_date_cut(DateWindows& windows, std::string_view probe_answer);

// Closes the last window with today's date.
void close_date_windows(DateWindows& windows, const CalendarDate& today);

}  // namespace btx
