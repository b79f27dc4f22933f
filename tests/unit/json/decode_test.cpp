/*
 * Checks how JSON text is read. A shared table of inputs goes through the tree and through the
 * array encoder, and both must give the expected encoding or the same failure marker. The
 * remaining tests look into the tree itself, above all at repeated names: the name keeps the place
 * where it first appeared and takes the value that came last.
 */
#include "json/decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "json/encode.h"
#include "support/read_both.h"

namespace {

using namespace btx::json::testing;
using btx::json::decode;
using btx::json::encode;
using btx::json::Value;

TEST(JsonRead, NastyInputsReadAlikeByBothReaders) {
  for (const Row& row : nasty_inputs) {
    EXPECT_EQ(through_tree(row.input), row.expected) << "decode: " << row.input;
    EXPECT_EQ(through_array_encoder(row.input), row.expected) << "array encoder: " << row.input;
  }
}

// A reply whose buffer has room for the parser's padding is read in place, others through a copy; both the
// same.
TEST(JsonRead, ReadsOwnedTextsWithOrWithoutSpareCapacity) {
  for (const Row& row : nasty_inputs) {
    std::string roomy;
    // Reserved before the assign, which then fits and leaves at least 200 bytes spare.
    roomy.reserve(row.input.size() + 200);
    roomy.assign(row.input);
    std::string tight(row.input);
    tight.shrink_to_fit();
    for (const std::string* text : {&roomy, &tight}) {
      std::optional<Value> value = decode(*text);
      // A refused input yields the marker that the table holds as its expected result, so one
      // comparison covers both outcomes.
      std::string out = value ? std::string() : std::string(fails);
      if (value) encode(*value, out);
      EXPECT_EQ(out, row.expected) << row.input;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Trees

TEST(JsonRead, TreeKeepsReplyOrderAndFindsMembers) {
  std::optional<Value> value = decode(R"({"b":1,"a":{"x":"y"},"b":2,"c":null})");
  ASSERT_TRUE(value && value->is_object());
  const btx::json::Object& members = value->object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "b");
  EXPECT_EQ(members[0].second.number(), 2);
  EXPECT_EQ(members[1].first, "a");
  EXPECT_EQ(members[2].first, "c");
  ASSERT_NE(value->find("a"), nullptr);
  EXPECT_EQ(value->find("a")->find("x")->text(), "y");
  EXPECT_TRUE(value->find("c")->is_null());
  EXPECT_EQ(value->find("A"), nullptr);
  EXPECT_EQ(value->find("a")->find("x")->find("x"), nullptr);  // not an object
}

// Large objects take another road to merge repeated names; the result is the same rule.
TEST(JsonRead, RepeatedNamesInLargeObjects) {
  std::string reply = "{";
  // Names run from k0 to k39 over 100 members, so k0 to k19 appear three times and the others
  // twice.
  for (int i = 0; i < 100; ++i) reply += "\"k" + std::to_string(i % 40) + "\":" + std::to_string(i) + ",";
  reply += "\"k0\":-1}";
  std::optional<Value> value = decode(reply);
  ASSERT_TRUE(value);
  const btx::json::Object& members = value->object();
  ASSERT_EQ(members.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(members[i].first, "k" + std::to_string(i));
    // k5 is set at 5, 45 and 85, so 80 + 5 remains; k25 is set at 25 and 65, so 40 + 25 remains.
    // k0 would be 80 but for the member added after the loop.
    const int last = i == 0 ? -1 : (i < 20 ? 80 + i : 40 + i);
    EXPECT_EQ(members[i].second.number(), last) << i;
  }
  EXPECT_EQ(through_array_encoder(reply), through_tree(reply));
}

}  // namespace
