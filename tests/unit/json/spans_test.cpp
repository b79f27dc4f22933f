// Members and elements as the bytes the text holds.
#include "json/spans.h"

#include <gtest/gtest.h>

namespace btx::json {
namespace {

// Each first element holds or meets something that could end it too early or too late: an escaped
// quote before brackets, a brace inside a string, a blank after a literal, a bracket right after a
// number.
TEST(Spans, ValuesEndThroughStringsAndNesting) {
  struct Case {
    const char* text;
    const char* first;  // the first element's bytes
  };
  const Case cases[] = {
      {R"(["a\"]}b",1])", R"("a\"]}b")"},
      {R"([{"a":[1,{"b":"}"}]},2])", R"({"a":[1,{"b":"}"}]})"},
      {"[  true ,1]", "true"},
      {"[-12.5e3]", "-12.5e3"},
      {R"([[["[",""],{}] ])", R"([["[",""],{}])"},
  };
  for (const Case& c : cases) {
    const auto elements = element_spans(c.text);
    ASSERT_TRUE(elements.has_value()) << c.text;
    EXPECT_EQ(elements->front(), c.first) << c.text;
  }
}

TEST(Spans, MembersAndElementsKeepTheBytesAsSent) {
  const auto members = member_spans(R"( {"a" : {"x":[1, 2]} , "b":"\u0416" ,"c":null} )");
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].first, "a");
  // The blank inside the array stays, while those around the value are left out.
  EXPECT_EQ((*members)[0].second, R"({"x":[1, 2]})");
  // The escape is not decoded: the span keeps its six characters and the quotes.
  EXPECT_EQ((*members)[1].second, R"("\u0416")");
  EXPECT_EQ((*members)[2].second, "null");
  EXPECT_EQ(member_span(*members, "b"), R"("\u0416")");
  // An absent name gives an empty span, which no JSON value can be.
  EXPECT_EQ(member_span(*members, "z"), "");
  // An empty container is a success with no entries, unlike the refusals below, which give no
  // list.
  EXPECT_EQ(member_spans("{}")->size(), 0u);
  EXPECT_EQ(element_spans(" [ ] ")->size(), 0u);
  const auto elements = element_spans(R"([{"ID":"1"}, {"ID":"2","s":"],"}])");
  ASSERT_TRUE(elements.has_value());
  ASSERT_EQ(elements->size(), 2u);
  EXPECT_EQ((*elements)[1], R"({"ID":"2","s":"],"})");
  for (const char* bad : {"[1,]", "[1 2]", "[", "[]]", "7", "[1],", R"({"a":1})", "", "[,]", R"(["cut)"}) {
    EXPECT_FALSE(element_spans(bad).has_value()) << bad;
  }
  for (const char* bad :
       {R"({"a":1,})", R"({"a" 1})", R"({"a":1} x)", R"({a:1})", "[]", R"({"a":})", R"({"a":"cut)"}) {
    EXPECT_FALSE(member_spans(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace btx::json
