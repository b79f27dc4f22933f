/*
 * Finds where JSON values end by scanning bytes, without recursion and without matching bracket
 * kinds. value_end reads its first byte unchecked, so p must lie before end.
 */
#include "json/reply_pieces.h"

namespace btx::json::detail {
namespace {

// After the string whose opening quote is at p, or nullptr when the text ends first.
const char* string_end(const char* p, const char* end) {
  for (++p; p < end;) {
    if (*p == '\\') {
      // Skips the escaped byte too, so that an escaped quote does not close the string.
      p += 2;
    } else if (*p == '"') {
      return p + 1;
    } else {
      ++p;
    }
  }
  return nullptr;
}

}  // namespace

const char* skip_space(const char* p, const char* end) {
  while (p < end && is_json_space(*p)) ++p;
  return p;
}

const char* value_end(const char* p, const char* end) {
  if (*p == '"') return string_end(p, end);
  if (!is_container_start(*p)) {
    while (p < end && !ends_bare_value(*p)) ++p;
    return p;
  }
  std::size_t depth = 0;
  while (p < end) {
    const char c = *p;
    if (c == '"') {
      p = string_end(p, end);
      if (p == nullptr) return nullptr;
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      // For [[1],2] depth runs 1, 2, 1, 0, and the scan stops after the last bracket.
      return p + 1;
    }
    ++p;
  }
  return nullptr;
}

}  // namespace btx::json::detail
