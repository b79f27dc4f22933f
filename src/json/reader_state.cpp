/*
 * Keeps two separate reader states per thread and prepares reply text for simdjson's parser. Each
 * state is built on the thread's first use and lives until the thread ends, so buffers grown for
 * one reply serve the next.
 */
#include "json/reader_state.h"

#include "json/literals.h"

namespace btx::json::detail {
namespace {

// A thread keeps its reader buffers for the next reply, unless they grew beyond this.
constexpr std::size_t kKeptCapacityLimit = std::size_t{64} << 20;
constexpr std::size_t kInitialCapacity = std::size_t{64} << 10;

}  // namespace

ReaderState::ReaderState() {
  frames.reserve(kMaxDepth + 1);
  prepare_parser();
}

void ReaderState::prepare_parser() {
  // On failure the next reply allocates again (keeping this depth) and reports it.
  const error_code ignored = parser.allocate(kInitialCapacity, kMaxDepth + 16);
  (void)ignored;
}

void ReaderState::give_back_large_buffers() {
  if (parser.capacity() > kKeptCapacityLimit) {
    // A new parser holds no buffers, so it is allocated again at the initial size.
    parser = od::parser{};
    prepare_parser();
  }
  // Swapping with an empty string frees the memory; clear() would keep the capacity.
  for (std::string* buffer : {&padded, &repaired, &reorder_buffer})
    if (buffer->capacity() > kKeptCapacityLimit) std::string().swap(*buffer);
}

ReaderState& reader_state() {
  thread_local ReaderState state;
  return state;
}

ReaderState& decoder_state() {
  thread_local ReaderState state;
  return state;
}

simdjson::padded_string_view padded_input(std::string_view text, std::size_t capacity, std::string& copy) {
  // With 64 bytes of padding, a 100-byte text is read in place only from a capacity of 164 up.
  if (capacity >= text.size() + simdjson::SIMDJSON_PADDING) {
    return simdjson::padded_string_view(text.data(), text.size(), capacity);
  }
  // Reserving first makes room for the padding, and assign keeps that room. The returned view
  // points into copy, so copy must stay unchanged while it is read.
  copy.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  copy.assign(text.data(), text.size());
  return simdjson::padded_string_view(copy.data(), copy.size(), copy.capacity());
}

bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::string_view trim_trailing_space(std::string_view token) {
  while (!token.empty() && is_json_space(token.back())) token.remove_suffix(1);
  return token;
}

bool is_null_reply(std::string_view text) {
  while (!text.empty() && is_json_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_json_space(text.back())) text.remove_suffix(1);
  return text == kNullLiteral;
}

bool at_end(od::document& document) { return document.current_location().error() == simdjson::OUT_OF_BOUNDS; }

}  // namespace btx::json::detail
