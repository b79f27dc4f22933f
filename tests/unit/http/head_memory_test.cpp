// The bound on unfinished heads: who is named to close, and that the account follows every change.
#include "http/head_memory.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using btx::http::HeadMemory;

const int holders[5] = {};
const void* holder(int i) { return &holders[i]; }

TEST(HeadMemory, TheLargestHoldersAreClosedUntilTheRestFit) {
  HeadMemory memory(100);
  memory.hold(holder(0), 10);
  memory.hold(holder(1), 50);
  memory.hold(holder(2), 30);
  EXPECT_TRUE(memory.take_largest_over_limit().empty()) << "90 of 100: nothing to close";
  memory.hold(holder(3), 40);  // 130: the 50 goes, 80 remain
  EXPECT_EQ(memory.take_largest_over_limit(), (std::vector<const void*>{holder(1)}));
  EXPECT_EQ(memory.total(), 80u);
  memory.hold(holder(0), 95);  // 95 + 30 + 40: the 95, then nothing more
  EXPECT_EQ(memory.take_largest_over_limit(), (std::vector<const void*>{holder(0)}));
  EXPECT_EQ(memory.total(), 70u);
  memory.hold(holder(4), 200);  // one holder over the bound by itself
  memory.hold(holder(2), 70);   // 310: the 200, still 110, then the 70
  EXPECT_EQ(memory.take_largest_over_limit(), (std::vector<const void*>{holder(4), holder(2)}));
  EXPECT_EQ(memory.total(), 40u);
}

TEST(HeadMemory, ExactlyTheBoundIsAllowed) {
  HeadMemory memory(100);
  memory.hold(holder(0), 60);
  memory.hold(holder(1), 40);
  EXPECT_TRUE(memory.take_largest_over_limit().empty());
  memory.hold(holder(1), 41);
  EXPECT_EQ(memory.take_largest_over_limit(), (std::vector<const void*>{holder(0)}));
}

TEST(HeadMemory, GrowingShrinkingAndReleasingKeepTheTotal) {
  HeadMemory memory(1000);
  memory.hold(holder(0), 10);
  memory.hold(holder(0), 30);
  memory.hold(holder(1), 5);
  EXPECT_EQ(memory.total(), 35u);
  memory.hold(holder(0), 20);
  EXPECT_EQ(memory.total(), 25u);
  memory.release(holder(0));
  memory.release(holder(0));
  memory.release(holder(3));  // never held anything
  EXPECT_EQ(memory.total(), 5u);
  memory.hold(holder(1), 0);
  EXPECT_EQ(memory.total(), 0u);
  memory.set_limit(0);
  EXPECT_TRUE(memory.take_largest_over_limit().empty());
}

}  // namespace
