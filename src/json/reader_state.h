// Per-thread reader state: simdjson's parser and the buffers every reply reuses, and the one way a reply
// is handed to simdjson (padded, and repaired when it must be).
//
// simdjson rejects a reply holding bytes that are not UTF-8 or a lone surrogate escape; portals send such
// replies, so the reply is then repaired once (repair.h) and read again.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.h"
#include "json/number.h"
#include "json/repair.h"

namespace btx::json::detail {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// One open container of the walk (walk.h).
struct Frame {
  od::array_iterator array;    // used when !is_object
  od::object_iterator object;  // used when is_object
  bool is_object = false;
  bool started = false;  // an element has been taken
};

// A member of an object the cell sink is writing (cell_sink.h).
struct Member {
  std::string_view name;  // unescaped, in simdjson's string buffer (valid while the reply is read)
  std::size_t begin;      // offset of the member's first byte (its opening quote) in the output
};

struct OpenObject {
  std::size_t first_member;  // index into ReaderState::members
  bool in_order = true;      // names strictly ascending so far
};

struct ReaderState {
  od::parser parser;
  std::string padded;    // a copy of a reply whose own buffer leaves no room for simdjson's padding
  std::string repaired;  // a reply after `repair`
  std::vector<Frame> frames;
  std::vector<Member> members;
  std::vector<OpenObject> objects;
  std::vector<std::uint32_t> order;
  std::string reorder_buffer;

  ReaderState();

  // The parser's own depth bound only guards its checks in debug builds; the walk stops at kMaxDepth, a
  // level or two of simdjson's counting below this.
  void prepare_parser();
  // Drops the buffers a large reply made grow, so that a thread does not keep them for good.
  void give_back_large_buffers();
};

// This thread's reader state.
ReaderState& reader_state();

// The tree decoder's own state (decode.h). A tree is often decoded while a reply is being visited (a
// writer reading back a cell it was given), and the visit's document lives in the thread's reader state:
// decoding with that parser would overwrite the document under the visit.
ReaderState& decoder_state();

// The reply with simdjson's padding after it: in place when its buffer (of `capacity` bytes) has room, else
// a copy in `copy`.
simdjson::padded_string_view padded_input(std::string_view text, std::size_t capacity, std::string& copy);

// Runs `read` over the reply, and once more over its repair when simdjson refused its UTF-8 or a string
// escape and there was something to repair. True when `read` succeeded.
template <class Read>
bool read_with_repair(std::string_view text, std::size_t capacity, Read&& read,
                      ReaderState& state = reader_state()) {
  error_code error = read(padded_input(text, capacity, state.padded));
  if (error != simdjson::SUCCESS && (error == simdjson::UTF8_ERROR || error == simdjson::STRING_ERROR) &&
      repair(text, state.repaired)) {
    error = read(padded_input(state.repaired, state.repaired.capacity(), state.padded));
  }
  state.give_back_large_buffers();
  return error == simdjson::SUCCESS;
}

// Whether the whole reply is the literal null. Checked on the text: simdjson 3.0.1 reads the byte after
// the padding boundary when a root null is followed by white space.
bool is_null_reply(std::string_view text);

// Whether the document has been read to its end (nothing but white space after its value).
bool at_end(od::document& document);

bool is_json_space(char c);
// Whether `c` ends a bare value (a number or a literal): white space or a byte of JSON's structure.
inline bool ends_bare_value(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == ',' || c == ':' || c == '[' || c == ']' ||
         c == '{' || c == '}' || c == '"';
}
std::string_view trim_trailing_space(std::string_view token);

// Reads the number `value` (an od::value or a document), whose token is `token`, to the double nearest to
// it: simdjson's reading, or ours where simdjson's may be wrong (number.h) or where simdjson refuses a number
// the grammar allows (a zero with an exponent of twenty digits).
template <class Number>
error_code read_number(Number& value, std::string_view token, double& x) {
  const error_code error = value.get_double().get(x);
  if (error == simdjson::NUMBER_ERROR || (error == simdjson::SUCCESS && has_long_mantissa(token))) {
    return read_number_exactly(token, x) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
  }
  return error;
}

}  // namespace btx::json::detail
