// The `batch` request and the reading of its reply.
#include "portal/batch_call.h"

#include <gtest/gtest.h>

namespace btx {
namespace {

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
  const auto some = read_batch_reply(R"({"result":{"result":{"0":{"items":[]}},)"
                                     R"("result_error":{"2":{"error_description":"D","error":"E"}}}})",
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

}  // namespace
}  // namespace btx
