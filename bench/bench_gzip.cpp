// CPU cost of compressing an export body for a client that accepts gzip: the body of one BI window (the
// service's own JSON encoding of a ~20 MB reply) compressed in the pieces the service sends, each ended by
// a sync flush, with the service's gzip stream at levels 1 and 6 and, beside them, zlib's own level 1
// driven the same way. Prints MB/s of body compressed (best of several runs of this thread's CPU time),
// the compressed size as a share of the body, and each rate against zlib level 1's.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "http/gzip_stream.h"
#include "json/array_elements.h"
#include "sample_reply.h"

namespace {

using btx::bench::seconds;

constexpr int repetitions = 7;
constexpr std::size_t piece_bytes = 64 * 1024;

// zlib level 1 in the same pieces: the deflate the service used before level 1 moved to igzip.
std::size_t zlib_level_1(std::string_view body) {
  z_stream stream{};
  deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  static char output[btx::http::GzipStream::kOutputBytes];
  std::size_t total = 0;
  for (std::size_t at = 0; at < body.size(); at += piece_bytes) {
    const std::string_view piece = body.substr(at, piece_bytes);
    const bool last = at + piece.size() == body.size();
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream.avail_in = static_cast<uInt>(piece.size());
    for (;;) {
      stream.next_out = reinterpret_cast<Bytef*>(output);
      stream.avail_out = sizeof output;
      const int result = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
      total += sizeof output - stream.avail_out;
      if (result == Z_STREAM_END || (stream.avail_out != 0 && stream.avail_in == 0)) break;
    }
  }
  deflateEnd(&stream);
  return total;
}

std::size_t gzip_stream(std::string_view body, int level) {
  btx::http::GzipStream stream(level);
  std::size_t total = 0;
  const auto count = [&total](std::string_view piece) { total += piece.size(); };
  for (std::size_t at = 0; at < body.size(); at += piece_bytes) {
    const std::string_view piece = body.substr(at, piece_bytes);
    if (at + piece.size() == body.size()) {
      stream.compress_and_finish(piece, count);
    } else {
      stream.compress_and_flush({}, piece, count);
    }
  }
  return total;
}

}  // namespace

int main() {
  btx::json::EncodedElements elements;
  if (!btx::json::encode_array_elements(btx::bench::make_reply(18000, 45), elements)) {
    std::puts("encode failed");
    return 1;
  }
  const std::string_view body = elements.bytes;

  struct Candidate {
    const char* name;
    std::size_t (*compress)(std::string_view);
    double best = 1e9;
    std::size_t size = 0;
  };
  Candidate candidates[] = {
      {"zlib level 1", zlib_level_1},
      {"gzip stream level 1", [](std::string_view b) { return gzip_stream(b, 1); }},
      {"gzip stream level 6", [](std::string_view b) { return gzip_stream(b, 6); }},
  };
  // Alternating runs, so that all see the same machine; the best of each counts.
  for (int i = 0; i < repetitions; ++i) {
    for (Candidate& c : candidates) {
      c.best = std::min(c.best, seconds([&] { c.size = c.compress(body); }));
    }
  }
  std::printf("body: %.1f MB in pieces of %zu KiB, each flushed\n", body.size() / 1e6, piece_bytes / 1024);
  const double zlib_rate = body.size() / 1e6 / candidates[0].best;
  for (const Candidate& c : candidates) {
    const double rate = body.size() / 1e6 / c.best;
    std::printf("%-20s %8.1f MB/s  %5.1f %% of the body  %5.2f x zlib level 1's rate\n", c.name, rate,
                100.0 * c.size / body.size(), rate / zlib_rate);
  }
  return 0;
}
