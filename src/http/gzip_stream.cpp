#include "http/gzip_stream.h"

#include <new>

namespace btx::http {
namespace {

// zlib's window of 32 KiB, plus 16 for the gzip wrapper instead of zlib's own; its default memory level.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;

}  // namespace

GzipStream::GzipStream(int level) : output_(new char[kOutputBytes]) {
  if (deflateInit2(&stream_, level, Z_DEFLATED, kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
}

GzipStream::~GzipStream() { deflateEnd(&stream_); }

void GzipStream::compress_and_flush(std::string_view first, std::string_view second, const Emit& emit) {
  if (!first.empty()) compress(first, Z_NO_FLUSH, emit);
  compress(second, Z_SYNC_FLUSH, emit);
}

void GzipStream::compress_and_finish(std::string_view last, const Emit& emit) {
  compress(last, Z_FINISH, emit);
}

// Runs deflate until it has taken all of `input` and, for a flush, written all it owes (it has once it
// returns with room left in the buffer); each full buffer is emitted as it fills.
void GzipStream::compress(std::string_view input, int flush, const Emit& emit) {
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream_.avail_in = static_cast<uInt>(input.size());
  for (;;) {
    stream_.next_out = reinterpret_cast<Bytef*>(output_.get());
    stream_.avail_out = static_cast<uInt>(kOutputBytes);
    const int result = deflate(&stream_, flush);
    const std::size_t produced = kOutputBytes - stream_.avail_out;
    if (produced != 0) emit(std::string_view(output_.get(), produced));
    if (result == Z_STREAM_END || (stream_.avail_out != 0 && stream_.avail_in == 0)) break;
    if (result != Z_OK && result != Z_BUF_ERROR) break;
  }
}

std::string gzip_whole(std::string_view body, int level) {
  GzipStream stream(level);
  std::string out;
  stream.compress_and_finish(body, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace btx::http
