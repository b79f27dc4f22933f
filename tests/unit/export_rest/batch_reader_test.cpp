// The pieces of batch reading: JSON spans, the batch body and reply, range cutting.
#include "export_rest/batch_reader.h"

#include <gtest/gtest.h>

namespace btx {
namespace {

TEST(JsonSpans, ValueEndsAreFoundThroughStringsAndNesting) {
  struct Case {
    const char* text;
    std::size_t end;
  };
  const Case cases[] = {
      {R"("a\"]}b",1)", 8},
      {R"({"a":[1,{"b":"}"}]},2)", 19},
      {"  true ,", 6},
      {"-12.5e3]", 7},
      {R"([["[",""],{}] x)", 13},
      {R"({"a":"cut)", std::string_view::npos},
      {"[1,2", std::string_view::npos},
      {"", std::string_view::npos},
      {",", std::string_view::npos},
  };
  for (const Case& c : cases) EXPECT_EQ(json_value_end(c.text, 0), c.end) << c.text;
}

TEST(JsonSpans, MembersAndElementsKeepTheBytesAsSent) {
  const auto members = json_members(R"( {"a" : {"x":[1, 2]} , "b":"\u0416" ,"c":null} )");
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].first, "a");
  EXPECT_EQ((*members)[0].second, R"({"x":[1, 2]})");
  EXPECT_EQ((*members)[1].second, R"("\u0416")");
  EXPECT_EQ((*members)[2].second, "null");
  EXPECT_EQ(json_members("{}")->size(), 0u);
  const auto elements = json_elements(R"([{"ID":"1"}, {"ID":"2","s":"],"}])");
  ASSERT_TRUE(elements.has_value());
  ASSERT_EQ(elements->size(), 2u);
  EXPECT_EQ((*elements)[1], R"({"ID":"2","s":"],"})");
  for (const char* bad : {"[1,]", "[1 2]", "[", "[]]", "7", "[1],", R"({"a":1})"}) {
    EXPECT_FALSE(json_elements(bad).has_value()) << bad;
  }
  for (const char* bad : {R"({"a":1,})", R"({"a" 1})", R"({"a":1} x)", R"({a:1})", "[]", R"({"a":})"}) {
    EXPECT_FALSE(json_members(bad).has_value()) << bad;
  }
}

TEST(BatchBody, NamesCommandsByIndexAndEncodesEveryReservedByte) {
  EXPECT_EQ(percent_encode("user.get?start=-1&filter[>ID]=5 Ж"),
            "user.get%3Fstart%3D-1%26filter%5B%3EID%5D%3D5%20%D0%96");
  EXPECT_EQ(batch_form_body({"a.list?x=1", "b"}), "halt=0&cmd%5B0%5D=a.list%3Fx%3D1&cmd%5B1%5D=b");
  EXPECT_EQ(batch_form_body({}), "halt=0");
}

TEST(BatchReply, ReadsBothFormsOfTheCommandMaps) {
  // Every command answered: `result` is an array, `result_error` the empty map `[]`.
  const auto all = read_batch_reply(
      R"({"result":{"result":[[{"ID":"1"}],[]],"result_error":[],"result_total":[],"result_next":[],)"
      R"("result_time":[]},"time":{"operating_reset_at":1}})",
      2);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ((*all)[0].kind, CommandOutcome::Kind::result);
  EXPECT_EQ((*all)[0].result, R"([{"ID":"1"}])");
  EXPECT_EQ((*all)[1].result, "[]");

  // One failed: both maps are objects keyed by name; a command in neither is missing.
  const auto some = read_batch_reply(
      R"({"result":{"result":{"0":{"items":[]}},"result_error":{"2":{"error_description":"D","error":"E"}}}})",
      3);
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ((*some)[0].kind, CommandOutcome::Kind::result);
  EXPECT_EQ((*some)[0].result, R"({"items":[]})");
  EXPECT_EQ((*some)[1].kind, CommandOutcome::Kind::missing);
  EXPECT_EQ((*some)[2].kind, CommandOutcome::Kind::error);
  // Written again with `error` first, so the relay's error rule sees it.
  EXPECT_EQ((*some)[2].error_body, R"({"error":"E","error_description":"D"})");

  for (const char* bad : {"error", R"({"error":"QUERY_LIMIT_EXCEEDED"})", R"({"result":[1]})",
                          R"({"result":{"result":7,"result_error":[]}})", R"({"result":{"result":[)"}) {
    EXPECT_FALSE(read_batch_reply(bad, 1).has_value()) << bad;
  }
}

TEST(Ranges, SplitCoversEveryIdentifierOnce) {
  for (const auto& [range, parts] : std::vector<std::pair<IdRange, std::int64_t>>{
           {{0, 101}, 4}, {{0, 100000000}, 2000}, {{-5, 6}, 3}, {{10, 12}, 5}, {{7, 100}, 1}}) {
    const std::vector<IdRange> pieces = split_range(range, parts);
    ASSERT_FALSE(pieces.empty());
    EXPECT_LE(static_cast<std::int64_t>(pieces.size()), parts);
    EXPECT_EQ(pieces.front().after, range.after);
    EXPECT_EQ(pieces.back().before, range.before);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_GE(pieces[i].before - pieces[i].after, 2) << "each holds an identifier";
      if (i > 0) {
        EXPECT_EQ(pieces[i].after, pieces[i - 1].before - 1) << "no identifier in two, none lost";
      }
    }
  }
  EXPECT_TRUE(split_range({5, 6}, 3).empty());
}

TEST(Ranges, PartsFollowTheDensitySeen) {
  EXPECT_EQ(parts_for({0, 10001}, 50, 100, 45, 2000), 112);  // 5000 expected records, 45 a range
  EXPECT_EQ(parts_for({0, 101}, 50, 5000, 45, 2000), 1);     // sparse: one range
  EXPECT_EQ(parts_for({0, 100000001}, 50, 50, 45, 2000), 2000);
  EXPECT_EQ(parts_for({0, 1}, 50, 50, 45, 2000), 1);
}

}  // namespace
}  // namespace btx
