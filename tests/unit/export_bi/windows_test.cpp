// Window arithmetic of the BI exporter: probe query, top parsing, select body, widths, identifier windows,
// calendar dates and the telephony date windows.
#include "export_bi/windows.h"

#include <gtest/gtest.h>

#include <climits>

namespace btx {
namespace {

// The filter goes in as given, with its leading "&", after the order. The telephony method sorts
// through separate SORT and ORDER parameters instead of order[...].
TEST(BiProbeQuery, FollowsTheMethod) {
  struct Case {
    const char* method;
    // Written into the query in the case given, "id" for crm.item.list and "ID" for the others.
    const char* record_id_member;
    const char* filter;
    const char* query;
  };
  const Case cases[] = {
      {"crm.deal.list", "ID", "", "?start=-1&order[ID]=DESC"},
      {"crm.item.list", "id", "&entityTypeId=128", "?start=-1&order[id]=DESC&entityTypeId=128"},
      {"crm.stagehistory.list", "ID", "&entityTypeId=2", "?start=-1&order[ID]=DESC&entityTypeId=2"},
      // The telephony probe ignores the alias and the filter.
      {"voximplant.statistic.get", "ID", "&x=1", "?start=-1&SORT=ID&ORDER=DESC"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bi_probe_query(c.method, c.record_id_member, c.filter), c.query) << c.method;
}

// The whole text must be one optional sign and at least one digit, with no blanks around it. A
// value out of range gives nothing; it is not saturated. INT64_MIN is accepted although its
// magnitude exceeds INT64_MAX, so parsing the digits as a positive number and negating afterwards
// would lose it.
TEST(ParseSignedDecimal, AcceptsOnlySignedDigitsWithinRange) {
  struct Case {
    const char* text;
    // Optional because 0 is a valid result and cannot also mean failure.
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"18000", 18000},
      {"00017", 17},
      {"+5", 5},
      {"-15999", -15999},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12a", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is not a decimal digit here
  };
  // The quotes in the message make an empty text or a stray blank visible.
  for (const Case& c : cases) EXPECT_EQ(parse_signed_decimal(c.text), c.value) << '"' << c.text << '"';
}

// The result is a fragment with a trailing comma, ready to stand before further members of a JSON
// object. No names give an empty text, not an empty "fields" array.
TEST(BiSelectBody, ListsNamesWithMinimalEscaping) {
  struct Case {
    std::vector<std::string> names;
    std::string body;
  };
  // In the last row the names hold a real tab and newline, while the raw string on the right
  // expects the two-character escapes \t and \n. Non-ASCII letters, "<" and "&" pass unescaped.
  const Case cases[] = {
      {{}, ""},
      {{"ID", "TITLE"}, R"("fields": [{"name":"ID"},{"name":"TITLE"}],)"},
      {{""}, R"("fields": [{"name":""}],)"},
      {{"ИМЯ", "A<B&C"}, R"("fields": [{"name":"ИМЯ"},{"name":"A<B&C"}],)"},
      {{"a\"b\\c", "t\tn\n"}, R"("fields": [{"name":"a\"b\\c"},{"name":"t\tn\n"}],)"},
  };
  for (const Case& c : cases) EXPECT_EQ(bi_select_body(c.names), c.body);
}

// The division rounds down: 18000 / 7 gives 2571. From 18001 on it would give 0, and a window of
// no width could not move down, so the width is held at 1.
TEST(WindowWidth, DividesTheBasicWidthAndNeverReachesZero) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {1, 18000}, {3, 6000},      {7, 2571}, {18000, 1}, {0, 18000},  // no product properties: divide by 1
      {18001, 1}, {INT64_MAX, 1},
  };
  for (auto [divisor, width] : cases) EXPECT_EQ(window_width(divisor), width) << divisor;
}

// `top` is a copy that next_id_window lowers to just below the window it returned; the loop ends
// when it returns nothing.
std::vector<std::pair<std::int64_t, std::int64_t>> all_windows(std::int64_t top, std::int64_t width) {
  std::vector<std::pair<std::int64_t, std::int64_t>> windows;
  while (auto window = next_id_window(top, width)) windows.emplace_back(window->lower, window->upper);
  return windows;
}

// Unlike the windows of a narrowed span, the last one keeps its full width and may run below 1:
// after {2001, 20000} comes 2000 - 18000 + 1 = -15999. A lower end of exactly 1 also ends the run,
// so 36000 gives two windows and no third. A top of 0 or less gives none.
TEST(IdWindows, RunFromTheTopDownToTheFirstLowerEndAtOrBelowOne) {
  using Windows = std::vector<std::pair<std::int64_t, std::int64_t>>;
  struct Case {
    std::int64_t top;
    std::int64_t width;
    Windows windows;
  };
  const Case cases[] = {
      {18000, 18000, {{1, 18000}}},
      {20000, 18000, {{2001, 20000}, {-15999, 2000}}},
      {20000, 6000, {{14001, 20000}, {8001, 14000}, {2001, 8000}, {-3999, 2000}}},
      {36000, 18000, {{18001, 36000}, {1, 18000}}},
      {1, 18000, {{-17998, 1}}},
      {3, 1, {{3, 3}, {2, 2}, {1, 1}}},
      {0, 18000, {}},
      {-5, 18000, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(all_windows(c.top, c.width), c.windows) << c.top << "/" << c.width;
}

// 111 full windows cover 1998000 identifiers and leave 2000 for the last one, which makes 112.
TEST(IdWindows, RowsMarkerGivesOneHundredTwelveWindows) {
  auto windows = all_windows(2000000, 18000);
  ASSERT_EQ(windows.size(), 112u);
  EXPECT_EQ(windows.front(), std::make_pair(std::int64_t{1982001}, std::int64_t{2000000}));
  EXPECT_EQ(windows.back(), std::make_pair(std::int64_t{-15999}, std::int64_t{2000}));
  // Each window must end right below the one before it: a gap would lose records and an overlap
  // would read them twice.
  for (std::size_t i = 1; i < windows.size(); ++i) EXPECT_EQ(windows[i].second + 1, windows[i - 1].first);
}

// The lower end is upper - width + 1, and adding the 1 before subtracting the width would overflow
// here. The second window would start from `top`, one below the first lower end.
TEST(IdWindows, HighestTopDoesNotOverflow) {
  std::int64_t top = INT64_MAX;
  auto first = next_id_window(top, 18000);
  // Stops the test before an empty result is dereferenced.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->upper, INT64_MAX);
  EXPECT_EQ(first->lower, INT64_MAX - 17999);
  EXPECT_EQ(top, INT64_MAX - 18000);
}

// Bytes after the tenth are ignored, so a time and zone may follow. The ten must be digits with
// dashes in fixed places, which rules out "2023-1-010" and the sign in "+023-01-01". The day must
// also exist: 2000 was a leap year, 1900 was not.
TEST(CalendarDates, ParseTheFirstTenBytesAsARealDate) {
  struct Case {
    const char* text;
    std::optional<std::string> date;  // formatted back
  };
  const Case cases[] = {
      {"2023-12-31", "2023-12-31"},
      {"2023-12-31T23:59:59+03:00", "2023-12-31"},
      {"2024-02-29 10:00", "2024-02-29"},
      {"2000-02-29", "2000-02-29"},
      {"1900-02-29", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2023-04-31", std::nullopt},
      {"2023-13-01", std::nullopt},
      {"2023-00-10", std::nullopt},
      {"2023-01-00", std::nullopt},
      {"2023-1-010", std::nullopt},
      {"2023/01/01", std::nullopt},
      {"2023-01-0", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"abcd-ef-gh", std::nullopt},
      {"+023-01-01", std::nullopt},
  };
  for (const Case& c : cases) {
    auto date = parse_date_prefix(c.text);
    EXPECT_EQ(date ? std::optional<std::string>(format_date(*date)) : std::nullopt, c.date) << c.text;
  }
}

// A resumed walk starts where a window's end said it would; anything else a next link could be made to
// carry is no start.
TEST(WindowStarts, AreOnlyWhatAWindowsEndGives) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> identifier;
    std::optional<std::string> day;  // formatted back
  };
  const Case cases[] = {
      {"1", 1, std::nullopt},
      {"17999", 17999, std::nullopt},
      {"9223372036854775807", INT64_MAX, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {"+5", std::nullopt, std::nullopt},
      {"007", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"2024-01-06", std::nullopt, "2024-01-06"},
      {"2024-02-29", std::nullopt, "2024-02-29"},
      {"2023-02-29", std::nullopt, std::nullopt},
      {"2024-01-06T00:00:00", std::nullopt, std::nullopt},
      {"2024-01-06\"},", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(identifier_window_start(c.text), c.identifier) << c.text;
    const std::optional<CalendarDate> day = date_window_start(c.text);
    EXPECT_EQ(day ? std::optional<std::string>(format_date(*day)) : std::nullopt, c.day) << c.text;
  }
}

TEST(CalendarDates, NextDayCrossesMonthAndYearEnds) {
  const std::pair<const char*, const char*> cases[] = {
      {"2023-12-31", "2024-01-01"}, {"2024-02-28", "2024-02-29"}, {"2023-02-28", "2023-03-01"},
      {"2024-02-29", "2024-03-01"}, {"2023-04-30", "2023-05-01"}, {"2023-05-15", "2023-05-16"},
      {"2001-01-31", "2001-02-01"},
  };
  // The parsed date is dereferenced unchecked, so each row needs a real date on the left.
  for (auto [day, next] : cases) EXPECT_EQ(format_date(next_day(*parse_date_prefix(day))), next) << day;
}

// Each answer that is a date ends the open window on its own day and starts the next on the day
// after: 2023-06-01T10:00:00+03:00 gives the end 2023-06-01 and the start 2023-06-02.
TEST(DateWindows, CutAtEveryProbeDateThatIsADate) {
  struct Case {
    std::vector<std::string> answers;
    std::vector<std::string> starts;
    std::vector<std::string> ends;
  };
  // A fixed day keeps the last end independent of the clock.
  const CalendarDate today{2025, 3, 4};
  const Case cases[] = {
      {{}, {"2001-01-01"}, {"2025-03-04"}},
      {{"2023-06-01T10:00:00+03:00", "2023-12-31T23:59:59+03:00"},
       {"2001-01-01", "2023-06-02", "2024-01-01"},
       {"2023-06-01", "2023-12-31", "2025-03-04"}},
      // No call below the bound, or an answer that is no date: no cut, the windows stay contiguous.
      {{"0", "2024-05-05 01:02:03"}, {"2001-01-01", "2024-05-06"}, {"2024-05-05", "2025-03-04"}},
      {{"2024-05-05", "2024-13-40", "short"}, {"2001-01-01", "2024-05-06"}, {"2024-05-05", "2025-03-04"}},
      // Two probes on one day give a window whose start follows its end; it is still requested.
      {{"2024-05-05", "2024-05-05"},
       {"2001-01-01", "2024-05-06", "2024-05-06"},
       {"2024-05-05", "2024-05-05", "2025-03-04"}},
  };
  for (const Case& c : cases) {
    DateWindows windows;
    for (const std::string& answer : c.answers) add_date_cut(windows, answer);
    // Must follow all cuts: it supplies the end of the window still open, without which there
    // would be one start more than ends.
    close_date_windows(windows, today);
    EXPECT_EQ(windows.starts, c.starts);
    EXPECT_EQ(windows.ends, c.ends);
  }
}

}  // namespace
}  // namespace btx
