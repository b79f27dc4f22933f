// The incremental keys on a BI export: creation probes, the dateRange days, the identifier span and its
// windows, and the telephony date windows cut to a creation range.
#include "export_bi/range_windows.h"

#include <gtest/gtest.h>

#include <vector>

namespace btx {
namespace {

// The optional is handed on unchecked, so a text that does not parse would act as an open end of
// the range in the tests below. Rows must therefore hold dates that parse.
std::optional<RangeDate> date(const char* text) { return parse_range_date(text); }

// The range is half open: `from` is included (">=", with its "=" percent-encoded) and `to` is
// excluded ("<"). The order of the parameters is part of the expectation, since the query is
// compared as one string.
TEST(CreationProbeQuery, OrderFilterThenTheCreationFieldOfTheMethod) {
  struct Case {
    const char* method;
    const char* id;
    const char* filter;
    // True asks for the lowest identifier first (ASC), false for the highest (DESC); the bounds
    // are the same either way.
    bool ascending;
    // Null stands for an open end, here and in `to`, and the filter for that end is then left out
    // of the query.
    const char* from;
    const char* to;
    const char* query;
  };
  // The creation field depends on the method: createdTime for crm.item.list, CREATED_DATE for
  // tasks.task.list, and DATE_CREATE for the other methods listed.
  const Case cases[] = {
      {"crm.deal.list", "ID", "", false, "2024-01-01", "2024-02-01",
       "?start=-1&order[ID]=DESC&filter[>%3DDATE_CREATE]=2024-01-01&filter[<DATE_CREATE]=2024-02-01"},
      {"crm.deal.list", "ID", "", true, "2024-01-01", "2024-02-01",
       "?start=-1&order[ID]=ASC&filter[>%3DDATE_CREATE]=2024-01-01&filter[<DATE_CREATE]=2024-02-01"},
      {"crm.item.list", "id", "&entityTypeId=128", true, "2024-01-01", nullptr,
       "?start=-1&order[id]=ASC&entityTypeId=128&filter[>%3DcreatedTime]=2024-01-01"},
      {"tasks.task.list", "ID", "", false, nullptr, "2024-02-01",
       "?start=-1&order[ID]=DESC&filter[<CREATED_DATE]=2024-02-01"},
      {"crm.stagehistory.list", "ID", "&entityTypeId=2", false, "2024-01-01", "2024-02-01",
       "?start=-1&order[ID]=DESC&entityTypeId=2&filter[>%3DDATE_CREATE]=2024-01-01"
       "&filter[<DATE_CREATE]=2024-02-01"},
      // Midnight with a zone: the day alone goes to the probe, as to the connector.
      {"crm.lead.list", "ID", "", true, "2024-01-01T00:00:00+03:00", "2024-02-01T00:00:00Z",
       "?start=-1&order[ID]=ASC&filter[>%3DDATE_CREATE]=2024-01-01&filter[<DATE_CREATE]=2024-02-01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(creation_probe_query(c.method, c.id, c.filter, c.ascending,
                                   c.from ? date(c.from) : std::nullopt, c.to ? date(c.to) : std::nullopt),
              c.query)
        << c.method;
  }
}

// The excluded `to` becomes an included last day by stepping back one day, across month and year
// ends: 2024-03-01 gives 2024-02-29. The zone does not shift the day, so 2025-01-01T00:00:00+05:00
// still gives 2024-12-31.
TEST(RangeDays, ToIsTheDayBeforeAndOpenEndsAreWide) {
  struct Case {
    const char* from;
    const char* to;
    const char* first;
    const char* last;
  };
  // In the empty range both ends are 2024-01-01, so the last day, 2023-12-31, falls before the
  // first. Code that takes these days has to accept that order.
  const Case cases[] = {
      {"2024-01-01", "2024-02-01", "2024-01-01", "2024-01-31"},
      {"2024-02-01", "2024-03-01", "2024-02-01", "2024-02-29"},
      {"2024-01-01", "2024-01-02", "2024-01-01", "2024-01-01"},
      {"2024-01-01T00:00:00Z", "2025-01-01T00:00:00+05:00", "2024-01-01", "2024-12-31"},
      {"2024-01-01", nullptr, "2024-01-01", "9999-12-31"},
      {nullptr, "2024-01-01", "2001-01-01", "2023-12-31"},
      // An empty range stays as it is: no day in it.
      {"2024-01-01", "2024-01-01", "2024-01-01", "2023-12-31"},
  };
  for (const Case& c : cases) {
    const DayRange days = range_days(c.from ? date(c.from) : std::nullopt, c.to ? date(c.to) : std::nullopt);
    EXPECT_EQ(days.first, c.first) << (c.from ? c.from : "-") << " " << (c.to ? c.to : "-");
    EXPECT_EQ(days.last, c.last) << (c.from ? c.from : "-") << " " << (c.to ? c.to : "-");
  }
}

// The span is taken by value because next_span_window moves it down at each call. The loop ends
// only when that call returns nothing.
std::vector<std::pair<std::int64_t, std::int64_t>> windows_of(IdSpan span, std::int64_t width) {
  std::vector<std::pair<std::int64_t, std::int64_t>> windows;
  while (auto window = next_span_window(span, width)) windows.emplace_back(window->lower, window->upper);
  return windows;
}

// Both ends of a window are included, and the last window is cut at the floor. With top 40000,
// since_id 10000 and width 18000 the first window starts at 40000 - 18000 + 1 = 22001; the next
// would start at 4001 but stops at 10001.
TEST(NarrowedSpan, WindowsCoverTheSpanFromTheTopDown) {
  using Windows = std::vector<std::pair<std::int64_t, std::int64_t>>;
  struct Case {
    const char* what;
    std::optional<std::int64_t> top;
    // An included floor: the record with this identifier is still read. With neither this nor
    // since_id the floor is 0.
    std::optional<std::int64_t> lowest_created;
    // An excluded floor, so reading starts at since_id + 1. When both floors are given the higher
    // one holds: 30000 and 50000 give 50001.
    std::optional<std::int64_t> since_id;
    std::int64_t width;
    Windows windows;
  };
  // A span always yields at least one window here. When since_id reaches or passes the top, it is
  // the single identifier since_id + 1, such as {90001, 90001}; with nothing created and no
  // since_id it is {0, 0}. The last two rows reach INT64_MAX, where stepping past the upper end
  // would overflow.
  const Case cases[] = {
      {"since_id below the top", 40000, std::nullopt, 10000, 18000, {{22001, 40000}, {10001, 22000}}},
      {"since_id within the top window", 40000, std::nullopt, 30000, 18000, {{30001, 40000}}},
      {"since_id 0 covers 1 up", 20000, std::nullopt, 0, 18000, {{2001, 20000}, {1, 2000}}},
      {"since_id just below the top", 40000, std::nullopt, 39999, 18000, {{40000, 40000}}},
      {"since_id at the top", 40000, std::nullopt, 40000, 18000, {{40001, 40001}}},
      {"since_id above the top", 40000, std::nullopt, 90000, 18000, {{90001, 90001}}},
      {"created at the top", 200000, 198001, std::nullopt, 18000, {{198001, 200000}}},
      {"created over two windows", 60000, 30000, std::nullopt, 18000, {{42001, 60000}, {30000, 42000}}},
      {"created, since_id raises the floor", 60000, 30000, 50000, 18000, {{50001, 60000}}},
      {"created, since_id below the lowest", 60000, 30000, 100, 18000, {{42001, 60000}, {30000, 42000}}},
      {"created, since_id above the highest", 60000, 30000, 70000, 18000, {{70001, 70001}}},
      {"one record created", 777, 777, std::nullopt, 18000, {{777, 777}}},
      {"nothing created", std::nullopt, std::nullopt, std::nullopt, 18000, {{0, 0}}},
      {"nothing created, since_id", std::nullopt, std::nullopt, 41, 18000, {{42, 42}}},
      {"highest without a lowest", 20000, std::nullopt, std::nullopt, 18000, {{2001, 20000}, {0, 2000}}},
      {"a narrow width",
       20000,
       1,
       std::nullopt,
       6000,
       {{14001, 20000}, {8001, 14000}, {2001, 8000}, {1, 2000}}},
      {"a width of 1", 3, 1, std::nullopt, 1, {{3, 3}, {2, 2}, {1, 1}}},
      {"negative lowest counts as 0", 5, -7, std::nullopt, 18000, {{0, 5}}},
      {"the largest since_id", std::nullopt, std::nullopt, INT64_MAX - 1, 18000, {{INT64_MAX, INT64_MAX}}},
      {"the largest top", INT64_MAX, INT64_MAX - 5, std::nullopt, 18000, {{INT64_MAX - 5, INT64_MAX}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windows_of(narrowed_span(c.top, c.lowest_created, c.since_id), c.width), c.windows) << c.what;
  }
}

// Each window is clipped to the range and dropped if no day is left. If none remains, the range
// itself is returned as the one window, even when it is empty.
TEST(CutDateWindows, KeepsTheDaysInsideTheRange) {
  using Windows = std::vector<std::pair<std::string, std::string>>;
  const auto make = [](const Windows& pairs) {
    DateWindows windows;
    // A fresh DateWindows may already hold an opening start; left in place it would shift each
    // start against its end.
    windows.starts.clear();
    for (const auto& [start, end] : pairs) {
      windows.starts.push_back(start);
      windows.ends.push_back(end);
    }
    return windows;
  };
  const auto pairs = [](const DateWindows& windows) {
    Windows out;
    // Start and end pair up by index, so there must be a start for each end.
    for (std::size_t i = 0; i < windows.ends.size(); ++i)
      out.emplace_back(windows.starts[i], windows.ends[i]);
    return out;
  };
  const Windows three = {
      {"2001-01-01", "2023-06-30"}, {"2023-07-01", "2024-03-15"}, {"2024-03-16", "2024-06-01"}};
  struct Case {
    const char* what;
    DayRange days;
    Windows expected;
  };
  // For 2023-06-01 to 2023-07-31 the first window loses its early days, the second its late ones,
  // and the third, which starts in 2024, is dropped.
  const Case cases[] = {
      {"inside one window", {"2023-08-01", "2023-08-31"}, {{"2023-08-01", "2023-08-31"}}},
      {"across two windows",
       {"2023-06-01", "2023-07-31"},
       {{"2023-06-01", "2023-06-30"}, {"2023-07-01", "2023-07-31"}}},
      {"open ends keep every window", {"2001-01-01", "9999-12-31"}, three},
      {"from only", {"2024-03-16", "9999-12-31"}, {{"2024-03-16", "2024-06-01"}}},
      {"to only", {"2001-01-01", "2023-06-30"}, {{"2001-01-01", "2023-06-30"}}},
      {"after the last window: the range's own window",
       {"2025-01-01", "2025-01-31"},
       {{"2025-01-01", "2025-01-31"}}},
      {"an empty range: its own window", {"2024-01-01", "2023-12-31"}, {{"2024-01-01", "2023-12-31"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(pairs(cut_date_windows(make(three), c.days)), c.expected) << c.what;

  // A window whose start falls after its end (two cuts on the same day) holds no day of any range.
  const Windows inverted = {
      {"2001-01-01", "2024-01-10"}, {"2024-01-11", "2024-01-10"}, {"2024-01-11", "2024-02-01"}};
  // The first window is cut to 2024-01-01..2024-01-10 and the third to 2024-01-11..2024-01-31. The
  // middle one lies within the range by its dates, so it has to be dropped for being inverted.
  EXPECT_EQ(pairs(cut_date_windows(make(inverted), {"2024-01-01", "2024-01-31"})),
            (Windows{{"2024-01-01", "2024-01-10"}, {"2024-01-11", "2024-01-31"}}));
}

}  // namespace
}  // namespace btx
