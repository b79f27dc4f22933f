// A ZIP archive written front to back onto a response body, never seeking back: the form of an .xlsx
// workbook that leaves the service while its rows are still being read.
//
// Each entry is a local header that leaves the CRC-32 and the sizes open (general purpose flag bit 3), the
// entry's deflated bytes, and then a data descriptor with its signature that gives them; the central
// directory and its end record close the archive. ZIP64 fields appear only where a value does not fit in
// 32 bits (an entry past 4 GiB, or an archive that has passed 4 GiB): spreadsheet programs refuse a ZIP64
// end record where none is needed. Memory is one compressor and a few bytes per entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/body_writer.h"
#include "table/deflate_stream.h"

namespace btx {

// Values from here up are written in ZIP64 fields (0xFFFFFFFF itself marks a ZIP64 field).
inline constexpr std::uint64_t kZip64From = 0xFFFFFFFF;

class ZipStream {
 public:
  // `zip64_from` is kZip64From but where a test makes it small.
  explicit ZipStream(BodyWriter& body, DeflateLibrary library = DeflateLibrary::igzip,
                     std::uint64_t zip64_from = kZip64From);

  // Starts an entry named `name` (ASCII): its local header is written at once.
  void begin_entry(std::string_view name);
  // The entry's next bytes, deflated as they come; some may be held back by the compressor.
  void write(std::string_view bytes);
  // Sends everything written to the entry so far (a deflate flush); the entry goes on.
  void flush();
  // Ends the entry: the rest of its deflated bytes, then its data descriptor.
  void end_entry();
  // An entry whose bytes are at hand whole.
  void add_entry(std::string_view name, std::string_view bytes);
  // Writes the central directory and the end records. No entry may be open.
  void finish();

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t offset = 0;  // of its local header
  };

  void emit(std::string_view bytes);
  bool needs_zip64(std::uint64_t value) const { return value >= zip64_from_; }

  BodyWriter& body_;
  DeflateStream deflate_;
  DeflateStream::Emit emit_deflated_;
  std::uint64_t zip64_from_;
  std::uint64_t offset_ = 0;
  bool entry_open_ = false;
  std::vector<Entry> entries_;
};

}  // namespace btx
