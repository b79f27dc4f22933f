// The UTF-16 code unit a JSON \u escape holds, which units are halves of a surrogate pair, and the reading of
// a text's escapes: what the repair of a reply, the cell encoding of its escapes and the decoding of its
// texts need to know.
#pragma once

#include <string>

#include "base/hex.h"
#include "base/utf8.h"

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

// Appends the text of the JSON string from p (inside it, up to its closing quote) to `out`, its escapes
// decoded; false when an escape is invalid or a lone surrogate (`out` then ends before that escape).
inline bool append_unescaped(const unsigned char* p, std::string& out) {
  for (;;) {
    const unsigned char* run = p;
    while (*p != '"' && *p != '\\') ++p;
    out.append(reinterpret_cast<const char*>(run), p - run);
    if (*p == '"') return true;
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
        out.push_back(static_cast<char>(p[1]));
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        const long code_point = read_unicode_escape(p);
        if (code_point < 0) return false;
        utf8::append(static_cast<char32_t>(code_point), out);
        continue;
      }
      default:
        return false;
    }
    p += 2;
  }
}

}  // namespace btx::json::detail
