// A reply array decoded and re-encoded while its bytes arrive: the BI windows' rows, encoded as the reply
// comes in rather than once it has all come, and held encoded, not as the reply's text.
//
// `ArrayStream` takes the reply's bytes in order and encodes them a run of elements at a time with the array
// encoder it is given (array_elements.h for JSON cells, table/csv_records.h for records), each run read in
// place as an array of its own: the first run from the reply's first byte to a cut, with "]" in place of the
// cut's comma; each later one from "[" in place of the comma before it to "]" in place of the comma after
// it; the last one to the reply's end. Each run is checked and encoded exactly as the encoder reads the
// whole reply, so the reply is accepted exactly when the encoder would accept it whole, and each element
// comes out byte for byte the same.
//
// A cut is looked for where rows usually meet: a comma between "]" or "}" and "[" or "{". Such a comma may
// also lie inside a text or deeper in an element; then the run read up to it does not decode (a text left
// open, brackets that do not pair), and the stream goes on with a scan of its own (element_scan.h), which
// follows texts and brackets to find where the elements end, checks the bytes between them and cuts only
// there. So does a reply whose elements meet otherwise (with white space, or plain values) once no cut has
// come for a few runs, and a reply that is no array. A run read after a cut the scan found is copied
// between brackets of its own.
//
// A reply's bytes are dropped once their run is encoded. What is held is the encoded elements, joined as the
// format joins them, in the blocks of a row store (row_blocks.h), and the bytes of the elements not encoded
// yet. A run is encoded straight into the last block when it has room, else copied in, so that the blocks
// are full.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/element_scan.h"
#include "json/row_blocks.h"

namespace btx::json {

// Runs of complete elements of about this many bytes of the reply are encoded at once: large enough that
// each costs little beside its bytes, small enough that the reader's index of one stays in the cache.
inline constexpr std::size_t kDefaultRunBytes = std::size_t{64} << 10;

// The encoded elements are held in blocks of up to this size; the first of a stream is kFirstBlockBytes, and
// each next one twice the one before, so that small windows hold little.
inline constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
inline constexpr std::size_t kFirstBlockBytes = std::size_t{64} << 10;

// The reader's index of a text it reads: at most this many bytes per byte (about 5.7 for short cells).
inline constexpr std::size_t kIndexBytesPerByte = 6;

// About the most an ArrayStream holds for a reply of `reply_bytes` bytes: its rows (escapes add an eighth at
// most in ordinary replies, which also covers the last block's room), a first block, and the buffers of one
// run: the bytes gathered for it (twice, as strings grow) with the reader's index of them, and its encoding.
inline std::size_t array_stream_bytes_for(std::size_t reply_bytes) {
  const std::size_t run = reply_bytes < kDefaultRunBytes ? reply_bytes : kDefaultRunBytes;
  return reply_bytes + reply_bytes / 8 + kFirstBlockBytes + (kIndexBytesPerByte + 4) * run + 8192;
}

// `Encoded` is EncodedElements or EncodedRecords: its `bytes` hold the elements as the format joins them,
// `ends[i]` the end of element i.
template <class Encoded>
class ArrayStream {
 public:
  // Encodes the array `reply`, whose first `readable` bytes in memory may be read, into `out` as
  // encode_array_elements or encode_array_records does; false when it does not decode as an array.
  // With `append`, as encode_array_elements with `append` does.
  using Encode = std::function<bool(std::string_view reply, std::size_t readable, Encoded& out, bool append)>;

  // `join_with_comma`: the format joins elements with "," (JSON cells), not by their own ends (records).
  // The sizes of runs and blocks are the defaults above but where a test makes them small.
  ArrayStream(Encode encode, bool join_with_comma, std::size_t run_bytes = kDefaultRunBytes,
              std::size_t first_block_bytes = kFirstBlockBytes, std::size_t block_bytes = kBlockBytes);

  // Starts a reply: what the last one left is dropped.
  void begin();
  // Takes the next bytes of the reply. Once the reply is known not to decode, the rest is ignored.
  void take(std::string_view bytes);
  // The reply has ended. True when it decoded as an array (JSON null: an empty one); false, holding nothing,
  // when it did not.
  bool end();

  // The encoded elements, joined as the format joins them (JSON cells with "," between them; records each
  // with its record end): rows_size() bytes, handed to `visit` piece by piece, from byte `from` to byte `to`.
  void visit_rows(std::size_t from, std::size_t to, const std::function<void(std::string_view)>& visit) const;
  std::size_t rows_size() const { return rows_.size(); }
  std::size_t elements() const { return rows_.elements(); }
  // The bytes of element 0 at the start of the rows (elements() > 0).
  std::size_t first_element_size() const { return rows_.first_element_size(); }

  // Drops the encoded elements (once written); their blocks are kept for the next reply.
  void release();

  // The most memory held while `more` bytes more are taken and what is not encoded yet is read (by the next
  // run, or at the reply's end: all of a reply kept whole): the blocks, the bytes not encoded yet with the
  // buffer they may grow into, the buffers of one run, the reader's index of the largest run read or to be
  // read, and the encoding of what is to be read. held_bytes() is what a stream holds between pieces.
  std::size_t held_bytes(std::size_t more = 0) const;

 private:
  enum class Mode {
    cuts,   // runs end at cuts found by their bytes alone
    scan,   // runs end where the scan finds an element's end
    whole,  // no array: the reply is kept whole for the encoder
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  void append(std::string_view bytes);
  void take_by_cuts();
  bool encode_at_cut(std::size_t cut);
  bool encode_last_run();
  void switch_to_scan();
  void take_by_scan();
  bool encode_scanned_run();
  void drop_scanned_bytes();
  bool end_scan();
  bool encode_and_hold(std::string_view run, std::size_t readable);
  void give_back_outsized_buffers();
  void refuse();

  Encode encode_;
  std::size_t run_bytes_;
  Mode mode_ = Mode::cuts;
  bool refused_ = false;      // does not decode: nothing is held
  bool first_run_ = true;     // nothing encoded yet: text_ begins with the reply's first byte
  std::string text_;          // the reply's bytes not encoded yet; after a run, from the comma that ended it
  std::size_t searched_ = 0;  // text_ has been searched for cuts up to here
  std::size_t last_cut_ = kNone;   // the last cut found in text_
  detail::ElementScan scan_;       // Mode::scan
  std::size_t run_begin_ = kNone;  // Mode::scan: the first element of the run not encoded yet
  std::size_t run_end_ = 0;
  std::string wrapped_;  // Mode::scan: one run between brackets
  Encoded scratch_;      // one run encoded (or, for a moment, the last block, which the run is encoded into)
  std::size_t largest_run_ = 0;
  bool join_with_comma_;  // JSON cells: "," between elements; records end themselves
  RowBlocks rows_;
};

}  // namespace btx::json
