// A list call's query, written out from its value: the forms the portal has always received, byte for byte.
#include "portal/list_query.h"

#include <gtest/gtest.h>

namespace btx {
namespace {

// One query value and the exact text expected for it; what names the case in a failure message.
struct QueryCase {
  const char* what;
  ListQuery query;
  const char* text;
};

// The ordered form writes start, order, bounds, filter and select in that sequence. A filter
// brings its own leading & while a select does not, so the writer has to supply that one. The
// with_start case sets an order field and the bounds 1 and 2, yet neither appears in its text; the
// filter_first case has no start either.
TEST(ListQuery, EachFormIsWrittenAsThePortalReadsIt) {
  const QueryCase cases[] = {
      {"a page: ascending, bounded by the identifier",
       {.form = ListForm::ordered,
        .order_field = "id",
        .direction = SortDirection::ascending,
        .bounds = IdBounds{"5", "9"},
        .filter = "&entityTypeId=7",
        .select = "select[]=id"},
       "?start=-1&order[id]=ASC&filter[>id]=5&filter[<id]=9&entityTypeId=7&select[]=id"},
      {"the top of a table: descending, a page's bounds",
       {.form = ListForm::ordered,
        .order_field = "ID",
        .direction = SortDirection::descending,
        .bounds = IdBounds{"0", "100000000"},
        .filter = {},
        .select = {}},
       "?start=-1&order[ID]=DESC&filter[>ID]=0&filter[<ID]=100000000"},
      {"a probe: descending, no bounds, the filter last",
       {.form = ListForm::ordered,
        .order_field = "ID",
        .direction = SortDirection::descending,
        .bounds = std::nullopt,
        .filter = "&entityTypeId=2",
        .select = {}},
       "?start=-1&order[ID]=DESC&entityTypeId=2"},
      {"with start: the & stands without a select",
       {.form = ListForm::with_start,
        .order_field = "ID",
        .direction = SortDirection::descending,
        .bounds = IdBounds{"1", "2"},
        .filter = "&entityTypeId=2",
        .select = {}},
       "?start=-1&entityTypeId=2&"},
      {"filter first, no filter: no &",
       {.form = ListForm::filter_first,
        .order_field = {},
        .direction = SortDirection::ascending,
        .bounds = std::nullopt,
        .filter = {},
        .select = "select[]=A"},
       "?select[]=A"},
  };
  // Whole texts are compared, so a moved parameter or a stray & fails the case.
  for (const QueryCase& c : cases) EXPECT_EQ(list_query_text(c.query), c.text) << c.what;
}

// Sorting goes in separate SORT and ORDER parameters here, not in order[ID]. Without an identifier
// the query has no bound; with 36000 it asks for identifiers strictly below that, so call 36000
// itself is not asked for again.
TEST(ListQuery, TelephonyStatisticsAskForTheNewestCallsFirst) {
  EXPECT_EQ(newest_calls_query(std::nullopt), "?start=-1&SORT=ID&ORDER=DESC");
  EXPECT_EQ(newest_calls_query("36000"), "?start=-1&SORT=ID&ORDER=DESC&FILTER[<ID]=36000");
}

}  // namespace
}  // namespace btx
