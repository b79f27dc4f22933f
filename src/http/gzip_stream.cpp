#include "http/gzip_stream.h"

#include <algorithm>
#include <new>

namespace btx::http {
namespace {

// zlib's window of 32 KiB, plus 16 for the gzip wrapper instead of zlib's own; its default memory level.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;
// Room added to the output each time zlib fills it.
constexpr std::size_t kOutputStep = 16 * 1024;

}  // namespace

GzipStream::GzipStream(int level) {
  if (deflateInit2(&stream_, level, Z_DEFLATED, kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
}

GzipStream::~GzipStream() { deflateEnd(&stream_); }

void GzipStream::compress_and_flush(std::string_view first, std::string_view second, std::string& out) {
  if (!first.empty()) compress(first, Z_NO_FLUSH, out);
  compress(second, Z_SYNC_FLUSH, out);
}

void GzipStream::compress_and_finish(std::string_view last, std::string& out) {
  compress(last, Z_FINISH, out);
}

// Runs deflate until it has taken all of `input` and, for a flush, written all it owes: it has, once it
// returns with room left in the output.
void GzipStream::compress(std::string_view input, int flush, std::string& out) {
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream_.avail_in = static_cast<uInt>(input.size());
  for (;;) {
    const std::size_t used = out.size();
    const std::size_t room = std::max<std::size_t>(kOutputStep, input.size() / 2);
    out.resize(used + room);
    stream_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    stream_.avail_out = static_cast<uInt>(room);
    const int result = deflate(&stream_, flush);
    out.resize(used + room - stream_.avail_out);
    if (result == Z_STREAM_END || (stream_.avail_out != 0 && stream_.avail_in == 0)) break;
    if (result != Z_OK && result != Z_BUF_ERROR) break;
  }
}

std::string gzip_whole(std::string_view body, int level) {
  GzipStream stream(level);
  std::string out;
  stream.compress_and_finish(body, out);
  return out;
}

}  // namespace btx::http
