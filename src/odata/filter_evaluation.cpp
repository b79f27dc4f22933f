// Evaluating a `$filter` tree on a row (declared in filter.h).
//
// A cell is compared in the type of its property: numbers as numbers (a text that reads as one too), texts
// byte for byte, dates by their day, datetimes as instants whatever offset each side carries (a datetime
// without one is read as UTC, as the feed writes it with `Z`). A null compares equal to null only; an order
// comparison with a null, or with a cell that does not read in the literal's type, does not hold.
#include <charconv>
#include <chrono>
#include <optional>

#include "odata/filter.h"

namespace btx::odata {
namespace {

// The length is tested before any character is read, so callers may probe a position past the end.
// `value` is written only on success.
bool two_digits(std::string_view s, std::size_t at, int& value) {
  if (s.size() < at + 2 || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
  value = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// Where an ordering of two values puts them: -1, 0, 1; nullopt when they do not compare.
using Order = std::optional<int>;

// Needs nothing but `<`. For an Instant that is the defaulted ordering, seconds first and then
// nanoseconds; for booleans, false comes before true.
template <class T>
Order order_of(const T& a, const T& b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return 0;
}

std::optional<double> number_of(const json::Value& cell) {
  if (cell.is_number()) return cell.number();
  if (!cell.is_text()) return std::nullopt;
  const std::string& text = cell.text();
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be the number: `12.5` reads, `12 kg` does not compare at all.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Order compare_cell(const json::Value& cell, const Literal& literal) {
  switch (literal.kind) {
    case Literal::Kind::null:
      // compare settles null literals before calling here, so this case only completes the switch.
      return std::nullopt;
    case Literal::Kind::boolean:
      if (!cell.is_bool()) return std::nullopt;
      return order_of(std::get<bool>(cell.data), literal.flag);
    case Literal::Kind::number: {
      const auto value = number_of(cell);
      if (!value) return std::nullopt;
      return order_of(*value, literal.number);
    }
    case Literal::Kind::text:
      if (!cell.is_text()) return std::nullopt;
      return order_of(std::string_view(cell.text()), std::string_view(literal.text));
    case Literal::Kind::date:
      if (!cell.is_text() || cell.text().size() < 10) return std::nullopt;
      // Texts of the form YYYY-MM-DD sort as their dates do, so no parsing is needed. A datetime
      // cell counts by its day as written: `2024-05-01T23:30:00Z` equals the date 2024-05-01.
      return order_of(std::string_view(cell.text()).substr(0, 10), std::string_view(literal.text));
    case Literal::Kind::date_time: {
      if (!cell.is_text()) return std::nullopt;
      Instant instant;
      // Going through an instant makes `10:00+03:00` and `07:00Z` of the same day equal, which
      // comparing the texts would not.
      if (!parse_date_time(cell.text(), instant)) return std::nullopt;
      return order_of(instant, literal.instant);
    }
  }
  return std::nullopt;
}

bool holds(Comparison comparison, Order order) {
  // Values that do not compare count as different: a cell `abc` satisfies `ne 5` and fails the
  // other five comparisons.
  if (!order) return comparison == Comparison::ne;
  switch (comparison) {
    case Comparison::eq:
      return *order == 0;
    case Comparison::ne:
      return *order != 0;
    case Comparison::gt:
      return *order > 0;
    case Comparison::ge:
      return *order >= 0;
    case Comparison::lt:
      return *order < 0;
    case Comparison::le:
      return *order <= 0;
  }
  return false;
}

bool compare(const FilterNode& node, const json::Value& cell) {
  const bool kNullLiteral = node.literal.kind == Literal::Kind::null;
  // Nulls are decided before any typed comparison. A null cell satisfies `eq null` and `ne 5`; `ge
  // null` and `le null` are false even for a null cell, because an order comparison needs two
  // values.
  if (cell.is_null() || kNullLiteral) {
    const bool both = cell.is_null() && kNullLiteral;
    if (node.comparison == Comparison::eq) return both;
    if (node.comparison == Comparison::ne) return !both;
    return false;
  }
  return holds(node.comparison, compare_cell(cell, node.literal));
}

bool test_text(const FilterNode& node, const json::Value& cell) {
  if (!cell.is_text()) return false;
  const std::string_view text = cell.text();
  const std::string_view part = node.literal.text;
  switch (node.text_test) {
    case TextTest::contains:
      // An empty part is found in every text, so all three tests then hold for any text cell, an
      // empty one included.
      return text.find(part) != std::string_view::npos;
    case TextTest::startswith:
      return text.starts_with(part);
    case TextTest::endswith:
      return text.ends_with(part);
  }
  return false;
}

}  // namespace

// Reads by fixed positions: the day in characters 0 to 9, then optionally the time, fraction and
// offset, with `at` marking the first unread character. It takes more forms than a filter literal
// may have, since cells pass through it too: a blank in place of `T`, no time at all (midnight) or
// no offset. `instant` is left untouched on failure.
bool parse_date_time(std::string_view text, Instant& instant) {
  using namespace std::chrono;
  int year_high = 0, year_low = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!(two_digits(text, 0, year_high) && two_digits(text, 2, year_low) && text.size() > 4 &&
        text[4] == '-' && two_digits(text, 5, month) && text.size() > 7 && text[7] == '-' &&
        two_digits(text, 8, day))) {
    return false;
  }
  const year_month_day date{year(year_high * 100 + year_low), std::chrono::month(month),
                            std::chrono::day(day)};
  // Rejects well-shaped days that the calendar lacks, such as 2023-02-30.
  if (!date.ok()) return false;
  std::size_t at = 10;
  if (at < text.size()) {
    if (!(text[at] == 'T' || text[at] == ' ') || !two_digits(text, at + 1, hour) || text.size() <= at + 3 ||
        text[at + 3] != ':' || !two_digits(text, at + 4, minute)) {
      return false;
    }
    at += 6;
    if (at < text.size() && text[at] == ':') {
      if (!two_digits(text, at + 1, second)) return false;
      at += 3;
    }
  }
  std::int32_t nanoseconds = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits past the ninth are consumed but dropped, which also keeps the value within 32 bits.
      if (digits < 9) nanoseconds = nanoseconds * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return false;
    // Scales a short fraction up to nanoseconds: `.25` reads as 25 and is multiplied by ten seven
    // times, giving 250000000.
    for (int i = digits; i < 9; ++i) nanoseconds *= 10;
  }
  if (hour > 23 || minute > 59 || second > 59) return false;
  int offset_minutes = 0;
  if (at < text.size()) {
    if (text[at] == 'Z' || text[at] == 'z') {
      ++at;
    } else if (text[at] == '+' || text[at] == '-') {
      int offset_hours = 0, offset_rest = 0;
      if (!two_digits(text, at + 1, offset_hours) || text.size() <= at + 3 || text[at + 3] != ':' ||
          !two_digits(text, at + 4, offset_rest) || offset_hours > 23 || offset_rest > 59) {
        return false;
      }
      offset_minutes = (offset_hours * 60 + offset_rest) * (text[at] == '-' ? -1 : 1);
      at += 6;
    } else {
      return false;
    }
  }
  // Anything left over after the offset makes the whole text unreadable.
  if (at != text.size()) return false;
  const auto days_since = sys_days(date).time_since_epoch().count();
  // Local time minus its offset is UTC: `1970-01-02T01:00+03:00` gives 86400 + 3600 - 10800 =
  // 79200, which is 22:00 UTC on the day before.
  instant.seconds = static_cast<std::int64_t>(days_since) * 86400 + hour * 3600 + minute * 60 + second -
                    offset_minutes * 60;
  instant.nanoseconds = nanoseconds;
  return true;
}

bool matches(const FilterNode& filter, std::span<const json::Value> cells) {
  switch (filter.kind) {
    case FilterNode::Kind::comparison:
      // A property index beyond the row's cells makes the condition false instead of reading past
      // the span.
      return filter.property < cells.size() && compare(filter, cells[filter.property]);
    case FilterNode::Kind::text_test:
      return filter.property < cells.size() && test_text(filter, cells[filter.property]);
    case FilterNode::Kind::all_of:
      // Stops at the first child that fails, as the loop for any_of stops at the first that holds.
      for (const FilterNode& child : filter.children) {
        if (!matches(child, cells)) return false;
      }
      return true;
    case FilterNode::Kind::any_of:
      for (const FilterNode& child : filter.children) {
        if (matches(child, cells)) return true;
      }
      return false;
    case FilterNode::Kind::negation:
      // Negation is plain two-valued logic: a null cell fails `gt 5`, so it satisfies `not (... gt
      // 5)`. The node must have its one child, as front() on an empty vector is undefined.
      return !matches(filter.children.front(), cells);
  }
  return false;
}

}  // namespace btx::odata
