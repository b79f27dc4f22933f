/*
 * Reads the keys that limit an export to a range of ids or dates, and does day arithmetic for such
 * ranges. read_incremental_keys asks the caller's function for each value, parses it, and records
 * which keys were given and the first one that could not be read. The parsers accept a text only
 * as a whole: anything left over or out of range gives nullopt.
 */
#include "base/incremental_keys.h"

#include <cstdio>

namespace btx {
namespace {

// `count` decimal digits at `at`, or nullopt.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Whether "hh:mm" stands at `at`, with hours 00-23 and minutes 00-59.
bool hours_minutes_at(std::string_view text, std::size_t at) {
  const std::optional<int> hours = digits_at(text, at, 2);
  const std::optional<int> minutes = digits_at(text, at + 3, 2);
  // text[at + 2] is read only after both pairs of digits were found, which proves that the text
  // reaches that far.
  return hours && minutes && text[at + 2] == ':' && *hours <= 23 && *minutes <= 59;
}

}  // namespace

std::optional<RangeDate> parse_range_date(std::string_view text) {
  // YYYY-MM-DD
  const std::optional<int> year = digits_at(text, 0, 4);
  const std::optional<int> month = digits_at(text, 5, 2);
  const std::optional<int> day = digits_at(text, 8, 2);
  // The day's digits end at byte 10, so once they are found the separators at 4 and 7 are inside
  // the text. Year 0000 is refused.
  if (!year || !month || !day || text[4] != '-' || text[7] != '-' || *year < 1) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                         std::chrono::day(*day)};
  // The digits alone would let 2026-02-30 through; ok() checks the day against the month and leap
  // years.
  if (!date.ok()) return std::nullopt;
  RangeDate result{std::string(text), date, true};
  if (text.size() == 10) return result;

  // Thh:mm:ss
  if (text.size() < 19 || text[10] != 'T' || !hours_minutes_at(text, 11) || text[16] != ':') {
    return std::nullopt;
  }
  const std::optional<int> seconds = digits_at(text, 17, 2);
  if (!seconds || *seconds > 59) return std::nullopt;
  // Midnight written out counts as a whole day, just as a bare date does, whatever zone follows.
  result.whole_day = text.substr(11, 8) == "00:00:00";

  // Nothing, Z or ±hh:mm
  const std::string_view zone = text.substr(19);
  if (zone.empty() || zone == "Z") return result;
  // The offset is only checked for its form. The date is not shifted by it and stays the day as
  // written.
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && hours_minutes_at(zone, 1)) return result;
  return std::nullopt;
}

std::optional<std::int64_t> parse_since_id(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t kMost = INT64_MAX - 1;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before multiplying, so value never overflows. At 922337203685477580 a next digit 6
    // just fits, while 7 is refused. Stopping one below INT64_MAX leaves room to add one to the
    // result.
    if (value > (kMost - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string day_text(std::chrono::year_month_day day) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                              static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return std::string(text, static_cast<std::size_t>(n));
}

std::chrono::year_month_day previous_day(std::chrono::year_month_day day) {
  // Going through sys_days carries over month and year ends: the day before 2026-03-01 is
  // 2026-02-28.
  return std::chrono::year_month_day(std::chrono::sys_days(day) - std::chrono::days(1));
}

IncrementalKeys read_incremental_keys(const std::function<std::string(std::string_view)>& value_of) {
  IncrementalKeys keys;
  auto note = [&](std::string_view name, bool readable) {
    keys.used.push_back(name);
    // Only the first unreadable key is kept, in the order since-id, created, modified; later ones
    // still count as used.
    if (!readable && keys.malformed.empty()) keys.malformed = name;
  };
  if (const std::string text = value_of(incremental_key::kSinceId); !text.empty()) {
    keys.since_id = parse_since_id(text);
    note(incremental_key::kSinceId, keys.since_id.has_value());
  }
  // The pointers lead into keys itself, so the loop below stores each parsed date straight in the
  // result. An empty value counts as a key not given.
  const std::pair<std::string_view, std::optional<RangeDate>*> dates[] = {
      {incremental_key::kCreatedFrom, &keys.created_from},
      {incremental_key::kCreatedTo, &keys.created_to},
      {incremental_key::kModifiedFrom, &keys.modified_from},
      {incremental_key::kModifiedTo, &keys.modified_to},
  };
  for (const auto& [name, date] : dates) {
    const std::string text = value_of(name);
    if (text.empty()) continue;
    *date = parse_range_date(text);
    note(name, date->has_value());
  }
  return keys;
}

}  // namespace btx
