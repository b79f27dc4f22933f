// Text escaping: a scan for the next byte that needs work (16 bytes at a time where SSE2 is there), with
// the escape-free runs between such bytes copied by one append each.
#include "json/escape.h"

#include <array>
#include <cstdint>

#include "base/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace btx::json {
namespace {

using detail::kLineSeparatorEscape;
using detail::kParagraphSeparatorEscape;
using detail::kReplacementEscape;

// "\u00xx" for every control character, lowercase hex.
constexpr std::array<std::array<char, 6>, 32> kControlEscapes = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<std::array<char, 6>, 32> table{};
  for (int c = 0; c < 32; ++c) table[c] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
  return table;
}();

std::string_view ascii_minimal_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      if (c < 0x20) return std::string_view(kControlEscapes[c].data(), 6);
      return {};
  }
}

enum class Strength { cell, minimal };

// Bytes the scan stops at: every byte that may be escaped, and, when the text's UTF-8 is checked, every
// non-ASCII byte. Lead byte E2 starts U+2028 and U+2029.
template <Strength strength, bool check_utf8>
constexpr std::array<bool, 256> kStopBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = table['\\'] = true;
  if (strength == Strength::cell) table['<'] = table['>'] = table['&'] = table[0xE2] = true;
  if (check_utf8)
    for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  return table;
}();

#if defined(__SSE2__)
// Bit i set when byte i of the block is a stop byte.
template <Strength strength, bool check_utf8>
inline unsigned stop_mask(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  __m128i hits = _mm_or_si128(
      control, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  if constexpr (strength == Strength::cell) {
    // '<' (3C) and '>' (3E) are the only bytes that give 3E when bit 1 is set.
    const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('>'));
    hits = _mm_or_si128(hits, _mm_or_si128(angle, _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
    if constexpr (!check_utf8) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, _mm_set1_epi8(char(0xE2))));
  }
  unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
  if constexpr (check_utf8) mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
  return mask;
}
#endif

template <Strength strength, bool check_utf8>
inline const unsigned char* next_stop(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    if (unsigned mask = stop_mask<strength, check_utf8>(p)) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && !kStopBytes<strength, check_utf8>[*p]) ++p;
  return p;
}

template <Strength strength, bool check_utf8>
void append_escaped(std::string_view text, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const auto* run = p;  // start of the bytes not yet copied
  auto flush = [&](std::string_view escape, std::size_t width) {
    out.append(reinterpret_cast<const char*>(run), p - run);
    out.append(escape);
    p += width;
    run = p;
  };
  for (;;) {
    p = next_stop<strength, check_utf8>(p, end);
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      std::string_view escape =
          strength == Strength::cell ? detail::ascii_cell_escape(c) : ascii_minimal_escape(c);
      if (escape.empty()) {
        ++p;
      } else {
        flush(escape, 1);
      }
      continue;
    }
    std::size_t width = 1;
    if constexpr (check_utf8) {
      width = utf8::sequence_length(p, end);
      if (width == 0) {
        flush(kReplacementEscape, 1);
        continue;
      }
    }
    if (strength == Strength::cell && c == 0xE2 && end - p >= 3 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8) {
      flush(p[2] == 0xA8 ? kLineSeparatorEscape : kParagraphSeparatorEscape, 3);
      continue;
    }
    p += width;
  }
  out.append(reinterpret_cast<const char*>(run), end - run);
}

}  // namespace

namespace detail {

std::string_view ascii_cell_escape(unsigned char c) {
  switch (c) {
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    default:
      return ascii_minimal_escape(c);
  }
}

void append_escaped_valid_text(std::string_view text, std::string& out) {
  append_escaped<Strength::cell, false>(text, out);
}

}  // namespace detail

void append_escaped_text(std::string_view text, std::string& out) {
  append_escaped<Strength::cell, true>(text, out);
}

void append_minimal_escaped(std::string_view text, std::string& out) {
  append_escaped<Strength::minimal, true>(text, out);
}

}  // namespace btx::json
