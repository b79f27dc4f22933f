/*
 * Walks a parsed filter tree and turns its date and identifier comparisons into bounds for the
 * incremental keys. portal_bounds starts collect at the root; collect descends through `and` nodes
 * alone and hands each comparison on a bound property to lower_end, upper_end or since_id_of.
 * These give either one end of a range or nothing, and nothing leaves the key unset. All the
 * results gather in one IncrementalKeys, whose `used` list is put in order at the end.
 */
#include "odata/filter_bounds.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace btx::odata {
namespace {

// "YYYY-MM-DDThh:mm:ssZ" of the whole second `seconds` after the epoch.
std::string utc_text(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: -1 second
  // gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}

// A datetime literal's text without its fraction of a second, and with seconds: what the range keys read.
std::string whole_seconds_text(std::string_view text) {
  // `2024-05-01T10:30:15.250+03:00` becomes `2024-05-01T10:30:15+03:00`, and `2024-05-01T10:30Z`
  // becomes `2024-05-01T10:30:00Z`. As a lower end, the cut text can only lie earlier than the
  // literal, so no wanted row is lost.
  std::string out(text.substr(0, 16));  // YYYY-MM-DDThh:mm
  std::size_t at = 16;
  if (at < text.size() && text[at] == ':') {
    out += text.substr(at, 3);
    at += 3;
  } else {
    out += ":00";
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  }
  out += text.substr(at);
  return out;
}

std::string next_day_text(std::string_view date) {
  using namespace std::chrono;
  Instant instant;
  parse_date_time(std::string(date) + "T00:00:00Z", instant);
  // Midnight UTC serves only to do the calendar step, so month ends and leap days come out right:
  // 2024-02-28 leads to 2024-02-29.
  const year_month_day next{floor<days>(sys_seconds{seconds(instant.seconds)}) + days(1)};
  return day_text(next);
}

// The lower end of a range key that `property op literal` implies, or nothing.
std::optional<std::string> lower_end(Comparison comparison, const Literal& literal) {
  if (comparison != Comparison::ge && comparison != Comparison::gt && comparison != Comparison::eq) {
    return std::nullopt;
  }
  if (literal.kind == Literal::Kind::date) return literal.text;
  if (literal.kind == Literal::Kind::date_time) return whole_seconds_text(literal.text);
  return std::nullopt;
}

// The upper (excluded) end of a range key that `property op literal` implies, or nothing.
std::optional<std::string> upper_end(Comparison comparison, const Literal& literal) {
  const bool below = comparison == Comparison::lt;
  if (!below && comparison != Comparison::le && comparison != Comparison::eq) return std::nullopt;
  // `lt` already excludes the day it names, while `le` and `eq` must admit all of it: `le
  // 2024-03-31` ends before 2024-04-01.
  if (literal.kind == Literal::Kind::date) return below ? literal.text : next_day_text(literal.text);
  if (literal.kind != Literal::Kind::date_time) return std::nullopt;
  // A whole-second `lt` is exact as it stands. Otherwise part of that second still qualifies, so
  // the end moves one second on: both `lt 10:00:00.5` and `le 10:00:00` end at 10:00:01, written
  // in UTC whatever the literal's offset.
  if (below && literal.instant.nanoseconds == 0) return whole_seconds_text(literal.text);
  return utc_text(literal.instant.seconds + 1);
}

void keep_range_end(std::optional<RangeDate>& key, std::string_view name,
                    const std::optional<std::string>& end, IncrementalKeys& keys) {
  if (key || !end) return;
  // A text that does not read leaves the key empty and unlisted, so a later condition can still
  // supply it.
  key = parse_range_date(*end);
  if (key) keys.used.push_back(name);
}

std::optional<std::int64_t> since_id_of(Comparison comparison, const Literal& literal) {
  if (literal.kind != Literal::Kind::number) return std::nullopt;
  const auto value = parse_since_id(literal.text);  // digits only: a negative or fractional number reads not
  if (!value) return std::nullopt;
  if (comparison == Comparison::gt) return value;
  // The bound itself is excluded, so `ge 100` and `eq 100` become 99 while `gt 100` stays 100. At
  // 0 there is no non-negative predecessor, hence no bound.
  if ((comparison == Comparison::ge || comparison == Comparison::eq) && *value > 0) return *value - 1;
  return std::nullopt;
}

void collect(const FilterNode& node, const BoundProperties& properties, IncrementalKeys& keys) {
  if (node.kind == FilterNode::Kind::all_of) {
    for (const FilterNode& child : node.children) collect(child, properties, keys);
    return;
  }
  // A row can satisfy an `or` through its other branch, and `not` reverses a condition, so a bound
  // taken from beneath either could drop wanted rows.
  if (node.kind != FilterNode::Kind::comparison) return;
  if (properties.key && node.property == *properties.key && !keys.since_id) {
    keys.since_id = since_id_of(node.comparison, node.literal);
    if (keys.since_id) keys.used.push_back(incremental_key::kSinceId);
  }
  // One comparison may fill both ends: `eq 2024-03-31` gives from 2024-03-31 to 2024-04-01. A `ge`
  // fills only the first and leaves the other to a later condition.
  if (properties.created && node.property == *properties.created) {
    keep_range_end(keys.created_from, incremental_key::kCreatedFrom, lower_end(node.comparison, node.literal),
                   keys);
    keep_range_end(keys.created_to, incremental_key::kCreatedTo, upper_end(node.comparison, node.literal),
                   keys);
  }
  if (properties.modified && node.property == *properties.modified) {
    keep_range_end(keys.modified_from, incremental_key::kModifiedFrom,
                   lower_end(node.comparison, node.literal), keys);
    keep_range_end(keys.modified_to, incremental_key::kModifiedTo, upper_end(node.comparison, node.literal),
                   keys);
  }
}

}  // namespace

IncrementalKeys portal_bounds(const FilterNode& filter, const BoundProperties& properties) {
  IncrementalKeys keys;
  collect(filter, properties, keys);
  // The keys are listed in their own order, as intake lists them.
  std::vector<std::string_view> ordered;
  for (std::string_view name : incremental_key::kAll) {
    for (std::string_view used : keys.used) {
      if (used == name) ordered.push_back(name);
    }
  }
  keys.used = std::move(ordered);
  return keys;
}

}  // namespace btx::odata
