/*
 * Turns probe answers and resume texts into the windows an export walks, and builds the query and
 * field-list text its calls send. Identifier windows are stepped down by next_id_window, which
 * moves the caller's top, while date windows grow in a DateWindows by add_date_cut and must be
 * finished by close_date_windows. Text that does not parse comes back as nullopt, or adds no cut,
 * rather than as an error. Apart from reading the clock for today's date, the functions work on
 * their arguments alone.
 */
#include "export_bi/windows.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "json/escape.h"
#include "portal/list_query.h"

namespace btx {
namespace {

constexpr std::string_view kSelectBodyHead = "\"fields\": [";
constexpr std::string_view kSelectItemHead = "{\"name\":\"";
constexpr std::string_view kSelectItemTail = "\"}";
// The trailing comma means the fragment must be followed by another member of the JSON object it
// is put into.
constexpr std::string_view kSelectBodyTail = "],";

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` indexes the table, so it must already be 1 to 12.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Reads exactly `digits.size()` decimal digits.
std::optional<int> read_digits(std::string_view digits) {
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::string bi_probe_query(std::string_view list_method, std::string_view record_id_member,
                           std::string_view filter) {
  // Telephony uses neither `record_id_member` nor `filter`.
  if (list_method == kMethodTelephony) return newest_calls_query(std::nullopt);
  return list_query_text({.order_field = record_id_member,
                          .direction = SortDirection::descending,
                          .bounds = std::nullopt,
                          .filter = filter,
                          .select = {}});
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Parse the magnitude as unsigned so that the most negative value fits.
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Digits too many for 64 unsigned bits end here, as from_chars reports them out of range.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = INT64_MAX;
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    // The magnitude 2^63 has no positive int64 counterpart to negate, so INT64_MIN is returned
    // directly.
    return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::string bi_select_body(const std::vector<std::string>& select) {
  std::string body;
  if (select.empty()) return body;
  body.append(kSelectBodyHead);
  for (std::size_t i = 0; i < select.size(); ++i) {
    if (i > 0) body.push_back(',');
    body.append(kSelectItemHead);
    json::append_minimal_escaped(select[i], body);
    body.append(kSelectItemTail);
  }
  body.append(kSelectBodyTail);
  return body;
}

std::int64_t window_width(std::int64_t step_divisor) {
  if (step_divisor <= 0) step_divisor = 1;
  // A divisor of 7 gives 2571; one above 18000 divides to 0 and is raised to 1.
  return std::max<std::int64_t>(1, kBasicWindowWidth / step_divisor);
}

std::optional<IdWindow> next_id_window(std::int64_t& top, std::int64_t width) {
  if (top <= 0) return std::nullopt;
  // top > 0 and 1 <= width <= kBasicWindowWidth, so neither line can overflow.
  IdWindow window{top - width + 1, top};
  // The new top is one below the window just made, so windows neither overlap nor leave gaps: from
  // 40000 with width 18000 they are 22001 to 40000, 4001 to 22000 and -13999 to 4000, then the top
  // is -14000 and the walk ends.
  top -= width;
  return window;
}

std::optional<std::int64_t> identifier_window_start(std::string_view text) {
  // The first character is checked here because parse_signed_decimal would accept "+5" and "007".
  if (text.empty() || text[0] < '1' || text[0] > '9') return std::nullopt;
  const std::optional<std::int64_t> start = parse_signed_decimal(text);
  if (!start || *start < 1) return std::nullopt;
  return start;
}

std::optional<CalendarDate> date_window_start(std::string_view text) {
  // parse_date_prefix ignores what follows the tenth byte, so the exact length is required here.
  if (text.size() != 10) return std::nullopt;
  return parse_date_prefix(text);
}

std::optional<CalendarDate> parse_date_prefix(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto year = read_digits(text.substr(0, 4));
  auto month = read_digits(text.substr(5, 2));
  auto day = read_digits(text.substr(8, 2));
  // The month is checked before days_in_month uses it as an index.
  if (!year || !month || !day || *month < 1 || *month > 12) return std::nullopt;
  if (*day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  return CalendarDate{*year, *month, *day};
}

std::string format_date(const CalendarDate& date) {
  char text[32];
  // Zero padding keeps the fixed positions that parse_date_prefix reads.
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
  return std::string(text, static_cast<std::size_t>(n));
}

CalendarDate next_day(const CalendarDate& date) {
  CalendarDate next = date;
  if (++next.day > days_in_month(next.year, next.month)) {
    next.day = 1;
    if (++next.month > 12) {
      next.month = 1;
      ++next.year;
    }
  }
  return next;
}

CalendarDate local_today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets below.
  localtime_r(&now, &local);
  return CalendarDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

void add_date_cut(DateWindows& windows, std::string_view probe_answer) {
  auto date = parse_date_prefix(probe_answer);
  if (!date) return;
  // An answer starting "2024-02-29" ends the window on that day and starts the next on 2024-03-01.
  // Adding both together keeps `starts` one longer than `ends` until the windows are closed.
  windows.ends.emplace_back(probe_answer.substr(0, 10));
  windows.starts.push_back(format_date(next_day(*date)));
}

void close_date_windows(DateWindows& windows, const CalendarDate& today) {
  // This evens out the two lists, so it is called once, after the last cut. With no cuts the
  // single window runs from kFirstTelephonyDate to today.
  windows.ends.push_back(format_date(today));
}

}  // namespace btx
