// `$filter`: what reads, what is refused and how, how a row is judged, and the bounds sent to the portal.
#include "odata/filter.h"

#include <gtest/gtest.h>

#include "odata/filter_bounds.h"
#include "support/described_column.h"

namespace btx::odata {
namespace {

using test::described_column;

// ID, TITLE, AMOUNT, CLOSED, BEGINDATE, DATE_CREATE, DATE_MODIFY, TAGS (a collection).
const EntityType& deal_type() {
  // The column order is a contract: `deal_row` lists its cells by it, and the bounds test names
  // properties by index. ID serves as the key, so no generated property shifts the positions; a
  // new column belongs at the end.
  static const EntityType type = entity_type_of(
      "crm_deal",
      {described_column("ID", ColumnType::integer), described_column("TITLE", ColumnType::text),
       described_column("AMOUNT", ColumnType::number), described_column("CLOSED", ColumnType::boolean),
       described_column("BEGINDATE", ColumnType::date), described_column("DATE_CREATE", ColumnType::datetime),
       described_column("DATE_MODIFY", ColumnType::datetime),
       described_column("TAGS", ColumnType::text, true)},
      "ID");
  return type;
}

// Two kinds of refusal are kept apart: `malformed` for text that is wrong in itself or does not
// fit the property's type, `not_implemented` for constructs the parser recognises but does not
// support, which the message names.
TEST(ParseFilter, RefusesByWhatIsWrong) {
  struct Case {
    const char* text;
    bool ok;
    Failure failure;
    const char* message;  // a part of the message
  };
  // Dates and datetimes do not mix both ways: a date literal is accepted for the datetime
  // DATE_CREATE, while a datetime literal is refused for the date BEGINDATE. 2023-02-29 has the
  // right shape but fails as a day, 2023 being no leap year.
  const Case cases[] = {
      {"ID eq 5", true, Failure::malformed, ""},
      {"5 lt ID", true, Failure::malformed, ""},
      {"TITLE eq 'It''s'", true, Failure::malformed, ""},
      {"not (CLOSED eq true or AMOUNT ge -1.5e3) and TITLE ne null", true, Failure::malformed, ""},
      {"contains(TITLE,'x') and startswith(TITLE, 'a') or endswith(TITLE,'z')", true, Failure::malformed, ""},
      {"BEGINDATE ge 2024-01-01 and DATE_CREATE lt 2024-02-01T00:00:00.5+03:00", true, Failure::malformed,
       ""},
      {"DATE_CREATE ge 2024-01-01", true, Failure::malformed, ""},
      // Malformed.
      {"", false, Failure::malformed, "a property is expected"},
      {"NOPE eq 1", false, Failure::malformed, "the property NOPE is not in crm_deal"},
      {"ID eq", false, Failure::malformed, "a literal is expected"},
      {"ID eq 1 junk", false, Failure::malformed, "unexpected text"},
      {"(ID eq 1", false, Failure::malformed, "a parenthesis is not closed"},
      {"TITLE eq 'open", false, Failure::malformed, "not closed"},
      {"ID eq 'x'", false, Failure::malformed, "does not fit the type Edm.Int64 of ID"},
      {"TITLE gt 5", false, Failure::malformed, "does not fit"},
      {"BEGINDATE eq 2024-01-01T00:00:00Z", false, Failure::malformed, "does not fit"},
      {"BEGINDATE eq 2023-02-29", false, Failure::malformed, "no calendar date"},
      {"DATE_CREATE eq 2024-01-01T25:00:00Z", false, Failure::malformed, "does not read"},
      {"ID ? 1", false, Failure::malformed, "an operator is expected"},
      {"contains(ID,'1')", false, Failure::malformed, "needs a string property"},
      {"contains(TITLE,5)", false, Failure::malformed, "takes a property and a string"},
      // Outside the grammar: named.
      {"tolower(TITLE) eq 'a'", false, Failure::not_implemented, "the function tolower"},
      {"ID add 1 eq 2", false, Failure::not_implemented, "the operator add"},
      {"ID in (1,2)", false, Failure::not_implemented, "the operator in"},
      {"TAGS/any(t: t eq 'a')", false, Failure::not_implemented, "the property path TAGS/..."},
      {"TAGS eq 'a'", false, Failure::not_implemented, "the collection property TAGS"},
      {"ID eq AMOUNT", false, Failure::not_implemented, "two properties"},
      {"1 eq 1", false, Failure::not_implemented, "two literals"},
      {"CLOSED", false, Failure::not_implemented, "not a comparison"},
      {"contains(TITLE,'a') eq true", false, Failure::not_implemented, "the result of contains"},
      {"TITLE eq duration'P1D'", false, Failure::not_implemented, "the literal duration"},
      {"AMOUNT eq 1.5M", false, Failure::malformed, "a literal is expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const FilterParse parse = parse_filter(c.text, deal_type());
    EXPECT_EQ(parse.ok, c.ok) << parse.message;
    // Accepted rows carry `malformed` and an empty message only to fill the struct; neither is
    // compared.
    if (c.ok) continue;
    EXPECT_EQ(parse.failure, c.failure);
    EXPECT_NE(parse.message.find(c.message), std::string::npos) << parse.message;
  }
}

// The parentheses balance and the inner comparison is valid, so the depth of 200 is the only
// ground for refusal. It is reported as malformed, not as an unsupported construct.
TEST(ParseFilter, BoundsTheNesting) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "not (";
  deep += "ID eq 1";
  for (int i = 0; i < 200; ++i) deep += ")";
  const FilterParse parse = parse_filter(deep, deal_type());
  EXPECT_FALSE(parse.ok);
  EXPECT_EQ(parse.failure, Failure::malformed);
}

// One cell for each property of `deal_type`, in its order, since a filter finds its cell by
// property index. DATE_MODIFY is null to exercise the null rules.
std::vector<json::Value> deal_row() {
  return {json::Value(42.0),
          json::Value(std::string("It's a deal")),
          json::Value(1500.5),
          json::Value(true),
          json::Value(std::string("2024-01-15")),
          json::Value(std::string("2024-01-31T23:30:00+03:00")),  // 20:30 UTC
          json::Value(nullptr),
          json::Value(json::Array{json::Value(std::string("a"))})};
}

TEST(Matches, JudgesEachCellInItsType) {
  struct Case {
    const char* text;
    bool matches;
  };
  // Datetimes compare as instants, so the cell written at 23:30+03:00 equals 20:30Z, and a literal
  // one millisecond later is already greater. A literal on the left mirrors the operator: `43 gt
  // ID` means ID below 43. Null follows two-valued logic: an ordering against it is false, `ne`
  // with a value is true, and `not` over a false ordering gives true, where SQL would give
  // unknown.
  const Case cases[] = {
      {"ID eq 42", true},
      {"ID ne 42", false},
      {"ID gt 41 and ID le 42", true},
      {"ID lt 42", false},
      {"43 gt ID", true},
      {"TITLE eq 'It''s a deal'", true},
      {"TITLE lt 'J'", true},
      {"contains(TITLE,'s a')", true},
      {"startswith(TITLE,'It')", true},
      {"endswith(TITLE,'deal')", true},
      {"endswith(TITLE,'It')", false},
      {"AMOUNT ge 1500.5", true},
      {"AMOUNT gt 1.5e3", true},
      {"CLOSED eq true", true},
      {"CLOSED eq false", false},
      {"BEGINDATE eq 2024-01-15", true},
      {"BEGINDATE gt 2024-01-15", false},
      {"DATE_CREATE lt 2024-02-01T00:00:00Z", true},
      {"DATE_CREATE eq 2024-01-31T20:30:00Z", true},
      {"DATE_CREATE eq 2024-01-31T20:30:00.000+00:00", true},
      {"DATE_CREATE gt 2024-01-31T20:30:00.001Z", false},
      {"DATE_CREATE ge 2024-01-31", true},  // a date compares with the written day
      // Nulls.
      {"DATE_MODIFY eq null", true},
      {"DATE_MODIFY ne null", false},
      {"DATE_MODIFY lt 2030-01-01T00:00:00Z", false},
      {"DATE_MODIFY ne 2030-01-01T00:00:00Z", true},
      {"TITLE eq null", false},
      {"TITLE ne null", true},
      {"not (DATE_MODIFY gt 2030-01-01T00:00:00Z)", true},
      // A cell of another kind than the literal.
      {"TITLE eq 'x' or ID eq 42", true},
      {"(ID eq 1 or ID eq 2) and TITLE ne null", false},
  };
  const std::vector<json::Value> row = deal_row();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const FilterParse parse = parse_filter(c.text, deal_type());
    ASSERT_TRUE(parse.ok) << parse.message;
    EXPECT_EQ(matches(parse.root, row), c.matches);
  }
}

TEST(Matches, ReadsANumberTheTypedCellsLeftAsText) {
  std::vector<json::Value> row = deal_row();
  // Index 2 is AMOUNT. Text `1.50` equals the literal 1.5 only if the cell is read as a number;
  // compared as strings the two would differ.
  row[2] = json::Value(std::string("1.50"));
  const FilterParse parse = parse_filter("AMOUNT eq 1.5", deal_type());
  ASSERT_TRUE(parse.ok);
  EXPECT_TRUE(matches(parse.root, row));
}

// Bounds may be wider than the filter but must not be narrower, since a row the portal leaves out
// cannot be recovered by `matches`, while a surplus row can still be rejected by it.
TEST(PortalBounds, SendsWhatEveryRowMustSatisfy) {
  struct Case {
    const char* text;
    const char* since_id;  // "" when absent
    const char* created_from;
    const char* created_to;
    const char* modified_from;
    const char* modified_to;
  };
  // A lower date is inclusive and an upper one exclusive, both in whole seconds. So `ge` with .250
  // drops the fraction, `lt` 10:00:00.5 rounds up to 10:00:01, and `le` 23:59:59 on 31 January
  // moves one second on to 1 February. Plain dates step by a day: `eq` 2024-02-28 spans up to
  // 02-29, 2024 being a leap year. `since_id` is exclusive, so `ge 100` sends 99 and `eq 1` sends
  // 0; `ge 0` would need -1 and sends nothing.
  const Case cases[] = {
      {"DATE_CREATE ge 2024-01-01T00:00:00Z and DATE_CREATE lt 2024-02-01T00:00:00Z", "",
       "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z", "", ""},
      {"DATE_CREATE ge 2024-01-01T00:00:00.250+03:00 and DATE_CREATE le 2024-01-31T23:59:59Z", "",
       "2024-01-01T00:00:00+03:00", "2024-02-01T00:00:00Z", "", ""},
      {"DATE_CREATE lt 2024-02-01T10:00:00.5Z", "", "", "2024-02-01T10:00:01Z", "", ""},
      {"DATE_CREATE gt 2024-01-01T10:00Z", "", "2024-01-01T10:00:00Z", "", "", ""},
      {"DATE_CREATE ge 2024-01-01 and DATE_CREATE le 2024-12-31", "", "2024-01-01", "2025-01-01", "", ""},
      {"DATE_CREATE eq 2024-02-28", "", "2024-02-28", "2024-02-29", "", ""},
      {"DATE_MODIFY ge 2024-03-01T00:00:00Z and ID gt 100", "100", "", "", "2024-03-01T00:00:00Z", ""},
      {"ID ge 100", "99", "", "", "", ""},
      {"ID eq 1", "0", "", "", "", ""},
      {"ID ge 0", "", "", "", "", ""},
      {"ID gt -5", "", "", "", "", ""},
      {"ID gt 1.5", "", "", "", "", ""},
      {"ID lt 100", "", "", "", "", ""},
      {"ID gt 5 and ID gt 10", "5", "", "", "", ""},  // the first bound met
      // Conditions that do not bind every row narrow nothing.
      {"DATE_CREATE ge 2024-01-01T00:00:00Z or ID eq 1", "", "", "", "", ""},
      {"not (DATE_CREATE lt 2024-01-01T00:00:00Z)", "", "", "", "", ""},
      {"DATE_CREATE ne 2024-01-01T00:00:00Z", "", "", "", "", ""},
      {"TITLE eq 'x' and (ID gt 5 and DATE_CREATE lt 2024-01-01)", "5", "", "2024-01-01", "", ""},
      {"BEGINDATE ge 2024-01-01", "", "", "", "", ""},
  };
  // These are property indexes in `deal_type`: ID, DATE_CREATE and DATE_MODIFY. BEGINDATE, at 4,
  // is not named here, which is why a condition on it gives no bound.
  BoundProperties properties;
  properties.key = 0;
  properties.created = 5;
  properties.modified = 6;
  // An absent date becomes an empty string, so one comparison checks both the value and its
  // absence.
  auto text_of = [](const std::optional<RangeDate>& date) { return date ? date->text : std::string(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const FilterParse parse = parse_filter(c.text, deal_type());
    ASSERT_TRUE(parse.ok) << parse.message;
    const IncrementalKeys keys = portal_bounds(parse.root, properties);
    // Absent and zero must stay distinct: `ID eq 1` gives "0", while `ID ge 0` gives "".
    EXPECT_EQ(keys.since_id ? std::to_string(*keys.since_id) : "", c.since_id);
    EXPECT_EQ(text_of(keys.created_from), c.created_from);
    EXPECT_EQ(text_of(keys.created_to), c.created_to);
    EXPECT_EQ(text_of(keys.modified_from), c.modified_from);
    EXPECT_EQ(text_of(keys.modified_to), c.modified_to);
    // `used` holds one entry for each bound set, not for each condition. `DATE_CREATE eq
    // 2024-02-28` is one condition with two entries, and `ID gt 5 and ID gt 10` has one, because
    // the second condition sets nothing.
    std::size_t given = (keys.since_id ? 1 : 0) + (keys.created_from ? 1 : 0) + (keys.created_to ? 1 : 0) +
                        (keys.modified_from ? 1 : 0) + (keys.modified_to ? 1 : 0);
    EXPECT_EQ(keys.used.size(), given);
  }
}

}  // namespace
}  // namespace btx::odata
