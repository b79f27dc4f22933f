#include "table/deflate_stream.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <new>

namespace btx {

class DeflateStream::Compressor {
 public:
  virtual ~Compressor() = default;
  virtual void reset() = 0;
  // Compresses `input` into `output` (kOutputBytes), emitting each buffer as it fills and, for a flush or the
  // end, what is owed by then.
  virtual void compress(std::string_view input, Ending ending, char* output, const Emit& emit) = 0;
};

namespace {

// zlib's level 1 with a raw stream (negative window bits) of its full 32 KiB window.
class ZlibCompressor final : public DeflateStream::Compressor {
 public:
  ZlibCompressor() {
    if (deflateInit2(&stream_, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  }
  ~ZlibCompressor() override { deflateEnd(&stream_); }

  void reset() override { deflateReset(&stream_); }

  // Runs deflate until it has taken all of `input` and, for a flush, written all it owes (it has once it
  // returns with room left in the buffer).
  void compress(std::string_view input, DeflateStream::Ending ending, char* output,
                const DeflateStream::Emit& emit) override {
    const int flush = ending == DeflateStream::Ending::finish  ? Z_FINISH
                      : ending == DeflateStream::Ending::flush ? Z_SYNC_FLUSH
                                                               : Z_NO_FLUSH;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    for (;;) {
      stream_.next_out = reinterpret_cast<Bytef*>(output);
      stream_.avail_out = static_cast<uInt>(DeflateStream::kOutputBytes);
      const int result = deflate(&stream_, flush);
      const std::size_t filled = DeflateStream::kOutputBytes - stream_.avail_out;
      if (filled != 0) emit(std::string_view(output, filled));
      if (result == Z_STREAM_END || (stream_.avail_out != 0 && stream_.avail_in == 0)) break;
      if (result != Z_OK && result != Z_BUF_ERROR) break;
    }
  }

 private:
  z_stream stream_{};
};

// ISA-L's igzip at level 1 with its default working buffer for that level, writing a raw deflate stream.
class IgzipCompressor final : public DeflateStream::Compressor {
 public:
  IgzipCompressor() : level_buffer_(new uint8_t[ISAL_DEF_LVL1_DEFAULT]) {
    isal_deflate_init(&stream_);
    configure();
  }

  void reset() override {
    isal_deflate_reset(&stream_);
    configure();
  }

  // igzip holds back output it has no room for and writes it on the next call. A call that has taken all
  // the input without filling the buffer has written everything a flush owes; the end is written once the
  // stream reaches its end state.
  void compress(std::string_view input, DeflateStream::Ending ending, char* output,
                const DeflateStream::Emit& emit) override {
    stream_.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uint32_t>(input.size());
    stream_.flush = ending == DeflateStream::Ending::none ? NO_FLUSH : SYNC_FLUSH;
    stream_.end_of_stream = ending == DeflateStream::Ending::finish ? 1 : 0;
    for (;;) {
      stream_.next_out = reinterpret_cast<uint8_t*>(output);
      stream_.avail_out = static_cast<uint32_t>(DeflateStream::kOutputBytes);
      const int result = isal_deflate(&stream_);
      const std::size_t filled = DeflateStream::kOutputBytes - stream_.avail_out;
      if (filled != 0) emit(std::string_view(output, filled));
      if (result != COMP_OK) break;
      if (ending == DeflateStream::Ending::finish) {
        if (stream_.internal_state.state == ZSTATE_END) break;
      } else if (stream_.avail_in == 0 && stream_.avail_out != 0) {
        break;
      }
    }
  }

 private:
  void configure() {
    stream_.gzip_flag = IGZIP_DEFLATE;
    stream_.level = 1;
    stream_.level_buf = level_buffer_.get();
    stream_.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  }

  std::unique_ptr<uint8_t[]> level_buffer_;
  isal_zstream stream_;
};

}  // namespace

DeflateStream::DeflateStream(DeflateLibrary library)
    : compressor_(library == DeflateLibrary::igzip
                      ? std::unique_ptr<Compressor>(std::make_unique<IgzipCompressor>())
                      : std::make_unique<ZlibCompressor>()),
      output_(new char[kOutputBytes]) {}

DeflateStream::~DeflateStream() = default;

void DeflateStream::reset() { compressor_->reset(); }

void DeflateStream::compress(std::string_view input, const Emit& emit) {
  if (!input.empty()) run(input, Ending::none, emit);
}

void DeflateStream::flush(const Emit& emit) { run({}, Ending::flush, emit); }

void DeflateStream::finish(const Emit& emit) { run({}, Ending::finish, emit); }

void DeflateStream::run(std::string_view input, Ending ending, const Emit& emit) {
  // The libraries take at most 4 GiB - 1 bytes a call.
  constexpr std::size_t kMostAtOnce = std::size_t{1} << 30;
  while (input.size() > kMostAtOnce) {
    compressor_->compress(input.substr(0, kMostAtOnce), Ending::none, output_.get(), emit);
    input.remove_prefix(kMostAtOnce);
  }
  compressor_->compress(input, ending, output_.get(), emit);
}

unsigned zip_crc32(unsigned crc, std::string_view bytes) {
  return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<std::uint64_t>(bytes.size()));
}

}  // namespace btx
