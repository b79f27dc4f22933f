// A batch's reservation: the most commands room is found for, whatever the room and the batch size.
#include "export_rest/batch_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

namespace {

TEST(BatchMemory, FindsTheMostCommandsRoomIsFoundFor) {
  for (std::size_t commands : {0, 1, 2, 3, 7, 10, 49, 50}) {
    for (std::size_t room : {0, 1, 2, 5, 9, 10, 25, 49, 50, 51, 100}) {
      std::size_t granted = 0;  // what the reservation holds, as a part would after each raise
      std::size_t calls = 0;
      const std::size_t count = btx::most_commands_with_room(commands, [&](std::size_t asked) {
        ++calls;
        EXPECT_LE(asked, commands);
        EXPECT_GT(asked, granted) << "asks again for what it holds";
        if (asked > room) return false;
        granted = asked;
        return true;
      });
      EXPECT_EQ(count, std::min(commands, room)) << commands << " commands, room for " << room;
      EXPECT_EQ(granted, count);
      EXPECT_LE(calls, 2 * 8u) << "a search, not a count";
    }
  }
}

TEST(BatchMemory, ReservesAtLeastTwiceWhatTheCommandsBring) {
  btx::MemoryPart part;  // no account: every raise is granted
  EXPECT_EQ(btx::reserve_for_commands(part, 50, 64 * 1024), 50u);
  EXPECT_GT(part.held(), 50 * 64 * 1024 * btx::kReplyBytesPerByte);
}

}  // namespace
