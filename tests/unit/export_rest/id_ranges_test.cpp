// The cutting of identifier ranges.
#include "export_rest/id_ranges.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace btx {
namespace {

// The limit is 2^62 - 1 on either side of zero, so the difference of two accepted identifiers
// still fits in 64 bits.
TEST(Ranges, IdentifiersAreWholeNumbersFarFromTheEnds) {
  EXPECT_EQ(whole_identifier("12"), 12);
  EXPECT_EQ(whole_identifier("-5"), -5);
  EXPECT_EQ(whole_identifier("4611686018427387903"), 4611686018427387903);
  for (const char* bad :
       {"", " 1", "1 ", "1e3", "1.0", "+1", "x", "4611686018427387904", "-4611686018427387904"}) {
    EXPECT_FALSE(whole_identifier(bad).has_value()) << bad;
  }
}

TEST(Ranges, SplitCoversEveryIdentifierOnce) {
  for (const auto& [range, parts] : std::vector<std::pair<IdRange, std::int64_t>>{
           {{0, 101}, 4}, {{0, 100000000}, 2000}, {{-5, 6}, 3}, {{10, 12}, 5}, {{7, 100}, 1}}) {
    const std::vector<IdRange> pieces = split_range(range, parts);
    ASSERT_FALSE(pieces.empty());
    // Fewer pieces may come back: {10, 12} holds only 11, whatever the parts asked for.
    EXPECT_LE(static_cast<std::int64_t>(pieces.size()), parts);
    EXPECT_EQ(pieces.front().after, range.after);
    EXPECT_EQ(pieces.back().before, range.before);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_GE(pieces[i].before - pieces[i].after, 2) << "each holds an identifier";
      if (i > 0) {
        // Both ends are exclusive, so neighbours overlap by one: after {0, 26}, holding 1 to 25,
        // the next piece has after = 25 and begins with 26.
        EXPECT_EQ(pieces[i].after, pieces[i - 1].before - 1) << "no identifier in two, none lost";
      }
    }
  }
  EXPECT_TRUE(split_range({5, 6}, 3).empty());
}

TEST(Ranges, PartsFollowTheDensitySeen) {
  // 50 records seen over 100 identifiers make a density of one half; 5000 / 45 is 111.1, rounded
  // up.
  EXPECT_EQ(parts_for({0, 10001}, 50, 100, 45, 2000), 112);  // 5000 expected records, 45 a range
  EXPECT_EQ(parts_for({0, 101}, 50, 5000, 45, 2000), 1);     // sparse: one range
  // Over two million ranges would be needed; the last argument caps them.
  EXPECT_EQ(parts_for({0, 100000001}, 50, 50, 45, 2000), 2000);
  // No identifier inside still gives one part, not zero.
  EXPECT_EQ(parts_for({0, 1}, 50, 50, 45, 2000), 1);
}

}  // namespace
}  // namespace btx
