// The head buffer: small and large allocations both hold what is written, and a buffer grows past the mapped
// size, keeps its bytes and gives its memory back.
#include "http/head_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using btx::http::HeadBuffer;
using btx::http::kMappedBufferBytes;
using btx::http::MappedLargeAllocator;

TEST(HeadBuffer, SmallAndLargeAllocationsHoldTheirBytes) {
  MappedLargeAllocator<char> allocator;
  for (std::size_t bytes :
       {std::size_t{1}, kMappedBufferBytes - 1, kMappedBufferBytes, std::size_t{3} << 20}) {
    char* p = allocator.allocate(bytes);
    std::memset(p, 'h', bytes);
    EXPECT_EQ(p[0], 'h');
    EXPECT_EQ(p[bytes - 1], 'h');
    allocator.deallocate(p, bytes);
  }
}

TEST(HeadBuffer, GrowsPastTheMappedSizeAndShrinksBack) {
  HeadBuffer buffer;
  std::string written;
  while (buffer.size() < 3 * kMappedBufferBytes) {
    const std::string piece(1000, static_cast<char>('a' + buffer.size() % 26));
    const auto space = buffer.prepare(piece.size());
    std::memcpy(space.data(), piece.data(), piece.size());
    buffer.commit(piece.size());
    written += piece;
  }
  EXPECT_GE(buffer.capacity(), 3 * kMappedBufferBytes);
  const auto data = buffer.data();
  EXPECT_EQ(std::string(static_cast<const char*>(data.data()), data.size()), written);
  buffer.consume(buffer.size() - 10);
  buffer.shrink_to_fit();
  EXPECT_EQ(buffer.capacity(), 10u);
  EXPECT_EQ(std::string(static_cast<const char*>(buffer.data().data()), 10),
            written.substr(written.size() - 10));
}

}  // namespace
