// Large replies read in pieces: the structure of a container found by a plain scan of its bytes, and its
// check made piece by piece.
//
// simdjson indexes a reply before reading it: 4 bytes for every structural byte, which for a reply of small
// numbers ("1,2,3,...") is 4 times the reply. A container larger than the piece limit is therefore never
// given to simdjson whole: the scan below finds its elements (or members), runs of them up to the limit are
// checked by simdjson wrapped in brackets of their own, and larger ones are taken apart the same way. Every
// byte of the reply is checked once, by simdjson or by the scan (the white space and punctuation between
// the pieces), so the reply is accepted exactly when simdjson would accept it whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/reader_state.h"
#include "json/walk.h"

namespace btx::json::detail {

// Containers up to this many bytes are read by simdjson whole.
inline constexpr std::size_t kDefaultPieceLimit = std::size_t{1} << 20;

// Containers nested deeper than this in larger containers are read whole, however large: the pieces are
// taken apart by recursion, and request threads have small stacks. Only a reply of containers nested many
// levels deep around its bulk meets this.
inline constexpr std::size_t kDeepestPieces = 8;

inline bool is_container_start(char c) { return c == '[' || c == '{'; }

// The end of the JSON value that starts at p, before `end`: after a string's closing quote, after a
// container's closing bracket (strings inside followed, brackets counted), or at the first structural byte
// or white space after a scalar. nullptr when the text ends first. Checks nothing else.
const char* value_end(const char* p, const char* end);

// The first byte at or after p that is not JSON white space (or `end`).
const char* skip_space(const char* p, const char* end);

// Calls item(name, value) for each member of the object, or item({}, value) for each element of the array,
// `container` being its whole text, brackets included: `name` is the member's name token with its quotes,
// `value` the value's bytes. Returns false when the bytes between them are not JSON's (commas, colons,
// white space) or when `item` returns false.
template <class Item>
bool for_each_item(std::string_view container, Item&& item) {
  const bool object = container.front() == '{';
  const char* p = container.data() + 1;
  const char* const end = container.data() + container.size() - 1;  // the closing bracket
  p = skip_space(p, end);
  if (p == end) return true;
  for (;;) {
    std::string_view name;
    if (object) {
      if (*p != '"') return false;
      const char* const name_end = value_end(p, end);
      if (name_end == nullptr) return false;
      name = std::string_view(p, name_end - p);
      p = skip_space(name_end, end);
      if (p == end || *p != ':') return false;
      p = skip_space(p + 1, end);
    }
    if (p == end) return false;
    const char* const after = value_end(p, end);
    if (after == nullptr || after == p) return false;
    if (!item(name, std::string_view(p, after - p))) return false;
    p = skip_space(after, end);
    if (p == end) return true;
    if (*p != ',') return false;
    p = skip_space(p + 1, end);
  }
}

// Checks the container `text` (its whole bytes, found at nesting `level`, within `pieces` containers being
// checked in pieces) as the walk would with the check sink `sink`, reading pieces of at most `limit` bytes
// at a time; `scratch` holds each wrapped piece.
template <class Sink>
error_code check_in_pieces(std::string_view text, std::size_t level, std::size_t pieces, std::size_t limit,
                           Sink& sink, std::string& scratch);

// Checks one piece: the bytes `items` of consecutive elements (or members), wrapped in brackets of the
// container's kind, read by the walk at the container's nesting `level`.
template <class Sink>
error_code check_piece(std::string_view items, bool object, std::size_t level, Sink& sink,
                       std::string& scratch) {
  ReaderState& state = reader_state();
  scratch.clear();
  scratch.reserve(items.size() + 2 + simdjson::SIMDJSON_PADDING);
  scratch.push_back(object ? '{' : '[');
  scratch.append(items);
  scratch.push_back(object ? '}' : ']');
  od::document document;
  BTX_TRY(
      state.parser.iterate(simdjson::padded_string_view(scratch.data(), scratch.size(), scratch.capacity()))
          .get(document));
  od::value root;
  BTX_TRY(document.get_value().get(root));
  BTX_TRY(walk(root, sink, state.frames, level));
  return at_end(document) ? simdjson::SUCCESS : simdjson::TRAILING_CONTENT;
}

template <class Sink>
error_code check_in_pieces(std::string_view text, std::size_t level, std::size_t pieces, std::size_t limit,
                           Sink& sink, std::string& scratch) {
  if (level >= static_cast<std::size_t>(kMaxDepth)) return simdjson::DEPTH_ERROR;
  const bool object = text.front() == '{';
  if (text.back() != (object ? '}' : ']')) return simdjson::TAPE_ERROR;
  if (pieces >= kDeepestPieces)
    return check_piece(text.substr(1, text.size() - 2), object, level, sink, scratch);
  const char* run_begin = nullptr;  // the run of small items not checked yet
  const char* run_end = nullptr;
  error_code error = simdjson::SUCCESS;
  auto check_run = [&] {
    if (run_begin != nullptr)
      error = check_piece(std::string_view(run_begin, run_end - run_begin), object, level, sink, scratch);
    run_begin = nullptr;
    return error == simdjson::SUCCESS;
  };
  const bool well_formed = for_each_item(text, [&](std::string_view name, std::string_view value) {
    const char* const item_begin = object ? name.data() : value.data();
    const char* const item_end = value.data() + value.size();
    const bool large = value.size() > limit && is_container_start(value.front());
    if (!large) {
      if (run_begin != nullptr && static_cast<std::size_t>(item_end - run_begin) > limit && !check_run()) {
        return false;
      }
      if (run_begin == nullptr) run_begin = item_begin;
      run_end = item_end;
      return true;
    }
    if (!check_run()) return false;
    if (object) {  // the name alone, as a member of an object of its own
      std::string member(name);
      member.append(":0");
      if ((error = check_piece(member, true, level, sink, scratch)) != simdjson::SUCCESS) return false;
    }
    error = check_in_pieces(value, level + 1, pieces + 1, limit, sink, scratch);
    return error == simdjson::SUCCESS;
  });
  if (error != simdjson::SUCCESS) return error;
  if (!well_formed) return simdjson::TAPE_ERROR;
  check_run();
  return error;
}

}  // namespace btx::json::detail
