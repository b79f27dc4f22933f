/*
 * Tests how deep a reply may nest and what reading the deepest one costs in stack. Replies are
 * built by nested() around kMaxDepth and passed to the tree decoder, the array encoder and the
 * visit. The limit itself is checked first; then one thread with a small stack runs all the
 * readers on a reply just under it, and the results are compared after the thread has ended.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <optional>
#include <string>

#include "json/reply_visit.h"
#include "support/read_both.h"

namespace {

using namespace btx::json::testing;
using btx::json::decode;
using btx::json::encode;
using btx::json::encode_array_elements;
using btx::json::EncodedElements;
using btx::json::Value;

// ---------------------------------------------------------------------------------------------------------
// Depth

std::string nested(int depth, bool objects) {
  // Even levels are arrays and, with objects set, odd levels are objects, so depth 2 gives
  // [{"k":1}]. No white space is written, which lets the tests expect the encoded text to equal
  // the input.
  std::string text;
  for (int i = 0; i < depth; ++i) text += objects && i % 2 ? "{\"k\":" : "[";
  text += "1";
  for (int i = depth; i-- > 0;) text += objects && i % 2 ? "}" : "]";
  return text;
}

// The bound is tested on both sides, kMaxDepth and one more. The depth of 200000 checks that a
// reply far beyond it is refused as well, and does not exhaust the stack.
TEST(JsonWalk, NestingLimit) {
  for (bool objects : {false, true}) {
    const std::string deepest = nested(btx::json::kMaxDepth, objects);
    EXPECT_EQ(through_tree(deepest), deepest);
    EXPECT_EQ(through_tree(nested(btx::json::kMaxDepth + 1, objects)), fails);
    EXPECT_EQ(through_tree(nested(200000, objects)), fails);
    // The array encoder's elements sit one level down.
    EncodedElements elements;
    EXPECT_TRUE(encode_array_elements(nested(btx::json::kMaxDepth, objects), elements));
    EXPECT_FALSE(encode_array_elements(nested(btx::json::kMaxDepth + 1, objects), elements));
  }
}

// Request threads run with 256 KiB stacks; the deepest reply must decode, copy, encode, be visited (whole or
// in pieces) and be destroyed well inside half that.
TEST(JsonWalk, DeepestRepliesFitSmallThreadStacks) {
  // Everything the thread reads or writes goes through this one struct. The depth is kMaxDepth - 1
  // because the array encoder is given the reply inside one more pair of brackets.
  struct Work {
    std::string reply;
    std::string encoded;
    bool array_encoded = false;
    std::string visited_whole;
    std::string visited_in_pieces;  // every container over 2 bytes taken apart
  } work{nested(btx::json::kMaxDepth - 1, true), {}, false, {}, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 128 * 1024);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    auto* w = static_cast<Work*>(argument);
    std::optional<Value> value = decode(w->reply);
    if (value) {
      const Value copy = *value;  // copied and destroyed without recursion too
      Value assigned;
      assigned = copy;
      // The decoded original is destroyed before encoding, so the output shows that the copies do
      // not depend on it.
      value.reset();
      encode(assigned, w->encoded);
    }
    EncodedElements elements;
    w->array_encoded = encode_array_elements("[" + w->reply + "]", elements);
    btx::json::visit_reply(w->reply,
                           [&](btx::json::ReplyValue& root) { root.append_cell(w->visited_whole); });
    btx::json::detail::visit_reply_in_pieces(
        w->reply, 2, [&](btx::json::ReplyValue& root) { root.append_cell(w->visited_in_pieces); });
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, &work), 0);
  // The thread writes into work, which lives in this function's frame, so it must have ended
  // before the results are read or the function returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(work.encoded, work.reply);
  EXPECT_TRUE(work.array_encoded);
  EXPECT_EQ(work.visited_whole, work.reply);
  EXPECT_EQ(work.visited_in_pieces, work.reply);
}

}  // namespace
