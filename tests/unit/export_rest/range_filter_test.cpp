// The incremental keys on a paged REST export: the raised identifier range and the date filter text.
#include "export_rest/range_filter.h"

#include <gtest/gtest.h>

namespace btx {
namespace {

TEST(RaiseIdRange, SinceIdRaisesTheLowerEndOnly) {
  struct Case {
    const char* id_range;
    std::int64_t since_id;
    const char* expected;
  };
  const Case cases[] = {
      // Without diapazon: since_id up to the default upper end.
      {"", 100, "100:100000000"},
      {"", 0, "0:100000000"},
      // With diapazon: its bounds hold, the lower one raised when since_id is larger.
      {"100:200", 150, "150:200"},
      {"100:200", 50, "100:200"},
      {"100:200", 100, "100:200"},
      {"0100:200", 99, "0100:200"},
      {"0100:200", 101, "101:200"},
      {"-5:200", 0, "0:200"},
      {"99999999999999999999:5", 7, "99999999999999999999:5"},
      {"300:200", 100, "300:200"},
      // A lower end that is not a decimal integer gives way; what follows the first colon stays.
      {"abc:def", 5, "5:def"},
      {":500", 5, "5:500"},
      {"1:2:3", 10, "10:2:3"},
      {"+50:60", 10, "10:60"},
      {":", 3, "3:"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raise_id_range(c.id_range, c.since_id), c.expected) << c.id_range << " / " << c.since_id;
  }
}

std::optional<RangeDate> date(const char* text) { return parse_range_date(text); }

TEST(DateRangeFilter, HalfOpenOnTheFieldWithOffsetsEncoded) {
  EXPECT_EQ(date_range_filter("CHANGED_DATE", date("2024-01-01T00:00:00+03:00"), date("2024-02-01")),
            "&filter[>%3DCHANGED_DATE]=2024-01-01T00:00:00%2B03:00&filter[<CHANGED_DATE]=2024-02-01");
  EXPECT_EQ(date_range_filter("updatedTime", date("2024-01-01T10:00:00Z"), std::nullopt),
            "&filter[>%3DupdatedTime]=2024-01-01T10:00:00Z");
  EXPECT_EQ(date_range_filter("DATE_CREATE", std::nullopt, date("2024-01-01T00:00:00-05:00")),
            "&filter[<DATE_CREATE]=2024-01-01T00:00:00-05:00");
  EXPECT_EQ(date_range_filter("DATE_CREATE", std::nullopt, std::nullopt), "");
}

}  // namespace
}  // namespace btx
