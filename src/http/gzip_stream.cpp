#include "http/gzip_stream.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <new>

namespace btx::http {

class GzipStream::Compressor {
 public:
  virtual ~Compressor() = default;
  // Compresses `input` into `output` (kOutputBytes, of which `filled` bytes are already written and not yet
  // emitted), emitting each buffer as it fills and, for a flush or the end, what is owed by then. Unless
  // `hold`, what a step of the compressor wrote is emitted at once; with `hold` (input that a later call goes
  // on with) only full buffers are, so that input given in pieces is emitted in the buffers the same input
  // given whole would fill. zlib then emits the same bytes; igzip may match differently where an input ends,
  // so its bytes may differ while they decompress the same.
  virtual void compress(std::string_view input, Ending ending, char* output, std::size_t& filled, bool hold,
                        const Emit& emit) = 0;
};

namespace {

// zlib for levels 2 to 9: its window of 32 KiB, plus 16 for the gzip wrapper instead of zlib's own, and
// its default memory level.
class ZlibCompressor final : public GzipStream::Compressor {
 public:
  explicit ZlibCompressor(int level) {
    if (deflateInit2(&stream_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
  }
  ~ZlibCompressor() override { deflateEnd(&stream_); }

  // Runs deflate until it has taken all of `input` and, for a flush, written all it owes (it has once it
  // returns with room left in the buffer).
  void compress(std::string_view input, GzipStream::Ending ending, char* output, std::size_t& filled,
                bool hold, const GzipStream::Emit& emit) override {
    const int flush = ending == GzipStream::Ending::finish       ? Z_FINISH
                      : ending == GzipStream::Ending::sync_flush ? Z_SYNC_FLUSH
                                                                 : Z_NO_FLUSH;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    for (;;) {
      stream_.next_out = reinterpret_cast<Bytef*>(output + filled);
      stream_.avail_out = static_cast<uInt>(GzipStream::kOutputBytes - filled);
      const int result = deflate(&stream_, flush);
      filled = GzipStream::kOutputBytes - stream_.avail_out;
      const bool room_left = stream_.avail_out != 0;
      if (filled != 0 && (!room_left || !hold)) {
        emit(std::string_view(output, filled));
        filled = 0;
      }
      if (result == Z_STREAM_END || (room_left && stream_.avail_in == 0)) break;
      if (result != Z_OK && result != Z_BUF_ERROR) break;
    }
  }

 private:
  z_stream stream_{};
};

// ISA-L's igzip at level 1 with its default working buffer for that level.
class IgzipCompressor final : public GzipStream::Compressor {
 public:
  IgzipCompressor() : level_buffer_(new uint8_t[ISAL_DEF_LVL1_DEFAULT]) {
    isal_deflate_init(&stream_);
    stream_.gzip_flag = IGZIP_GZIP;
    stream_.level = 1;
    stream_.level_buf = level_buffer_.get();
    stream_.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  }

  // igzip holds back output it has no room for and writes it on the next call. A call that has taken all
  // the input without filling the buffer has written everything a flush owes; the end is written once the
  // stream reaches its end state (header, blocks, trailer).
  void compress(std::string_view input, GzipStream::Ending ending, char* output, std::size_t& filled,
                bool hold, const GzipStream::Emit& emit) override {
    stream_.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uint32_t>(input.size());
    stream_.flush = ending == GzipStream::Ending::none ? NO_FLUSH : SYNC_FLUSH;
    stream_.end_of_stream = ending == GzipStream::Ending::finish ? 1 : 0;
    for (;;) {
      stream_.next_out = reinterpret_cast<uint8_t*>(output + filled);
      stream_.avail_out = static_cast<uint32_t>(GzipStream::kOutputBytes - filled);
      const int result = isal_deflate(&stream_);
      filled = GzipStream::kOutputBytes - stream_.avail_out;
      if (filled != 0 && (stream_.avail_out == 0 || !hold)) {
        emit(std::string_view(output, filled));
        filled = 0;
      }
      if (result != COMP_OK) break;
      if (ending == GzipStream::Ending::finish) {
        if (stream_.internal_state.state == ZSTATE_END) break;
      } else if (stream_.avail_in == 0 && stream_.avail_out != 0) {
        break;
      }
    }
  }

 private:
  std::unique_ptr<uint8_t[]> level_buffer_;
  isal_zstream stream_;
};

}  // namespace

GzipStream::GzipStream(int level)
    : compressor_(level <= 1 ? std::unique_ptr<Compressor>(std::make_unique<IgzipCompressor>())
                             : std::make_unique<ZlibCompressor>(level)),
      output_(new char[kOutputBytes]) {}

GzipStream::~GzipStream() = default;

void GzipStream::compress_and_flush(std::string_view first, std::string_view second, const Emit& emit) {
  compress_and_flush(first, std::span<const std::string_view>(&second, 1), emit);
}

void GzipStream::compress_and_flush(std::string_view first, std::span<const std::string_view> rest,
                                    const Emit& emit) {
  // `first` taken on its own, emitted as it is compressed; `rest` as if it were one piece.
  std::size_t filled = 0;
  if (!first.empty()) compressor_->compress(first, Ending::none, output_.get(), filled, false, emit);
  for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
    if (!rest[i].empty()) compressor_->compress(rest[i], Ending::none, output_.get(), filled, true, emit);
  }
  compressor_->compress(rest.empty() ? std::string_view() : rest.back(), Ending::sync_flush, output_.get(),
                        filled, false, emit);
}

void GzipStream::compress_and_finish(std::string_view last, const Emit& emit) {
  std::size_t filled = 0;
  compressor_->compress(last, Ending::finish, output_.get(), filled, false, emit);
}

std::string gzip_whole(std::string_view body, int level) {
  GzipStream stream(level);
  std::string out;
  stream.compress_and_finish(body, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace btx::http
