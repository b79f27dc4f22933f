// The UTF-16 code unit a JSON \u escape holds, which units are halves of a surrogate pair, and the code point
// one escape or a pair of them stands for: what both the repair of a reply and the reading of its escapes
// need to know.
#pragma once

#include "base/hex.h"

namespace btx::json::detail {

// The code unit of the four hex digits at p, or -1 when they are not four hex digits.
inline long hex4(const unsigned char* p) {
  long unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit_value(p[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

inline bool is_high_surrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool is_low_surrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code point of the \u escape at p (its backslash), a high surrogate joined with the low one whose
// escape follows, and p moved past the one or two escapes. -1, with p left where it was, when the digits
// are not hex or the escape is a lone surrogate. Reads no further than the first byte that does not fit.
inline long read_unicode_escape(const unsigned char*& p) {
  long unit = hex4(p + 2);
  if (unit < 0 || is_low_surrogate(unit)) return -1;
  if (is_high_surrogate(unit)) {
    if (p[6] != '\\' || p[7] != 'u') return -1;
    const long low = hex4(p + 8);
    if (!is_low_surrogate(low)) return -1;
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    p += 6;
  }
  p += 6;
  return unit;
}

}  // namespace btx::json::detail
