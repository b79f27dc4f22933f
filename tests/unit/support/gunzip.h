// Decompression of a gzip stream as far as it goes, with zlib, for the tests of what the service sends.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace btx::testing {

// Everything `data` decompresses to; `ended` tells whether the stream's end (with its checked trailer) was
// there.
inline std::string gunzip(const std::string& data, bool& ended) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int result = Z_OK;
  do {
    char buffer[16384];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_SYNC_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  } while (result == Z_OK && (stream.avail_in != 0 || stream.avail_out == 0));
  ended = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return out;
}

}  // namespace btx::testing
