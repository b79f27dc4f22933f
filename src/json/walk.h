// The walk: every value of one JSON value, in order, handed to a sink.
//
// The walk follows simdjson's On-Demand API with an explicit stack of open containers, so that no reply,
// however deep, costs stack: request threads run with small stacks. A sink says what becomes of the values:
// a Value tree (decode.cpp), cell-encoded bytes (cell_sink.h), or nothing but the checks.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "json/reader_state.h"

namespace btx::json::detail {

// Returns the error of `expression` from the enclosing function, if it has one.
#define BTX_TRY(expression)                                          \
  do {                                                               \
    if (::simdjson::error_code error_ = (expression)) return error_; \
  } while (false)

// Walks `value` (at nesting `depth`: 0 for a reply's root) to its end. The sink gets begin/end calls for
// containers, separator() between elements and members, key() before a member's value, and the scalars.
template <class Sink>
error_code walk(od::value value, Sink& sink, std::vector<Frame>& stack, std::size_t depth) {
  stack.clear();
  for (;;) {
    od::json_type type{};
    BTX_TRY(value.type().get(type));
    switch (type) {
      case od::json_type::array: {
        if (depth + stack.size() >= std::size_t{kMaxDepth}) return simdjson::DEPTH_ERROR;
        od::array array;
        BTX_TRY(value.get_array().get(array));
        Frame& frame = stack.emplace_back();
        BTX_TRY(array.begin().get(frame.array));
        sink.begin_array();
        break;
      }
      case od::json_type::object: {
        if (depth + stack.size() >= std::size_t{kMaxDepth}) return simdjson::DEPTH_ERROR;
        od::object object;
        BTX_TRY(value.get_object().get(object));
        Frame& frame = stack.emplace_back();
        frame.is_object = true;
        BTX_TRY(object.begin().get(frame.object));
        sink.begin_object();
        break;
      }
      case od::json_type::number:
        BTX_TRY(sink.number(value));
        break;
      case od::json_type::string:
        BTX_TRY(sink.string(value));
        break;
      case od::json_type::boolean: {
        bool flag;
        BTX_TRY(value.get_bool().get(flag));
        sink.boolean(flag);
        break;
      }
      case od::json_type::null: {
        bool is_null;
        BTX_TRY(value.is_null().get(is_null));
        if (!is_null) return simdjson::INCORRECT_TYPE;
        sink.null();
        break;
      }
    }
    // The next value to visit: the next element of the innermost open container that has one.
    for (;;) {
      if (stack.empty()) return simdjson::SUCCESS;
      Frame& frame = stack.back();
      if (frame.is_object) {
        if (frame.started) ++frame.object;
        if (!(frame.object != frame.object)) {
          sink.end_object();
          stack.pop_back();
          continue;
        }
        od::field field;
        BTX_TRY((*frame.object).get(field));
        if (frame.started) sink.separator();
        frame.started = true;
        BTX_TRY(sink.key(field));
        value = field.value();
      } else {
        if (frame.started) ++frame.array;
        if (!(frame.array != frame.array)) {
          sink.end_array();
          stack.pop_back();
          continue;
        }
        BTX_TRY((*frame.array).get(value));
        if (frame.started) sink.separator();
        frame.started = true;
      }
      break;
    }
  }
}

// The token of a scalar, without the white space after it.
inline std::string_view token_of(od::value& value) { return trim_trailing_space(value.raw_json_token()); }
inline std::string_view token_of(od::document& document) {
  std::string_view token;
  if (document.raw_json_token().get(token) != simdjson::SUCCESS) return {};
  return trim_trailing_space(token);
}

// Starts reading a reply that must be an array, for the array encoders: clears the member bookkeeping of the
// thread's reader state and opens the root. A reply that is the literal null counts as an empty array:
// `is_null` is set and `root` stays unopened.
inline error_code open_array_reply(simdjson::padded_string_view input, ReaderState& state,
                                   od::document& document, od::array& root, bool& is_null) {
  state.members.clear();
  state.objects.clear();
  BTX_TRY(state.parser.iterate(input).get(document));
  od::json_type type{};
  BTX_TRY(document.type().get(type));
  is_null = type == od::json_type::null;
  if (is_null) return is_null_reply(input) ? simdjson::SUCCESS : simdjson::INCORRECT_TYPE;
  if (type != od::json_type::array) return simdjson::INCORRECT_TYPE;
  return document.get_array().get(root);
}

// The array encoders' reading of a reply that must be an array (JSON null counts as an empty one): clears
// `out` (its `bytes` and `ends`), opens the root, reserves `room(size of the reply)` bytes, and hands each
// element to `element(value, sink, state)`, which writes it to out.bytes through `sink` (a Sink on out.bytes
// and the thread's reader state, one for the whole array); the end of each is recorded after it. A reply
// simdjson refuses is read again repaired when it can be (read_with_repair). False, with `out` empty, when
// the reply does not decode as an array. With `append`, out.bytes keeps what it held before (also when the
// reply does not decode), the elements follow it and out.ends has their ends.
template <class Sink, class Encoded, class Room, class Element>
bool encode_array_reply(std::string_view reply, std::size_t capacity, Encoded& out, Room&& room,
                        Element&& element, bool append = false) {
  const std::size_t base = append ? out.bytes.size() : 0;
  const bool ok = read_with_repair(reply, capacity, [&](simdjson::padded_string_view input) -> error_code {
    out.bytes.resize(base);
    out.ends.clear();
    ReaderState& state = reader_state();
    od::document document;
    od::array root;
    bool is_null = false;
    BTX_TRY(open_array_reply(input, state, document, root, is_null));
    if (is_null) return simdjson::SUCCESS;
    out.bytes.reserve(base + room(input.size()));
    Sink sink(out.bytes, state);
    for (auto item : root) {
      od::value value;
      BTX_TRY(item.get(value));
      BTX_TRY(element(value, sink, state));
      out.ends.push_back(out.bytes.size());
    }
    return at_end(document) ? simdjson::SUCCESS : simdjson::TRAILING_CONTENT;
  });
  if (!ok) {
    out.bytes.resize(base);
    out.ends.clear();
  }
  return ok;
}

// Whether `token` is all that `input` holds besides white space.
inline bool is_whole_input(simdjson::padded_string_view input, std::string_view token) {
  std::string_view text(input.data(), input.length());
  while (!text.empty() && is_json_space(text.front())) text.remove_prefix(1);
  return trim_trailing_space(text) == token;
}

// Reads the reply in `input` as one JSON value through `sink`: a container by the walk, a scalar at the root
// by the sink's own calls (which take an od::document there). Succeeds only when nothing but white space
// follows the value. `document` stays open for another pass (document.rewind()).
template <class Sink>
error_code read_whole(simdjson::padded_string_view input, od::document& document, Sink& sink,
                      ReaderState& state) {
  BTX_TRY(state.parser.iterate(input).get(document));
  od::json_type type{};
  BTX_TRY(document.type().get(type));
  switch (type) {
    case od::json_type::array:
    case od::json_type::object: {
      od::value root;
      BTX_TRY(document.get_value().get(root));
      BTX_TRY(walk(root, sink, state.frames, 0));
      break;
    }
    case od::json_type::number:
      BTX_TRY(sink.number(document));
      // A root number simdjson refused and the reader read itself (a zero with a twenty-digit exponent) stays
      // unconsumed in the document: it is whole when it is all the input holds besides white space.
      if (!at_end(document) && is_whole_input(input, token_of(document))) return simdjson::SUCCESS;
      break;
    case od::json_type::string:
      BTX_TRY(sink.string(document));
      break;
    case od::json_type::boolean: {
      bool flag;
      BTX_TRY(document.get_bool().get(flag));
      sink.boolean(flag);
      break;
    }
    case od::json_type::null:
      if (!is_null_reply(input)) return simdjson::INCORRECT_TYPE;
      sink.null();
      return simdjson::SUCCESS;
  }
  return at_end(document) ? simdjson::SUCCESS : simdjson::TRAILING_CONTENT;
}

}  // namespace btx::json::detail
