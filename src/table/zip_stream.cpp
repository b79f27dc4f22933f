/*
 * Frames deflated entries as a ZIP archive and remembers what the directory at its end has to
 * repeat. Bytes given to write are counted and added to the CRC in plain form, go through the
 * compressor, and come back through emit_deflated_, which counts them again in compressed form.
 * All output passes through emit, whose running offset_ gives each entry and the directory their
 * positions. The calls go begin_entry, then write and flush, then end_entry for one entry after
 * another, and finish last, since it reads the totals left in entries_.
 */
#include "table/zip_stream.h"

#include <algorithm>

namespace btx {
namespace {

// Stored low byte first, so 0x04034b50 goes out as 50 4B 03 04: the letters PK, then 3 and 4.
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;

constexpr std::uint16_t kVersion = 20;       // deflate
constexpr std::uint16_t kVersionZip64 = 45;  // ZIP64 fields
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kMethodDeflate = 8;
// Every entry is dated 1980-01-01 00:00, the first date the format has: the same rows give the same bytes.
constexpr std::uint16_t kDosTime = 0;
// Years since 1980 from bit 9, the month from bit 5, the day in the low five bits: 0x0021 here. A
// plain 0 would mean month 0 and day 0, which is no date.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr std::uint16_t kZip64ExtraTag = 0x0001;
constexpr std::uint32_t kMarked32 = 0xFFFFFFFF;  // "see the ZIP64 field"
constexpr std::uint16_t kMarked16 = 0xFFFF;

// Low byte first whatever the byte order of the host: 0x1234 goes out as 34 12.
void put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void put32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

// The callback holds this, so the stream has to stay at the address where it was built. The
// std::min lets a caller only lower the threshold: a higher one would let values that do not fit
// reach the 32-bit fields.
ZipStream::ZipStream(BodyWriter& body, DeflateLibrary library, std::uint64_t zip64_from)
    : body_(body),
      deflate_(library),
      emit_deflated_([this](std::string_view bytes) {
        // Looks the entry up on each call, because a reference kept from one entry to the next
        // would dangle once entries_ grows.
        entries_.back().compressed += bytes.size();
        emit(bytes);
      }),
      zip64_from_(std::min(zip64_from, kZip64From)) {}

// Bytes sent to the body by another way would leave offset_ behind, and each later position in the
// directory would be wrong.
void ZipStream::emit(std::string_view bytes) {
  body_.write(bytes);
  offset_ += bytes.size();
}

void ZipStream::begin_entry(std::string_view name) {
  Entry& entry = entries_.emplace_back();
  entry.name.assign(name);
  // Taken before the header is emitted, because the directory must point at the header's first
  // byte and not at the data.
  entry.offset = offset_;
  std::string header;
  put32(header, kLocalHeaderSignature);
  put16(header, kVersion);
  put16(header, kFlagDataDescriptor);
  put16(header, kMethodDeflate);
  put16(header, kDosTime);
  put16(header, kDosDate);
  put32(header, 0);  // CRC-32 and sizes: in the data descriptor
  put32(header, 0);
  put32(header, 0);
  // The field has 16 bits, so a name may take at most 65535 bytes. The header is 30 bytes and the
  // name: 38 for a name of 8.
  put16(header, static_cast<std::uint16_t>(name.size()));
  put16(header, 0);
  header.append(name);
  emit(header);
  deflate_.reset();
  entry_open_ = true;
}

// Needs an open entry, as the bytes count towards the last one in entries_. The CRC carries on
// from the previous piece, so the way the bytes are split does not change it.
void ZipStream::write(std::string_view bytes) {
  if (bytes.empty()) return;
  Entry& entry = entries_.back();
  entry.crc = zip_crc32(entry.crc, bytes);
  entry.uncompressed += bytes.size();
  deflate_.compress(bytes, emit_deflated_);
}

// Does nothing between entries, so a caller may flush without knowing whether one is open.
void ZipStream::flush() {
  if (entry_open_) deflate_.flush(emit_deflated_);
}

void ZipStream::end_entry() {
  // Must come before the descriptor is built: the compressor's last bytes still pass through
  // emit_deflated_ and add to entry.compressed.
  deflate_.finish(emit_deflated_);
  entry_open_ = false;
  const Entry& entry = entries_.back();
  std::string descriptor;
  put32(descriptor, kDataDescriptorSignature);
  put32(descriptor, entry.crc);
  // The sizes take 8 bytes each once either needs them, as the central directory then has ZIP64 fields.
  if (needs_zip64(entry.compressed) || needs_zip64(entry.uncompressed)) {
    put64(descriptor, entry.compressed);
    put64(descriptor, entry.uncompressed);
  } else {
    put32(descriptor, static_cast<std::uint32_t>(entry.compressed));
    put32(descriptor, static_cast<std::uint32_t>(entry.uncompressed));
  }
  emit(descriptor);
}

// With empty bytes the write does nothing, and end_entry still closes the deflate stream; the CRC
// and the uncompressed size stay 0.
void ZipStream::add_entry(std::string_view name, std::string_view bytes) {
  begin_entry(name);
  write(bytes);
  end_entry();
}

void ZipStream::finish() {
  const std::uint64_t directory_offset = offset_;
  std::string record;
  for (const Entry& entry : entries_) {
    record.clear();
    // Each value is judged by itself, and the extra field holds just those marked in their 32-bit
    // fields, in the fixed order uncompressed, compressed, offset. The descriptor has the two
    // sizes the other way round.
    const bool big_uncompressed = needs_zip64(entry.uncompressed);
    const bool big_compressed = needs_zip64(entry.compressed);
    const bool far_offset = needs_zip64(entry.offset);
    std::string extra;
    if (big_uncompressed) put64(extra, entry.uncompressed);
    if (big_compressed) put64(extra, entry.compressed);
    if (far_offset) put64(extra, entry.offset);
    const std::uint16_t version = extra.empty() ? kVersion : kVersionZip64;
    put32(record, kCentralHeaderSignature);
    put16(record, version);  // made by: MS-DOS attributes, this version
    put16(record, version);
    put16(record, kFlagDataDescriptor);
    put16(record, kMethodDeflate);
    put16(record, kDosTime);
    put16(record, kDosDate);
    put32(record, entry.crc);
    put32(record, big_compressed ? kMarked32 : static_cast<std::uint32_t>(entry.compressed));
    put32(record, big_uncompressed ? kMarked32 : static_cast<std::uint32_t>(entry.uncompressed));
    put16(record, static_cast<std::uint16_t>(entry.name.size()));
    // The 4 are the tag and the length that precede the values. With only a far offset, extra has
    // 8 bytes: 12 is written here and 8 after the tag.
    put16(record, static_cast<std::uint16_t>(extra.empty() ? 0 : extra.size() + 4));
    put16(record, 0);  // comment
    put16(record, 0);  // disk
    put16(record, 0);  // internal attributes
    put32(record, 0);  // external attributes
    put32(record, far_offset ? kMarked32 : static_cast<std::uint32_t>(entry.offset));
    record.append(entry.name);
    if (!extra.empty()) {
      put16(record, kZip64ExtraTag);
      put16(record, static_cast<std::uint16_t>(extra.size()));
      record.append(extra);
    }
    emit(record);
  }
  const std::uint64_t directory_size = offset_ - directory_offset;
  const std::uint64_t count = entries_.size();
  // A count of 65535 is itself the mark, so 65534 is the last one written plainly. An entry's big
  // uncompressed size alone does not bring the ZIP64 end record: it may deflate to little, and the
  // directory then still starts low.
  const bool zip64 = needs_zip64(directory_offset) || needs_zip64(directory_size) || count >= kMarked16;
  record.clear();
  if (zip64) {
    // The ZIP64 record is the first thing put into the emptied buffer, so the present offset is
    // where it will start; the locator below needs that position.
    const std::uint64_t zip64_end_offset = offset_;
    put32(record, kZip64EndSignature);
    // Leaves out the signature and this field, 12 of the record's 56 bytes.
    put64(record, 44);  // the size of the rest of this record
    put16(record, kVersionZip64);
    put16(record, kVersionZip64);
    put32(record, 0);  // this disk
    put32(record, 0);  // the disk of the directory
    put64(record, count);
    put64(record, count);
    put64(record, directory_size);
    put64(record, directory_offset);
    put32(record, kZip64LocatorSignature);
    put32(record, 0);
    put64(record, zip64_end_offset);
    put32(record, 1);  // disks
  }
  put32(record, kEndSignature);
  put16(record, 0);
  put16(record, 0);
  // Once there is a ZIP64 record, the count, size and offset are all marked here, even those that
  // would fit.
  const std::uint16_t count16 = zip64 ? kMarked16 : static_cast<std::uint16_t>(count);
  put16(record, count16);
  put16(record, count16);
  put32(record, zip64 ? kMarked32 : static_cast<std::uint32_t>(directory_size));
  put32(record, zip64 ? kMarked32 : static_cast<std::uint32_t>(directory_offset));
  put16(record, 0);  // comment
  emit(record);
}

}  // namespace btx
