// The row store: any byte range of its rows is handed over whole across block edges, the blocks grow from
// the first size by doubling up to the block size, and a release keeps them for the next rows.
#include "json/row_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using btx::json::RowBlocks;

std::string range_of(const RowBlocks& rows, std::size_t from, std::size_t to) {
  std::string out;
  rows.visit_rows(from, to, [&](std::string_view piece) {
    if (from < to) {
      EXPECT_FALSE(piece.empty()) << from << ".." << to;
    }
    out.append(piece);
  });
  return out;
}

TEST(RowBlocks, EveryRangeComesBackWholeAcrossBlockEdges) {
  RowBlocks rows(4, 16);
  std::string all;
  for (const std::string_view element :
       {"[1]", "[22,\"x\"]", "[333]", "[\"a long element of many bytes\"]"}) {
    rows.append_elements(all.empty() ? "" : ",", element, 1, element.size());
    all += all.empty() ? "" : ",";
    all += element;
  }
  ASSERT_EQ(rows.size(), all.size());
  EXPECT_EQ(rows.elements(), 4u);
  EXPECT_EQ(rows.first_element_size(), 3u);
  for (std::size_t from = 0; from <= all.size(); ++from)
    for (std::size_t to = from; to <= all.size(); ++to)
      ASSERT_EQ(range_of(rows, from, to), all.substr(from, to - from)) << from << ".." << to;
}

TEST(RowBlocks, BlocksDoubleUpToTheBlockSizeAndAreKeptAfterARelease) {
  RowBlocks rows(4, 16);
  rows.append_elements("", std::string(60, 'x'), 1, 60);
  // 4, 8, 16, 16, 16: a string's capacity is at least what was reserved.
  const std::size_t held = rows.held_bytes();
  EXPECT_GE(held, 60u);
  EXPECT_LT(held, 60u + 2 * 16);
  rows.release();
  EXPECT_EQ(rows.size(), 0u);
  EXPECT_EQ(rows.elements(), 0u);
  EXPECT_EQ(range_of(rows, 0, 10), "");
  rows.append_elements("", std::string(60, 'y'), 1, 60);
  EXPECT_EQ(rows.held_bytes(), held);
  EXPECT_EQ(range_of(rows, 0, 60), std::string(60, 'y'));
}

TEST(RowBlocks, WritesInTheLastBlockCountOnlyWhereItHasRoom) {
  RowBlocks rows(64, 64);
  EXPECT_EQ(rows.last_block_with_room(1), nullptr);  // no block in use yet
  rows.append_elements("", "[1]", 1, 3);
  std::string* block = rows.last_block_with_room(8);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(rows.last_block_with_room(block->capacity()), nullptr);
  block->append(",[2]");
  rows.count_written_in_place(4, 1);
  EXPECT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows.elements(), 2u);
  EXPECT_EQ(range_of(rows, 0, rows.size()), "[1],[2]");
}

}  // namespace
