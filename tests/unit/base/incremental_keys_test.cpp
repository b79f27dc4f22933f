// The incremental keys' values: range dates, since_id, day arithmetic, and reading the five keys.
#include "base/incremental_keys.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>

namespace btx {
namespace {

// `whole_day` is true for a bare date and for a time of exactly 00:00:00, whatever the offset; one
// second later it is false. The day is the date as written, never shifted to UTC:
// `2024-01-01T00:00:00+03:00` is still 31 December in UTC, yet its day stays 2024-01-01.
TEST(ParseRangeDate, AcceptsTheDateAndDateTimeFormsOnly) {
  struct Case {
    const char* text;
    bool valid;
    bool whole_day;
    const char* day;  // the date part, as day_text writes it
  };
  const Case cases[] = {
      {"2024-01-31", true, true, "2024-01-31"},
      {"2024-02-29", true, true, "2024-02-29"},  // leap year
      {"2000-02-29", true, true, "2000-02-29"},
      {"0001-01-01", true, true, "0001-01-01"},
      {"2024-01-01T00:00:00", true, true, "2024-01-01"},
      {"2024-01-01T00:00:00Z", true, true, "2024-01-01"},
      {"2024-01-01T00:00:00+03:00", true, true, "2024-01-01"},
      {"2024-01-01T00:00:00-11:30", true, true, "2024-01-01"},
      {"2024-01-01T10:15:30", true, false, "2024-01-01"},
      {"2024-01-01T00:00:01Z", true, false, "2024-01-01"},
      {"2024-12-31T23:59:59+23:59", true, false, "2024-12-31"},
      // Not real dates or times.
      {"2023-02-29", false, false, ""},
      {"1900-02-29", false, false, ""},
      {"2024-13-01", false, false, ""},
      {"2024-00-10", false, false, ""},
      {"2024-04-31", false, false, ""},
      {"2024-01-00", false, false, ""},
      {"0000-01-01", false, false, ""},
      {"2024-01-01T24:00:00", false, false, ""},
      {"2024-01-01T12:60:00", false, false, ""},
      {"2024-01-01T12:00:60", false, false, ""},
      {"2024-01-01T00:00:00+24:00", false, false, ""},
      {"2024-01-01T00:00:00+03:60", false, false, ""},
      // Other shapes.
      {"", false, false, ""},
      {"2024-1-01", false, false, ""},
      {"24-01-01", false, false, ""},
      {"2024/01/01", false, false, ""},
      {"20240101", false, false, ""},
      {"2024-01-01 ", false, false, ""},
      {"2024-01-01T", false, false, ""},
      {"2024-01-01T00:00", false, false, ""},
      {"2024-01-01 00:00:00", false, false, ""},
      {"2024-01-01t00:00:00", false, false, ""},
      {"2024-01-01T00:00:00z", false, false, ""},
      {"2024-01-01T00:00:00.000Z", false, false, ""},
      {"2024-01-01T00:00:00+0300", false, false, ""},
      {"2024-01-01T00:00:00+3:00", false, false, ""},
      // An unencoded "+" of an offset arrives as a blank.
      {"2024-01-01T00:00:00 03:00", false, false, ""},
      {"2024-01-01T00:00:00+03:00Z", false, false, ""},
      {"2024-01-01Z", false, false, ""},
      {"２０２４-01-01", false, false, ""},
  };
  for (const Case& c : cases) {
    const std::optional<RangeDate> date = parse_range_date(c.text);
    // A wrong verdict ends the test here, so the checks below read `date` only for a text that was
    // expected to be valid and was parsed.
    ASSERT_EQ(date.has_value(), c.valid) << '"' << c.text << '"';
    if (!date) continue;
    // The text is kept exactly as given, offset included, next to the parsed day.
    EXPECT_EQ(date->text, c.text);
    EXPECT_EQ(date->whole_day, c.whole_day) << c.text;
    EXPECT_EQ(day_text(date->day), c.day) << c.text;
  }
}

// The limit is on the value, not on the number of digits: `0009223372036854775806` has 22 digits
// and is accepted, because its leading zeros add nothing. Signs, blanks, fractions and exponents
// are refused, so a parser that stops at the first odd character and keeps the digits before it
// would fail on `1.5` and `1 `.
TEST(ParseSinceId, DecimalDigitsUpToOneBelowTheLargestIdentifier) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"100", 100},
      {"007", 7},
      {"9223372036854775806", INT64_MAX - 1},
      {"0009223372036854775806", INT64_MAX - 1},
      {"9223372036854775807", std::nullopt},  // the identifier above it would not be a 64-bit number
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_since_id(c.text), c.value) << '"' << c.text << '"';
}

// The March rows separate leap years from others: the day before 1 March is the 29th in 2024 and
// the 28th in 2023. The day before 0001-01-01 lies in year 0000, which `parse_range_date` refuses
// as input, so a computed day may be one that could not be read back.
TEST(PreviousDay, CrossesMonthsYearsAndLeapDays) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-02-01", "2024-01-31"}, {"2024-03-01", "2024-02-29"}, {"2023-03-01", "2023-02-28"},
      {"2024-01-01", "2023-12-31"}, {"2024-05-16", "2024-05-15"}, {"0001-01-01", "0000-12-31"},
  };
  for (const auto& [day, before] : cases) {
    // The parsed date is dereferenced unchecked, so each left-hand text in the table must be a
    // valid date.
    EXPECT_EQ(day_text(previous_day(parse_range_date(day)->day)), before) << day;
  }
}

// Stands in for the query string: the reader asks for each key by name through the callback. A
// missing key comes back as the empty text, so the reader cannot tell it from a key sent with an
// empty value.
IncrementalKeys read(const std::map<std::string, std::string>& query) {
  return read_incremental_keys([&](std::string_view key) {
    const auto it = query.find(std::string(key));
    return it == query.end() ? std::string() : it->second;
  });
}

TEST(ReadIncrementalKeys, NamesTheKeysGivenAndTheFirstMalformedOne) {
  // `table` is not an incremental key, so its presence must not count as one.
  const IncrementalKeys none = read({{"table", "crm_deal"}});
  EXPECT_FALSE(none.any());
  EXPECT_TRUE(none.malformed.empty());

  // An empty value is an absent key.
  const IncrementalKeys empty = read({{"since_id", ""}, {"created_from", ""}});
  EXPECT_FALSE(empty.any());

  const IncrementalKeys all = read({{"modified_to", "2024-02-01"},
                                    {"since_id", "5"},
                                    {"created_to", "2024-03-01T00:00:00Z"},
                                    {"created_from", "2024-01-01"},
                                    {"modified_from", "2024-01-01T10:00:00+03:00"}});
  // `used` follows the reader's own key order. The map sorts its names alphabetically, which would
  // put `since_id` last, so the expected list cannot come from the map's order.
  EXPECT_EQ(all.used, (std::vector<std::string_view>{"since_id", "created_from", "created_to",
                                                     "modified_from", "modified_to"}));
  EXPECT_TRUE(all.malformed.empty());
  EXPECT_EQ(all.since_id, 5);
  EXPECT_EQ(all.created_from->text, "2024-01-01");
  EXPECT_EQ(all.created_to->text, "2024-03-01T00:00:00Z");
  EXPECT_EQ(all.modified_from->text, "2024-01-01T10:00:00+03:00");
  EXPECT_EQ(all.modified_to->text, "2024-02-01");

  // The first malformed key in key order is the one named, whatever the query's order.
  const IncrementalKeys bad = read({{"modified_to", "yesterday"}, {"created_to", "2024-02-30"}});
  // `2024-02-30` has the right shape but names no real day, which is enough to make the key
  // malformed.
  EXPECT_EQ(bad.malformed, "created_to");
  // A malformed key still counts as used, so both bad keys are listed although only one is named
  // in `malformed`.
  EXPECT_EQ(bad.used, (std::vector<std::string_view>{"created_to", "modified_to"}));
  EXPECT_EQ(read({{"since_id", "-3"}, {"created_from", "x"}}).malformed, "since_id");
}

}  // namespace
}  // namespace btx
