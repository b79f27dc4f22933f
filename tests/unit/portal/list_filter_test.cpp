// A list filter in a query string: the "=" of ">=" and the value percent-encoded, so that a query parser that
// cuts each piece at its first "=" (the portal's) reads the name and value meant.
#include "portal/list_filter.h"

#include <gtest/gtest.h>

namespace btx {
namespace {

TEST(ListFilter, OperatorAndValueSurviveTheFirstEqualsCut) {
  EXPECT_EQ(filter_at_least("CHANGED_DATE", "2024-01-01T00:00:00+03:00"),
            "&filter[>%3DCHANGED_DATE]=2024-01-01T00:00:00%2B03:00");
  EXPECT_EQ(filter_below("CHANGED_DATE", "2024-02-01"), "&filter[<CHANGED_DATE]=2024-02-01");
  EXPECT_EQ(filter_below("createdTime", "2024-02-01T00:00:00-05:00"),
            "&filter[<createdTime]=2024-02-01T00:00:00-05:00");
  // Cut at its first "=", each piece keeps its whole name.
  const std::string piece = filter_at_least("DATE_CREATE", "2024-01-01").substr(1);
  EXPECT_EQ(piece.substr(0, piece.find('=')), "filter[>%3DDATE_CREATE]");
}

TEST(QueryValueText, EncodesAllButUnreservedAndColon) {
  EXPECT_EQ(query_value_text("2024-01-01T00:00:00+03:00"), "2024-01-01T00:00:00%2B03:00");
  EXPECT_EQ(query_value_text("a b&c=d%e/f?\xd0\xb0~._"), "a%20b%26c%3Dd%25e%2Ff%3F%D0%B0~._");
  EXPECT_EQ(query_value_text(""), "");
}

}  // namespace
}  // namespace btx
