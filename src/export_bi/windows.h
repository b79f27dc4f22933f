// Window arithmetic of the BI exporter: the probe query, the top, the select body, the window width, the
// identifier windows and the telephony date windows.
//
// Everything here is pure: `btx_bi_method_elements` (windowed_exporter.h) feeds it the probe answers and
// walks the windows it describes, one connector call per window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace btx {

// Basic window width in identifiers, and the identifier distance between two telephony date probes.
inline constexpr std::int64_t shag = 18000;

inline constexpr std::string_view method_rows = "rows";
inline constexpr std::string_view method_fix_list = "fix_list";
inline constexpr std::string_view method_telephony = "voximplant.statistic.get";
inline constexpr std::string_view top_rows = "2000000";
// The top for "fix_list", and the stand-in for an identifier probe that found no record.
inline constexpr std::string_view top_fix_list = "18000";

inline constexpr std::string_view table_product_property_value = "crm_product_property_value";
inline constexpr std::string_view method_product_property_list = "crm.product.property.list";
inline constexpr std::string_view telephony_date_member = "CALL_START_DATE";
inline constexpr std::string_view first_telephony_date = "2001-01-01";

// The REST query of the identifier probe, beginning with "?".
std::string bi_probe_query(std::string_view method_b, std::string_view id_alias_list,
                           std::string_view filter_b);

// `text` as a signed 64-bit decimal integer: an optional "+" or "-", then decimal digits only.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// The connector's field list: empty for no names, else `"fields": [{"name":"A"},{"name":"B"}],` with each
// name minimally escaped so the connector body stays valid JSON.
std::string bi_select_body(const std::vector<std::string>& select_b);

// The identifier window width for a step divisor (the product property count). A count of 0 divides by 1,
// and the width never drops below 1, so the windows always move down.
std::int64_t window_width(std::int64_t izm_shag);

// One identifier window, both ends inclusive.
struct IdWindow {
  std::int64_t nach_pos;
  std::int64_t kon_pos;
};

// The next window below `max_ID_int`, which moves down by `tmp_shag`; nullopt once the top is 0 or less.
// The last window's lower end may be 0 or negative and is used as it is.
std::optional<IdWindow> next_id_window(std::int64_t& max_ID_int, std::int64_t tmp_shag);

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
CalendarDate next_day(const CalendarDate& date);
// Today's date in the service's local time zone.
CalendarDate local_today();

// The telephony date windows: start i pairs with end i.
struct DateWindows {
  std::vector<std::string> arr_dates_telephony_tomorrow{std::string(first_telephony_date)};
  std::vector<std::string> arr_dates_telephony;
};

// Cuts the windows at a date probe's answer: its date ends the current window and the day after starts
// the next. An answer that holds no date (too short, not a date, the probe's "0") adds no cut, so the
// windows stay contiguous.
void add_date_cut(DateWindows& windows, std::string_view probe_answer);

// Closes the last window with today's date.
void close_date_windows(DateWindows& windows, const CalendarDate& today);

}  // namespace btx
