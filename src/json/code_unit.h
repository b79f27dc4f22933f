// The UTF-16 code unit a JSON \u escape holds, and which units are halves of a surrogate pair: what both the
// repair of a reply and the cell encoding of its escapes need to know.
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

}  // namespace btx::json::detail
