/*
 * Compares two ways of reading a JSON reply: the callback visit, and a decode into a tree that
 * serves as the reference. Each reply is turned into strings by both, once as a cell encoding and
 * once as a plain description, and the strings have to match; a refusal becomes the shared fails
 * marker, so refusals are compared too. Most tests repeat this for each entry of piece_limits, so
 * that one reply is read whole and also taken apart at several sizes. The other tests cover what
 * the tree cannot show: member order with repeated names, repeated searches, decoding inside a
 * callback, and the rule that a container is encoded once.
 */
#include "json/reply_visit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/number.h"
#include "support/read_both.h"

namespace {

using namespace btx::json::testing;
using btx::json::decode;
using btx::json::encode;
using btx::json::ReplyValue;
using btx::json::Type;
using btx::json::Value;
using btx::json::visit_reply;

// Limits on what simdjson reads whole: the service's own, and small ones that take every reply apart.
constexpr std::size_t piece_limits[] = {0, 1, 3, 8, 20, 64};

// A limit of 0 selects the public entry point with its own limit; any other value goes straight to
// the reader in pieces. The result is false when the reply is refused, and the callers below turn
// that into the fails marker.
bool visit_with_limit(std::string_view reply, std::size_t limit, const btx::json::ValueVisit& visit) {
  return limit == 0 ? visit_reply(reply, visit)
                    : btx::json::detail::visit_reply_in_pieces(reply, limit, visit);
}

// The whole reply as the visit's cell encoding of its root.
std::string through_visit(std::string_view reply, std::size_t limit = 0) {
  // Filled by the callback while the visit runs, so it is returned only after the visit has
  // reported success.
  std::string out;
  if (!visit_with_limit(reply, limit, [&](ReplyValue& root) { root.append_cell(out); })) {
    return std::string(fails);
  }
  return out;
}

// A plain description of a value that shows what each read gives: texts and numbers as read (numbers by
// their bits), objects by their kept members in order. Written for the visit and for the tree alike.
void describe_number(double x, std::string& out) {
  // The bits are compared because equal doubles can still differ: 0 gives "n0" while -0 gives
  // "n9223372036854775808", the sign bit alone. Going through std::to_string(double) would also
  // round to six decimals and hide small differences.
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  out += "n" + std::to_string(bits);
}

// Recursive, and paired with the overload for Value below: both must write the same marks for the
// same value, so a change to the format in one has to be made in the other. Otherwise the
// comparisons fail with no fault in either reader.
void describe(ReplyValue& value, std::string& out) {
  switch (value.type()) {
    case Type::null:
      out += "null";
      break;
    case Type::boolean:
      out += value.boolean() ? "T" : "F";
      break;
    case Type::number:
      describe_number(value.number(), out);
      break;
    case Type::text:
      // The byte length comes first so that a text holding ";" or "]" cannot pass for structure:
      // "ab" is written as s2:ab.
      out += "s" + std::to_string(value.text().size()) + ":" + std::string(value.text());
      break;
    case Type::array:
      out += "[";
      // Every element is closed by ";", which keeps neighbours apart: [1,2] gives two numbers each
      // ended by ";", and [[]] gives "[[];]".
      value.for_each_element([&](ReplyValue& element) {
        describe(element, out);
        out += ";";
      });
      out += "]";
      break;
    case Type::object:
      out += "{";
      // The kept members are used here, not all members, because the tree holds only one value for
      // a repeated name. Names carry their length for the same reason as texts.
      value.for_each_kept_member([&](std::string_view name, ReplyValue& member) {
        out += std::to_string(name.size()) + ":" + std::string(name) + "=";
        describe(member, out);
        out += ";";
      });
      out += "}";
      break;
  }
}

// The tree's side of the comparison, writing the same format as the overload above. An object is
// the last case and has no test of its own, so a value of another kind added to Value would end up
// there.
void describe(const Value& value, std::string& out) {
  if (value.is_null()) {
    out += "null";
  } else if (value.is_bool()) {
    out += std::get<bool>(value.data) ? "T" : "F";
  } else if (value.is_number()) {
    describe_number(value.number(), out);
  } else if (value.is_text()) {
    out += "s" + std::to_string(value.text().size()) + ":" + value.text();
  } else if (value.is_array()) {
    out += "[";
    for (const Value& element : value.array()) {
      describe(element, out);
      out += ";";
    }
    out += "]";
  } else {
    out += "{";
    // Members are written in the order the tree stores them, so a match also proves that the visit
    // hands over its kept members in that order.
    for (const auto& [name, member] : value.object()) {
      out += std::to_string(name.size()) + ":" + name + "=";
      describe(member, out);
      out += ";";
    }
    out += "}";
  }
}

// Unlike through_visit, this opens every container and reads each scalar through its own accessor,
// so the two helpers exercise different paths of the visit.
std::string described_by_visit(std::string_view reply, std::size_t limit = 0) {
  std::string out;
  if (!visit_with_limit(reply, limit, [&](ReplyValue& root) { describe(root, out); }))
    return std::string(fails);
  return out;
}

// Returns the same marker as described_by_visit when the reply is refused, so that two refusals
// compare equal and a single one does not.
std::string described_by_tree(std::string_view reply) {
  std::optional<Value> value = decode(reply);
  if (!value) return std::string(fails);
  std::string out;
  describe(*value, out);
  return out;
}

// The visit refuses what decode refuses, and reads everything else as the tree holds it.
TEST(JsonReplyVisit, ReadsRepliesAsTheTreeHoldsThem) {
  for (std::size_t limit : piece_limits) {
    for (const Row& row : nasty_inputs) {
      // Each input is tried both as the root and as an element. The string has to outlive the
      // inner loop, which holds a view into it.
      const std::string in_array = "[" + std::string(row.input) + "]";
      for (const std::string_view reply : {row.input, std::string_view(in_array)}) {
        EXPECT_EQ(through_visit(reply, limit), through_tree(reply)) << reply << " limit " << limit;
        EXPECT_EQ(described_by_visit(reply, limit), described_by_tree(reply)) << reply << " limit " << limit;
      }
      // A fixed expectation for the bare input catches a mistake that the visit and the tree
      // share, which the comparisons above would let through. The bracketed form has no expected
      // text of its own.
      EXPECT_EQ(through_visit(row.input, limit), row.expected) << row.input << " limit " << limit;
    }
  }
  const std::string_view replies[] = {
      R"({"b":1,"a":{"x":"y"},"b":2,"c":null})",
      R"({"result":[{"ID":"1","T":"a\"\\\/\b\f\n\r\t\u0000\u00e9\uD83D\uDE00"}],"next":50})",
      R"({"\u0041":1,"A":2,"\u0041":[3,{"k":"\u2028<&>"}]})",
      R"([0.84342001596306979660,-0.20956209314470413480E246,1e-400,-0,4.9e-324,123456789012345678])",
      "  [ true , false , null ]  ",
      R"("text")",
      "12.5e1",
      "false",
      "null",
      "[1]]",
      "{\"a\":1e400}",
      "[1 2]",
      "[1,]",
      "[,1]",
      "[1,,2]",
      R"({"a" 1})",
      R"({"a":1,})",
      R"({"a":1 "b":2})",
      R"({1:2})",
      R"({"a":[1,{"b":[2,3]}],"c":"[{\"]}"})",
      "[[1},2]",
      "[{\"a\":1]]",
      "[1]x",
      "[\"a\xff\" , \"\\uDC00\" ,\t\"ok\"]",
      R"({"\uD800x":1,"\uDC00":{"\ud83d\ude00\uDBFF":[2]}})",  // lone surrogates in names: repaired
      "[0.84342001596306979660 ,-1e-400,\n1e400]",
      "[true,false,null,nul,truex]",
      "[\"abc]",
      "[[[]]]",
      "[\xff]",
      "[1]]",
  };
  for (std::size_t limit : piece_limits) {
    // The list mixes sound and malformed replies without marking which is which. For a malformed
    // one the tree side yields fails, so the visit must refuse it at this limit as well.
    for (std::string_view reply : replies) {
      EXPECT_EQ(through_visit(reply, limit), through_tree(reply)) << reply << " limit " << limit;
      EXPECT_EQ(described_by_visit(reply, limit), described_by_tree(reply)) << reply << " limit " << limit;
    }
  }
}

// With "b" given twice, for_each_member reports both in reply order, while visit_member("b") hands
// over the last one, whose value is 2. The text of "x" is then added, which makes last_b "2 y".
TEST(JsonReplyVisit, MembersInReplyOrderOrAsKept) {
  for (std::size_t limit : piece_limits) {
    const std::string reply = R"({"b":1,"a":{"x":"y"},"b":2,"c":null})";
    std::string all;
    std::string last_b;
    bool found_a_again = true;
    // Starts as true so that the false expected below can only come from the search for a name the
    // object does not have.
    bool found_z = true;
    ASSERT_TRUE(visit_with_limit(reply, limit, [&](ReplyValue& root) {
      root.for_each_member([&](std::string_view name, ReplyValue&) { all += std::string(name) + ","; });
      root.visit_member("b", [&](ReplyValue& b) { b.append_cell(last_b); });
      // Searched again after its member was visited: the object is rewound.
      found_a_again = root.visit_member("a", [&](ReplyValue& a) {
        a.visit_member("x", [&](ReplyValue& x) { last_b += std::string(" ") + std::string(x.text()); });
      });
      found_z = root.visit_member("z", [](ReplyValue&) {});
    }));
    EXPECT_EQ(all, "b,a,b,c,") << limit;
    EXPECT_EQ(last_b, "2 y") << limit;
    EXPECT_TRUE(found_a_again) << limit;
    EXPECT_FALSE(found_z) << limit;

    std::size_t count = 0;
    // Only direct elements count: 1, [2,3] and {"a":4} make 3, whatever the inner containers hold.
    ASSERT_TRUE(visit_with_limit(R"({"result":[1,[2,3],{"a":4}]})", limit, [&](ReplyValue& root) {
      root.visit_member("result", [&](ReplyValue& result) { count = result.count_elements(); });
    }));
    EXPECT_EQ(count, 3u) << limit;
  }
}

// The depth bound holds whether a reply is read whole or in pieces.
TEST(JsonReplyVisit, NestingLimitInPieces) {
  // With objects set, the odd levels are objects and the even ones arrays: depth 3 around 1 gives
  // [{"k":[1]}]. The closing loop runs the same indices backwards, so each bracket matches the one
  // that opened its level.
  auto nested = [](int depth, bool objects, const std::string& bulk) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += objects && i % 2 ? "{\"k\":" : "[";
    text += bulk;
    for (int i = depth; i-- > 0;) text += objects && i % 2 ? "}" : "]";
    return text;
  };
  for (std::size_t limit : piece_limits) {
    for (bool objects : {false, true}) {
      // The array is 19 bytes long, which is over the limit of 8 and under the limit of 20, so the
      // innermost container falls on either side of the limits tried.
      for (const std::string bulk : {"1", "[1,2,3,4,5,6,7,8,9]"}) {
        // The bulk array is itself a level, so one wrapper fewer is built and the total stays
        // exactly kMaxDepth, or one more than that for the reply to be refused.
        const int extra = bulk == "1" ? 0 : 1;
        const std::string deepest = nested(btx::json::kMaxDepth - extra, objects, bulk);
        EXPECT_EQ(through_visit(deepest, limit), through_tree(deepest)) << limit;
        // The comparison above would also pass if both readers refused the reply; this line
        // demands that the deepest allowed one is read.
        EXPECT_NE(through_visit(deepest, limit), fails) << limit;
        const std::string deeper = nested(btx::json::kMaxDepth + 1 - extra, objects, bulk);
        EXPECT_EQ(through_visit(deeper, limit), fails) << limit;
      }
    }
  }
}

// A reply that does not decode is never visited, not even the part before its fault.
TEST(JsonReplyVisit, NothingOfAReplyThatDoesNotDecodeIsVisited) {
  // In the first three replies "result" is sound and the fault comes later: trailing text, a bad
  // escape, a number too large for a double. A reader that called back as it parsed would set
  // visited before reaching it. The last reply is empty and holds no value at all.
  for (std::size_t limit : piece_limits) {
    for (std::string_view reply : {R"({"result":[1,2,3]} x)", R"({"result":[1,2,3],"x":"\uZZZZ"})",
                                   R"({"result":[1,2,3],"x":1e400})", ""}) {
      bool visited = false;
      EXPECT_FALSE(visit_with_limit(reply, limit, [&](ReplyValue&) { visited = true; })) << reply;
      EXPECT_FALSE(visited) << reply;
    }
  }
}

// A tree decoded while a reply is visited (a writer reading back a cell it was given) leaves the visit as
// it was: every record is still visited, in order, in whole replies and in pieces.
TEST(JsonReplyVisit, DecodingInsideAVisitLeavesItWhole) {
  std::string reply = R"({"result":[)";
  for (int i = 1; i <= 60; ++i) {
    reply += std::string(i > 1 ? "," : "") + R"({"ID":")" + std::to_string(i) + R"(","T":"t"})";
  }
  reply += "]}";
  for (std::size_t limit : piece_limits) {
    std::vector<std::string> ids;
    const bool read = visit_with_limit(reply, limit, [&](ReplyValue& root) {
      root.visit_member("result", [&](ReplyValue& result) {
        result.for_each_element([&](ReplyValue& record) {
          record.visit_member("ID", [&](ReplyValue& id) {
            // The ID is copied into ids first, so the nested decode and the check after it work on
            // the test's own string and not on the reply being visited.
            ids.emplace_back(id.text());
            const std::optional<Value> cell = decode("\"" + ids.back() + "\"");
            // Inside a lambda a failed ASSERT leaves only that lambda. The visit goes on to the
            // next record, and the checks after it still run.
            ASSERT_TRUE(cell.has_value());
            EXPECT_EQ(cell->text(), ids.back());
          });
        });
      });
    });
    EXPECT_TRUE(read) << limit;
    // Checked with ASSERT because back() on an empty vector is undefined.
    ASSERT_EQ(ids.size(), 60u) << limit;
    EXPECT_EQ(ids.back(), "60");
  }
}

// A container is cell-encoded once; a second encoding, or opening it after, is a fault of the caller.
TEST(JsonReplyVisit, ContainersAreEncodedOnce) {
  std::string out;
  // The logic_error has to travel out through visit_reply from inside the callback, and must not
  // be turned into a false return, which stands for a reply that does not decode.
  EXPECT_THROW(visit_reply(R"({"a":{"b":[1]}})",
                           [&](ReplyValue& root) {
                             root.visit_member("a", [&](ReplyValue& a) { a.append_cell(out); });
                             root.visit_member("a", [&](ReplyValue& a) { a.append_cell(out); });
                           }),
               std::logic_error);
  EXPECT_THROW(visit_reply(R"({"a":{"b":[1]}})",
                           [&](ReplyValue& root) {
                             root.visit_member("a", [&](ReplyValue& a) { a.append_cell(out); });
                             root.visit_member("a", [&](ReplyValue& a) {
                               a.visit_member("b", [&](ReplyValue& b) { b.append_cell(out); });
                             });
                           }),
               std::logic_error);
  // Scalars read as often as asked.
  std::string texts;
  // The same text is encoded, read and encoded again. The encoded forms hold a backslash and an n,
  // the plain one a real line break.
  EXPECT_TRUE(visit_reply(R"(["x\n"])", [&](ReplyValue& root) {
    root.for_each_element([&](ReplyValue& x) {
      x.append_cell(texts);
      texts += x.text();
      x.append_cell(texts);
    });
  }));
  EXPECT_EQ(texts, "\"x\\n\"x\n\"x\\n\"");
}

// Objects searched again and again, with long escaped names and texts: the second pass never asks the
// parser to unescape more than the first did (ASan watches the parser's string buffer).
TEST(JsonReplyVisit, RepeatedSearchesOfLargeEscapedObjects) {
  std::string name(200000, 'n');
  // Each escape is six bytes long and replaces six, so one n stays between escapes and the length
  // holds until the end. The last step, at 199997, finds only three bytes to replace and grows the
  // name to 200003. Unescaped, the name is 57143 bytes long: 28572 times A and 28571 times n.
  for (std::size_t i = 0; i < name.size(); i += 7) name.replace(i, 6, "\\u0041");
  std::string reply = "{";
  for (int i = 0; i < 8; ++i)
    reply += "\"" + name + std::to_string(i) + "\":{\"" + name + "\":\"" + name + "\"},";
  reply += R"("result":{"x":1},"result":[{"k":1}]})";
  std::string cells;
  std::size_t names = 0;
  ASSERT_TRUE(visit_reply(reply, [&](ReplyValue& root) {
    for (int round = 0; round < 4; ++round) {
      // Each round sees the eight long names and one "result", since the repeated name is kept
      // once: 9 names, 36 after four rounds.
      root.for_each_kept_member([&](std::string_view, ReplyValue&) { ++names; });
      root.visit_member("result", [](ReplyValue&) {});
    }
    // Encoding comes after all the searches, because a container may be encoded once and not
    // opened afterwards. This pass takes every member, so both "result" values are written.
    root.for_each_member([&](std::string_view, ReplyValue& value) { value.append_cell(cells); });
  }));
  EXPECT_EQ(names, 4u * 9);
  std::string expected;
  const std::optional<Value> tree = decode(reply);
  ASSERT_TRUE(tree);
  // The tree's text ends with the kept [{"k":1}]. The check below cuts that off and puts both
  // "result" values in its place.
  for (const auto& member : tree->object()) encode(member.second, expected);
  // The tree keeps the last "result" only; the visit encoded both.
  EXPECT_EQ(cells,
            expected.substr(0, expected.size() - std::string(R"([{"k":1}])").size()) + R"({"x":1}[{"k":1}])");
}

// Random replies of nasty pieces: the visit and the tree agree on every one.
TEST(JsonReplyVisit, AgreesWithTheTreeOnRandomReplies) {
  const std::string_view pieces[] = {
      "0",
      "-0",
      "1.50",
      "1e21",
      "0.0000001",
      "0.84342001596306979660",
      "null",
      "true",
      "false",
      "\"\"",
      R"("a\"b\\c")",
      R"("<&>")",
      R"("\u00e9\u0416")",
      R"("\uD83D\uDE00")",
      R"("\uD800x")",
      "\"\xff\xfe\"",
      "\"\xe2\x80\xa8\"",
      R"({"b":1,"a":2,"b":3})",
      "[]",
      "{}",
      R"({"\u0061":1,"a":2})",
      R"([[],{"k":{"k":[1]}}])",
  };
  // The seed is fixed and the C++ standard defines the sequence of mt19937, so a failing reply
  // turns up again on every run. Plain remainders are used for the same effect, as the results of
  // the standard distributions differ between libraries.
  std::mt19937 random(3);
  for (int round = 0; round < 400; ++round) {
    std::string reply = "{";
    // From 0 to 5 members, so the empty object is among the replies.
    const int members = static_cast<int>(random() % 6);
    for (int m = 0; m < members; ++m) {
      if (m) reply += ",";
      // Only the names k0 to k3 exist, so repeated names are common, and certain with five
      // members.
      reply += "\"k" + std::to_string(random() % 4) + "\":";
      // About one value in three is an array of 0 to 3 pieces, which puts the pieces one level
      // deeper.
      if (random() % 3 == 0) {
        reply += "[";
        const int elements = static_cast<int>(random() % 4);
        for (int e = 0; e < elements; ++e) {
          if (e) reply += ",";
          reply += pieces[random() % std::size(pieces)];
        }
        reply += "]";
      } else {
        reply += pieces[random() % std::size(pieces)];
      }
    }
    reply += "}";
    for (std::size_t limit : piece_limits) {
      EXPECT_EQ(through_visit(reply, limit), through_tree(reply)) << reply << " limit " << limit;
      EXPECT_EQ(described_by_visit(reply, limit), described_by_tree(reply)) << reply << " limit " << limit;
    }
  }
}

}  // namespace
