/*
 * Turns text into other text: case mapping, ASCII lower-casing, trimming, comma splitting,
 * percent-decoding and printing doubles as integers. Unicode case mapping decodes one code point
 * at a time, maps it through the C library's tables and encodes it again, all with one locale
 * object shared by the whole process. The other helpers work on bytes and need no locale, except
 * that the upper-case comparison falls back to the Unicode mapping for names that are not ASCII.
 * Trimming and splitting return views into the caller's text, which must outlive them.
 */
#include "base/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/hex.h"
#include "base/utf8.h"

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
    // A null result is kept as well: if neither locale loads, later calls do not try again, and
    // the case functions then change ASCII letters only.
    return made;
  }();
  return locale;
}

template <typename Map>
std::string map_code_points(std::string_view text, Map map) {
  std::string out;
  // Only a first estimate, since a mapped code point may take more or fewer bytes than the
  // original.
  out.reserve(text.size());
  while (!text.empty()) {
    const utf8::Decoded decoded = utf8::decode_first(text);
    if (decoded.length == 0) {
      out += text.front();  // not UTF-8: kept as it is
      text.remove_prefix(1);
      continue;
    }
    utf8::append(map(decoded.code_point), out);
    text.remove_prefix(decoded.length);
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
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // Both bounds are tested before the cast because converting an out-of-range double to an integer
  // is undefined. Infinities saturate here too, while -2^63 itself fits and goes through the cast.
  if (x >= kTwoTo63) return std::to_string(std::numeric_limits<std::int64_t>::max());
  if (x < -kTwoTo63) return std::to_string(std::numeric_limits<std::int64_t>::min());
  return std::to_string(static_cast<std::int64_t>(x));
}

}  // namespace

std::string unicode_upper(std::string_view text) {
  const locale_t locale = utf8_locale();
  return map_code_points(text, [locale](char32_t cp) -> char32_t {
    // ASCII is mapped without the locale: "a" is 0x61, and 0x61 - 0x20 = 0x41 is "A".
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

bool equals_upper_cased(std::string_view name, std::string_view upper) {
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
  // This must come before the size comparison: outside ASCII, upper-casing can change the number
  // of bytes, so unequal sizes would prove nothing.
  if (!ascii) return unicode_upper(name) == upper;
  if (name.size() != upper.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const char upper_c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper_c != upper[i]) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string integer_text_rounded(double x) { return integer_text(std::round(x)); }

std::string integer_text_truncated(double x) { return integer_text(std::trunc(x)); }

std::vector<std::string_view> split_at_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t comma = text.find(',');
    // Without a comma left, the count is npos and substr takes the whole rest. After a trailing
    // comma the rest is empty, so "a," gives "a" and "".
    pieces.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

std::optional<std::string> percent_decoded(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus == PlusSign::space) {
      out.push_back(' ');
    } else if (c == '%') {
      // Checked before the digits are read, which keeps both reads inside the text: in "a%4" the
      // "%" is at 1, 3 - 1 = 2 bytes remain, and the text is refused.
      if (text.size() - i < 3) return std::nullopt;
      const int high = hex_digit_value(static_cast<unsigned char>(text[i + 1]));
      const int low = hex_digit_value(static_cast<unsigned char>(text[i + 2]));
      if (high < 0 || low < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the byte "/". Any byte value can result, including zero or
      // one that is not valid UTF-8.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace btx
