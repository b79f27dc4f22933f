// The gzip stream at every level: each flush makes everything given so far readable, the end closes the
// stream, and pieces larger than the output buffer (incompressible ones included) come out whole.
#include "http/gzip_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/gunzip.h"

namespace {

using btx::http::GzipStream;
using btx::testing::gunzip;

// Export-like text that compresses well.
std::string rows_of(std::size_t size) {
  std::string text;
  for (int row = 0; text.size() < size; ++row) {
    text += "[" + std::to_string(row) + ",\"Сделка " + std::to_string(row * 7) + "\",null,true,12.50],\n";
  }
  text.resize(size);
  return text;
}

// Bytes that do not compress: their compressed form is larger than the output buffer.
std::string noise_of(std::size_t size) {
  std::mt19937 random(42);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(random());
  return text;
}

TEST(GzipStream, EveryFlushIsReadableAndTheEndClosesTheStream) {
  const std::vector<std::string> pieces = {
      rows_of(1),          "",         rows_of(3000), noise_of(200 * 1024), rows_of(300 * 1024),
      noise_of(70 * 1024), rows_of(17)};
  for (int level = 1; level <= 9; ++level) {
    SCOPED_TRACE(level);
    GzipStream stream(level);
    std::string wire;
    std::string given;
    std::size_t largest_emit = 0;
    const GzipStream::Emit emit = [&](std::string_view piece) {
      EXPECT_FALSE(piece.empty());
      largest_emit = std::max(largest_emit, piece.size());
      wire.append(piece);
    };
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // Half of the flushes carry two pieces, as a send of the held bytes and the new ones does.
      const std::string_view first =
          i % 2 == 0 ? std::string_view(pieces[i]).substr(0, pieces[i].size() / 2) : "";
      const std::string_view second = std::string_view(pieces[i]).substr(first.size());
      stream.compress_and_flush(first, second, emit);
      given += pieces[i];
      bool ended = true;
      EXPECT_TRUE(gunzip(wire, ended) == given) << "after piece " << i;
      EXPECT_FALSE(ended);
    }
    const std::string last = rows_of(100 * 1024) + noise_of(100 * 1024);
    stream.compress_and_finish(last, emit);
    given += last;
    bool ended = false;
    EXPECT_TRUE(gunzip(wire, ended) == given);
    EXPECT_TRUE(ended);
    EXPECT_LE(largest_emit, GzipStream::kOutputBytes);
  }
}

TEST(GzipStream, WholeBodyDecompressesToItself) {
  for (const int level : {1, 6, 9}) {
    for (const std::string& body :
         {std::string(), std::string("[[1]]"), rows_of(2048), noise_of(100 * 1024)}) {
      bool ended = false;
      EXPECT_TRUE(gunzip(btx::http::gzip_whole(body, level), ended) == body) << level << " " << body.size();
      EXPECT_TRUE(ended);
    }
  }
}

}  // namespace
