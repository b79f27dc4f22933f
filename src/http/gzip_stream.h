// gzip compression of a response body: a stream compressed piece by piece (each piece ended by a sync
// flush, so the client can read everything sent so far), and a short body compressed whole.
//
// Level 1, the default, is ISA-L's igzip at its fastest level: on export bodies it compresses four times
// as fast as zlib's level 1 and a little smaller, which keeps a gzip export's CPU close to an identity
// one's. Levels 2 to 9 are zlib's, for operators who trade CPU for fewer bytes on the wire.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace btx::http {

class GzipStream {
 public:
  // `level` 1 (fastest) to 9. Throws std::bad_alloc when the compressor cannot set up its state.
  explicit GzipStream(int level);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Where compressed bytes go, a piece at a time (at most kOutputBytes each), in order.
  using Emit = std::function<void(std::string_view)>;

  // Compresses `first` then `second`, ended by a sync flush: everything given so far can be decompressed
  // from what has been emitted.
  void compress_and_flush(std::string_view first, std::string_view second, const Emit& emit);
  // Compresses `first`, then each of `rest` in order, ended by a sync flush.
  void compress_and_flush(std::string_view first, std::span<const std::string_view> rest, const Emit& emit);
  // Compresses `last` and ends the gzip stream.
  void compress_and_finish(std::string_view last, const Emit& emit);

  // Compressed bytes are gathered in a buffer of this size: a large piece of body is sent as it is
  // compressed, never held compressed whole.
  static constexpr std::size_t kOutputBytes = 64 * 1024;

  // How a piece of input ends: taken in (the compressor may hold some of it back), flushed, or the end.
  enum class Ending { none, sync_flush, finish };
  class Compressor;  // one per library

 private:
  std::unique_ptr<Compressor> compressor_;
  std::unique_ptr<char[]> output_;
};

// The whole gzip form of `body` (a short answer).
std::string gzip_whole(std::string_view body, int level);

}  // namespace btx::http
