#include "json/array_stream.h"

#include <algorithm>
#include <utility>

#include "json/array_elements.h"
#include "json/encoded_records.h"
#include "json/reader_state.h"

namespace btx::json {
namespace {

// The reader reads this far past the end of what it is given.
constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;

// With no cut in this many runs' bytes, the stream scans for the elements' ends instead.
constexpr std::size_t kRunsWithoutCut = 4;

bool ends_element(char c) { return c == ']' || c == '}'; }
bool starts_element(char c) { return c == '[' || c == '{'; }

// Room for `bytes` in a run buffer, with a quarter more for the runs to come: a buffer regrown as strings
// grow would double, and hold twice a run for good.
void make_room(std::string& buffer, std::size_t bytes) {
  if (buffer.capacity() >= bytes) return;
  std::string().swap(buffer);
  buffer.reserve(bytes + bytes / 4);
}

}  // namespace

template <class Encoded>
ArrayStream<Encoded>::ArrayStream(Encode encode, bool join_with_comma, std::size_t run_bytes,
                                  std::size_t first_block_bytes, std::size_t block_bytes)
    : encode_(std::move(encode)),
      run_bytes_(run_bytes),
      join_with_comma_(join_with_comma),
      rows_(first_block_bytes, block_bytes) {}

template <class Encoded>
void ArrayStream<Encoded>::begin() {
  release();
  std::string().swap(text_);
  mode_ = Mode::cuts;
  refused_ = false;
  first_run_ = true;
  searched_ = 0;
  last_cut_ = kNone;
  scan_ = {};
  run_begin_ = kNone;
  largest_run_ = 0;
}

template <class Encoded>
void ArrayStream<Encoded>::take(std::string_view bytes) {
  if (refused_) return;
  append(bytes);
  if (mode_ == Mode::cuts) {
    take_by_cuts();
  } else if (mode_ == Mode::scan) {
    take_by_scan();
  }
}

template <class Encoded>
bool ArrayStream<Encoded>::end() {
  if (refused_) return false;
  const bool decoded = mode_ == Mode::cuts ? encode_last_run() : end_scan();
  if (decoded) std::string().swap(text_);
  return decoded;
}

template <class Encoded>
void ArrayStream<Encoded>::release() {
  rows_.release();
}

template <class Encoded>
void ArrayStream<Encoded>::visit_rows(std::size_t from, std::size_t to,
                                      const std::function<void(std::string_view)>& visit) const {
  rows_.visit_rows(from, to, visit);
}

template <class Encoded>
std::size_t ArrayStream<Encoded>::held_bytes(std::size_t more) const {
  const std::size_t pending = text_.size() + more;
  std::size_t text = text_.capacity();
  if (pending + kPadding > text) text += std::max(pending + kPadding, 2 * text);  // both while it grows
  std::size_t bytes = text + wrapped_.capacity() + scratch_.bytes.capacity() +
                      scratch_.ends.capacity() * sizeof(std::size_t) +
                      std::max(largest_run_, pending) * kIndexBytesPerByte + pending + pending / 8;
  return bytes + rows_.held_bytes();
}

// The text keeps the reader's padding after its bytes, so that a run is read where it lies.
template <class Encoded>
void ArrayStream<Encoded>::append(std::string_view bytes) {
  const std::size_t needed = text_.size() + bytes.size() + kPadding;
  if (text_.capacity() < needed) text_.reserve(std::max(needed, 2 * text_.capacity()));
  text_.append(bytes);
}

// Once the bytes since the last run make a run, reads them up to the last cut among them. The search goes
// back from the end and stops at the first cut found, or at the bytes searched before (a cut needs the bytes
// on both sides of its comma).
template <class Encoded>
void ArrayStream<Encoded>::take_by_cuts() {
  const std::size_t run_start = first_run_ ? 0 : 1;  // after a run, text_ begins with the comma that ended it
  if (text_.size() < run_start + run_bytes_) return;
  const std::size_t lowest = std::max(searched_, run_start + 1);
  for (std::size_t at = text_.size() - 1; at-- > lowest;) {
    if (text_[at] == ',' && ends_element(text_[at - 1]) && starts_element(text_[at + 1])) {
      last_cut_ = at;
      break;
    }
  }
  searched_ = text_.size() - 1;
  if (last_cut_ != kNone) {
    if (!encode_at_cut(last_cut_)) take_by_scan();
    return;
  }
  if (text_.size() > kRunsWithoutCut * run_bytes_) {
    switch_to_scan();
    take_by_scan();
  }
}

// Reads text_ up to the cut as an array: "[" in place of the comma before the run, "]" in place of the cut's
// comma. A run that does not decode hands the reply to the scan, which tells a cut inside an element from a
// reply that does not decode.
template <class Encoded>
bool ArrayStream<Encoded>::encode_at_cut(std::size_t cut) {
  if (!first_run_) text_[0] = '[';
  text_[cut] = ']';
  const bool decoded = encode_and_hold(std::string_view(text_.data(), cut + 1), text_.capacity());
  if (!first_run_) text_[0] = ',';
  text_[cut] = ',';
  if (!decoded) {
    switch_to_scan();
    return false;
  }
  text_.erase(0, cut);
  first_run_ = false;
  searched_ -= cut;
  last_cut_ = kNone;
  return true;
}

// The run from the last cut to the reply's end, closed by the reply's own bracket; with no cut at all, the
// whole reply, read as the encoder reads any reply.
template <class Encoded>
bool ArrayStream<Encoded>::encode_last_run() {
  if (!first_run_) text_[0] = '[';
  const std::size_t before = elements();
  // After a comma an element must follow: "[]" here was ",]" in the reply.
  if (!encode_and_hold(text_, text_.capacity()) || (!first_run_ && elements() == before)) {
    refuse();
    return false;
  }
  return true;
}

template <class Encoded>
void ArrayStream<Encoded>::switch_to_scan() {
  mode_ = Mode::scan;
  scan_ = {};
  if (!first_run_) scan_.start_after_element();
  run_begin_ = kNone;
}

template <class Encoded>
void ArrayStream<Encoded>::take_by_scan() {
  for (;;) {
    switch (scan_.scan(text_)) {
      case detail::ElementScan::Outcome::more:
        drop_scanned_bytes();
        return;
      case detail::ElementScan::Outcome::element:
        if (run_begin_ == kNone) run_begin_ = scan_.element_begin();
        run_end_ = scan_.element_end();
        if (run_end_ - run_begin_ >= run_bytes_ && !encode_scanned_run()) return;
        break;
      case detail::ElementScan::Outcome::array_ended:
        break;
      case detail::ElementScan::Outcome::not_an_array:
        mode_ = Mode::whole;
        return;
      case detail::ElementScan::Outcome::malformed:
        refuse();
        return;
    }
  }
}

// The run of elements the scan found, text_[run_begin_, run_end_), copied between brackets of its own.
template <class Encoded>
bool ArrayStream<Encoded>::encode_scanned_run() {
  make_room(wrapped_, run_end_ - run_begin_ + 2 + kPadding);
  wrapped_.clear();
  wrapped_.push_back('[');
  wrapped_.append(text_, run_begin_, run_end_ - run_begin_);
  wrapped_.push_back(']');
  if (!encode_and_hold(wrapped_, wrapped_.capacity())) {
    refuse();
    return false;
  }
  text_.erase(0, run_end_);
  scan_.drop_front(run_end_);
  run_begin_ = kNone;
  first_run_ = false;
  return true;
}

// Bytes scanned and not needed again are dropped once they are many (and half the text), so that white space
// between elements does not pile up.
template <class Encoded>
void ArrayStream<Encoded>::drop_scanned_bytes() {
  const std::size_t needed = run_begin_ != kNone ? run_begin_ : scan_.needed_from();
  if (needed < run_bytes_ || needed < text_.size() / 2) return;
  text_.erase(0, needed);
  scan_.drop_front(needed);
  if (run_begin_ != kNone) {
    run_begin_ -= needed;
    run_end_ -= needed;
  }
}

template <class Encoded>
bool ArrayStream<Encoded>::end_scan() {
  if (mode_ == Mode::whole) {
    if (!encode_and_hold(text_, text_.capacity())) {
      refuse();
      return false;
    }
    return true;
  }
  if (!scan_.array_closed()) {
    refuse();
    return false;
  }
  return run_begin_ == kNone || encode_scanned_run();
}

// Encodes the run and keeps its elements after the rows before it: straight into the last block when it has
// room for all the run can become, else into the scratch buffer, then copied into the blocks, the last one
// filled first. So the blocks are full but for the last, and most runs are written once.
template <class Encoded>
bool ArrayStream<Encoded>::encode_and_hold(std::string_view run, std::size_t readable) {
  largest_run_ = std::max(largest_run_, run.size());
  const bool comma = join_with_comma_ && rows_.elements() > 0;
  const std::size_t room = run.size() + run.size() / 8 + 4096 + 1;  // as the encoders reserve, and ","
  if (std::string* last_block = rows_.last_block_with_room(room)) {
    std::string& block = *last_block;
    const std::size_t before = block.size();
    if (comma) block.push_back(',');  // a block in use holds elements already: this is never the first
    scratch_.bytes.swap(block);
    const bool decoded = encode_(run, readable, scratch_, true);
    scratch_.bytes.swap(block);
    if (!decoded) {
      block.resize(before);
      return false;
    }
    if (scratch_.size() == 0) {
      block.resize(before);
      return true;
    }
    rows_.count_written_in_place(block.size() - before, scratch_.size());
    return true;
  }
  make_room(scratch_.bytes, room);
  if (!encode_(run, readable, scratch_, false)) return false;
  if (scratch_.size() > 0) {
    rows_.append_elements(comma ? "," : "", scratch_.bytes, scratch_.size(), scratch_.ends[0]);
  }
  give_back_outsized_buffers();
  return true;
}

template <class Encoded>
void ArrayStream<Encoded>::give_back_outsized_buffers() {
  const std::size_t kept = 2 * (run_bytes_ + run_bytes_ / 8 + 4096);
  if (scratch_.bytes.capacity() > kept) {
    std::string().swap(scratch_.bytes);
    std::vector<std::size_t>().swap(scratch_.ends);
  }
  if (wrapped_.capacity() > kept) std::string().swap(wrapped_);
}

template <class Encoded>
void ArrayStream<Encoded>::refuse() {
  refused_ = true;
  release();
  std::string().swap(text_);
  give_back_outsized_buffers();
}

template class ArrayStream<EncodedElements>;
template class ArrayStream<EncodedRecords>;

}  // namespace btx::json
