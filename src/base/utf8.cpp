/*
 * Validates, decodes and encodes UTF-8 one code point at a time. sequence_length alone judges
 * whether bytes are well formed; decode_first asks it first and then combines the bits without
 * further checks. append goes the other way and does not check its code point.
 */
#include "base/utf8.h"

namespace btx::utf8 {

// Reads p[0] unconditionally, so `p` must lie before `end`; decode_first ensures this by returning
// early for empty text.
std::size_t sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  auto continuation = [&](std::ptrdiff_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    // The bound is tested first, so a sequence cut off at `end` yields false without a read past
    // it.
    return end - p > i && p[i] >= low && p[i] <= high;
  };
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;  // continuation byte, or the lead of an overlong two-byte form
  if (c < 0xE0) return continuation(1) ? 2 : 0;
  if (c < 0xF0) {
    const bool second = c == 0xE0   ? continuation(1, 0xA0)        // not overlong
                        : c == 0xED ? continuation(1, 0x80, 0x9F)  // not a surrogate
                                    : continuation(1);
    return second && continuation(2) ? 3 : 0;
  }
  if (c < 0xF5) {
    const bool second = c == 0xF0   ? continuation(1, 0x90)        // not overlong
                        : c == 0xF4 ? continuation(1, 0x80, 0x8F)  // not above U+10FFFF
                                    : continuation(1);
    return second && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

Decoded decode_first(std::string_view text) {
  if (text.empty()) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t length = sequence_length(p, p + text.size());
  if (length == 0) return {};
  // Indexed by sequence length, the mask strips the length marker from the lead byte; each later
  // byte adds six bits. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = p[0] & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (p[i] & 0x3F);
  return {value, length};
}

void append(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace btx::utf8
