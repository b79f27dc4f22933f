// gzip compression of a response body with zlib: a stream compressed piece by piece (each piece ended by a
// sync flush, so the client can read everything sent so far), and a short body compressed whole.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace btx::http {

class GzipStream {
 public:
  // `level` is zlib's, 1 (fastest) to 9. Throws std::bad_alloc when zlib cannot set up its state.
  explicit GzipStream(int level);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Appends to `out` the compressed form of `first` then `second`, ended by a sync flush: everything given
  // so far can be decompressed from what has been appended.
  void compress_and_flush(std::string_view first, std::string_view second, std::string& out);
  // Appends to `out` the compressed form of `last` and the end of the gzip stream.
  void compress_and_finish(std::string_view last, std::string& out);

 private:
  void compress(std::string_view input, int flush, std::string& out);
  z_stream stream_{};
};

// The whole gzip form of `body`.
std::string gzip_whole(std::string_view body, int level);

}  // namespace btx::http
