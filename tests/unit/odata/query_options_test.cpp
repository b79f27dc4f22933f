// The system query options of an entity set request.
#include "odata/query_options.h"

#include <gtest/gtest.h>

#include "support/described_column.h"

namespace btx::odata {
namespace {

using test::described_column;

// The column order fixes the indexes the tests expect: ID is 0, TITLE is 1 and AMOUNT is 2. The
// static is built on the first call and lives until the program ends, so the returned reference
// stays valid in every test.
const EntityType& small_deal_type() {
  static const EntityType type = entity_type_of(
      "crm_deal",
      {described_column("ID", ColumnType::integer), described_column("TITLE", ColumnType::text),
       described_column("AMOUNT", ColumnType::number)},
      "ID");
  return type;
}

TEST(ReadQueryOptions, ReadsTheOptionsTheFeedHonours) {
  // The query goes in still encoded: `%20` and `+` both have to come out as a space. `custom=x`
  // has no `$` and is passed over, while an unsupported `$` option such as `$expand` is refused in
  // the next test.
  const QueryOptionsRead read = read_query_options(
      "$select=TITLE,%20ID,TITLE&$filter=ID%20gt%205&$top=10&$skip=3&$orderby=ID+asc&$skiptoken=77"
      "&$count=false&$format=json&custom=x",
      small_deal_type());
  ASSERT_TRUE(read.ok) << read.message;
  // The list decodes to `TITLE, ID,TITLE`. The space before ID is dropped and the second TITLE
  // adds nothing, which leaves index 1 and then 0, in order of first mention. `select_text` still
  // keeps the decoded list with its space and its repeat.
  EXPECT_EQ(read.options.select, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(read.options.select_text, "TITLE, ID,TITLE");
  ASSERT_TRUE(read.options.filter.has_value());
  EXPECT_EQ(read.options.filter_text, "ID gt 5");
  EXPECT_EQ(read.options.top, 10);
  EXPECT_EQ(read.options.skip, 3);
  EXPECT_EQ(read.options.skiptoken, "77");
}

TEST(ReadQueryOptions, RefusesByWhatIsWrong) {
  struct Case {
    const char* query;
    bool ok;
    Failure failure;
    const char* message;
  };
  // `malformed` marks a query that is wrong in itself, `not_implemented` one that is understood
  // but not served: `$count=maybe` is the first, `$count=true` the second. In the accepted rows
  // the failure is only a filler.
  const Case cases[] = {
      {"", true, Failure::malformed, ""},
      {"$select=*", true, Failure::malformed, ""},
      {"$orderby=ID", true, Failure::malformed, ""},
      {"$format=application/json;odata.metadata=minimal", true, Failure::malformed, ""},
      {"$select=NOPE", false, Failure::malformed, "the property NOPE is not in crm_deal"},
      {"$select=ID/x", false, Failure::not_implemented, "the selection ID/x"},
      {"$top=-1", false, Failure::malformed, "$top takes a non-negative integer"},
      {"$top=1x", false, Failure::malformed, "$top takes"},
      {"$skip=", false, Failure::malformed, "$skip takes"},
      {"$top=1&$top=2", false, Failure::malformed, "given twice"},
      {"$filter=ID%zz", false, Failure::malformed, "malformed escape"},
      {"$filter=NOPE%20eq%201", false, Failure::malformed, "$filter: the property NOPE"},
      {"$filter=tolower(TITLE)%20eq%20'a'", false, Failure::not_implemented, "$filter: the function tolower"},
      {"$orderby=ID%20desc", false, Failure::not_implemented, "the order ID desc (only ID asc)"},
      {"$orderby=TITLE", false, Failure::not_implemented, "the order TITLE"},
      {"$count=true", false, Failure::not_implemented, "$count=true"},
      {"$count=maybe", false, Failure::malformed, "$count takes"},
      {"$format=xml", false, Failure::not_implemented, "the format xml"},
      {"$expand=X", false, Failure::not_implemented, "the query option $expand"},
      {"$search=x", false, Failure::not_implemented, "the query option $search"},
      {"$apply=groupby((TITLE))", false, Failure::not_implemented, "the query option $apply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const QueryOptionsRead read = read_query_options(c.query, small_deal_type());
    EXPECT_EQ(read.ok, c.ok) << read.message;
    // An accepted query has no failure to compare, so its last two columns are not looked at.
    if (c.ok) continue;
    EXPECT_EQ(read.failure, c.failure);
    // The expected text is only a part of the message, so a row such as `$top takes` holds
    // whatever wording follows it.
    EXPECT_NE(read.message.find(c.message), std::string::npos) << read.message;
  }
}

}  // namespace
}  // namespace btx::odata
