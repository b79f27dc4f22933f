// UTF-8 helpers shared by the JSON reader and writer, the escaping and the case mapping: how long the
// well-formed sequence at a byte is, what code point it holds, and how a code point is written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace btx::utf8 {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at `p`, or 0 when the byte at `p` starts
// none (a stray continuation byte, an overlong form, a surrogate, a code point above U+10FFFF, a cut-off
// sequence). Reads no byte at or past `end`.
std::size_t sequence_length(const unsigned char* p, const unsigned char* end);

// The code point of the well-formed sequence at the start of `text` and its length; length 0 when the first
// byte starts none.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
};
Decoded decode_first(std::string_view text);

// U+FFFD, the replacement character, in UTF-8: what stands for bytes that are not UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Appends the UTF-8 bytes of `code_point` (at most U+10FFFF, not a surrogate).
void append(char32_t code_point, std::string& out);

}  // namespace btx::utf8
