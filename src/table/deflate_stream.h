// Raw deflate (RFC 1951, no gzip or zlib wrapper) of a stream given piece by piece: the compressed form of a
// ZIP archive's entries (zip_stream.h).
//
// ISA-L's igzip at its fastest level is the default: on worksheet XML it runs several times as fast as zlib's
// level 1 for about the same size. zlib stays selectable (bench/bench_xlsx compares the two side by side).
// A flush ends the compressed bytes on a byte boundary with all input so far in them, so that what the
// client has can be read as far as it goes; the compressor keeps its history across a flush.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace btx {

enum class DeflateLibrary { igzip, zlib };

class DeflateStream {
 public:
  // Where compressed bytes go, a piece at a time (at most kOutputBytes each), in order.
  using Emit = std::function<void(std::string_view)>;

  // Throws std::bad_alloc when the compressor cannot set up its state.
  explicit DeflateStream(DeflateLibrary library = DeflateLibrary::igzip);
  ~DeflateStream();
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;

  // Starts a new deflate stream (a new entry), forgetting the history of the last one.
  void reset();
  // Takes `input` in; the compressor may hold some of it back.
  void compress(std::string_view input, const Emit& emit);
  // Emits everything owed for the input so far, ended on a byte boundary.
  void flush(const Emit& emit);
  // Ends the deflate stream with its final block.
  void finish(const Emit& emit);

  static constexpr std::size_t kOutputBytes = 64 * 1024;

  enum class Ending { none, flush, finish };
  class Compressor;  // one per library

 private:
  void run(std::string_view input, Ending ending, const Emit& emit);

  std::unique_ptr<Compressor> compressor_;
  std::unique_ptr<char[]> output_;
};

// The CRC-32 of ZIP and gzip, continued from `crc` (0 for the first bytes).
unsigned zip_crc32(unsigned crc, std::string_view bytes);

}  // namespace btx
