#include "service/text.h"

#include <locale.h>
#include <wctype.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace btx {
namespace {

// The C library's wide-character case tables are the Unicode simple mappings once a UTF-8 locale is
// loaded. The locale object is made once and only read afterwards, so every request thread may use it.
locale_t utf8_locale() {
  static const locale_t locale = [] {
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (made == static_cast<locale_t>(0)) {
      made = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    }
    return made;
  }();
  return locale;
}

// Length of the valid UTF-8 sequence at the start of `text` and its code point; 0 when the first byte does
// not begin a valid sequence (overlong forms, surrogates and values above U+10FFFF are not valid).
std::size_t decode_utf8(std::string_view text, char32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

void append_utf8(char32_t cp, std::string& out) {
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

template <typename Map>
std::string map_code_points(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t length = decode_utf8(text, cp);
    if (length == 0) {
      out += text.front();  // not UTF-8: kept as it is
      text.remove_prefix(1);
      continue;
    }
    append_utf8(map(cp), out);
    text.remove_prefix(length);
  }
  return out;
}

char32_t mapped(wint_t result, char32_t original) {
  // A mapping that would leave the Unicode range or land on a surrogate is not a case mapping.
  if (result > 0x10FFFF || (result >= 0xD800 && result <= 0xDFFF)) return original;
  return static_cast<char32_t>(result);
}

std::string integer_text(double x) {
  if (std::isnan(x)) return "0";
  // 2^63 is exactly representable; every double at or above it saturates, as does every one below -2^63.
  constexpr double two_to_63 = 9223372036854775808.0;
  if (x >= two_to_63) return std::to_string(std::numeric_limits<std::int64_t>::max());
  if (x < -two_to_63) return std::to_string(std::numeric_limits<std::int64_t>::min());
  return std::to_string(static_cast<std::int64_t>(x));
}

}  // namespace

std::string unicode_upper(std::string_view text) {
  const locale_t locale = utf8_locale();
  return map_code_points(text, [locale](char32_t cp) -> char32_t {
    if (cp < 0x80) return cp >= U'a' && cp <= U'z' ? cp - 0x20 : cp;
    if (locale == static_cast<locale_t>(0)) return cp;
    return mapped(towupper_l(static_cast<wint_t>(cp), locale), cp);
  });
}

std::string unicode_lower(std::string_view text) {
  const locale_t locale = utf8_locale();
  return map_code_points(text, [locale](char32_t cp) -> char32_t {
    if (cp < 0x80) return cp >= U'A' && cp <= U'Z' ? cp + 0x20 : cp;
    if (locale == static_cast<locale_t>(0)) return cp;
    return mapped(towlower_l(static_cast<wint_t>(cp), locale), cp);
  });
}

std::string integer_text_rounded(double x) { return integer_text(std::round(x)); }

std::string integer_text_truncated(double x) { return integer_text(std::trunc(x)); }

}  // namespace btx
