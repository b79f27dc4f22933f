// The query keys of an incremental refresh: their names, how their values read, and the day arithmetic their
// dates need.
//
// `since_id` asks for the records whose identifier is above a number; `created_from` / `created_to` and
// `modified_from` / `modified_to` for those created or last changed in a half-open range of dates. Intake
// reads the five values with `read_incremental_keys` and refuses a malformed one; the dispatch refuses a key
// the table cannot honour; the REST settings turn the keys into list filters and a raised lower identifier
// bound, the BI exporter into the connector's dateRange and narrower windows. A request that gives none of
// the keys is served exactly as before they existed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace btx {

namespace incremental_key {
inline constexpr std::string_view kSinceId = "since_id";
inline constexpr std::string_view kCreatedFrom = "created_from";
inline constexpr std::string_view kCreatedTo = "created_to";
inline constexpr std::string_view kModifiedFrom = "modified_from";
inline constexpr std::string_view kModifiedTo = "modified_to";
// In the order they are read and checked.
inline constexpr std::array<std::string_view, 5> kAll = {kSinceId, kCreatedFrom, kCreatedTo, kModifiedFrom,
                                                         kModifiedTo};
}  // namespace incremental_key

// A date of a range key: `YYYY-MM-DD`, or `YYYY-MM-DDThh:mm:ss` followed by nothing, `Z` or `±hh:mm`.
struct RangeDate {
  std::string text;  // the value as it was sent (after the query's decoding)
  std::chrono::year_month_day day;
  bool whole_day = true;  // no time of day, or 00:00:00 (whatever the zone that follows)
};

// The value read as a range date; nullopt for any other text (a real calendar date with a year from 0001,
// hours 00-23, minutes and seconds 00-59, an offset of at most 23:59).
std::optional<RangeDate> parse_range_date(std::string_view text);

// The value read as `since_id`: decimal digits only (leading zeros allowed), at most 2^63 - 2 so that the
// identifier after it is still a 64-bit number; nullopt for any other text.
std::optional<std::int64_t> parse_since_id(std::string_view text);

// "YYYY-MM-DD".
std::string day_text(std::chrono::year_month_day day);
std::chrono::year_month_day previous_day(std::chrono::year_month_day day);

// The keys of one request, as read from its query.
struct IncrementalKeys {
  std::optional<std::int64_t> since_id;
  std::optional<RangeDate> created_from;
  std::optional<RangeDate> created_to;
  std::optional<RangeDate> modified_from;
  std::optional<RangeDate> modified_to;
  std::vector<std::string_view> used;  // the names of the keys given, in key order (for logs and metrics)
  std::string_view malformed;          // the first key given whose value does not read; empty when none

  bool any() const { return !used.empty(); }
};

// Reads the five keys, each with `value_of(name)` (the query's first value of that key, decoded). An empty
// value counts as an absent key, as for every other query key.
IncrementalKeys read_incremental_keys(const std::function<std::string(std::string_view)>& value_of);

}  // namespace btx
