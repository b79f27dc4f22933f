/*
 * Checks that abandoning a request throws the reason unchanged with an empty table.
 */
#include "base/abandon.h"

#include <gtest/gtest.h>

namespace {

TEST(AbandonRequest, ThrowsWithTheReasonAndNoTable) {
  try {
    btx::abandon_request("member result is not an array");
    // Without this line a call that returned normally would let the test pass.
    FAIL() << "abandon_request returned";
  } catch (const btx::RequestAbandoned& abandoned) {
    EXPECT_EQ(abandoned.reason, "member result is not an array");
    EXPECT_EQ(abandoned.table, "");
  }
}

}  // namespace
