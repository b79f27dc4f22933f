// The scan looks for the few bytes that matter 16 at a time: inside a text its closing quote and backslashes,
// inside a container element also the brackets and the quotes that open texts.
#include "json/element_scan.h"

#include "json/reader_state.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace btx::json::detail {
namespace {

const char* skip_space_in(const char* p, const char* end) {
  while (p < end && is_json_space(*p)) ++p;
  return p;
}

// The first quote or backslash at or after p, or `end`.
const char* next_quote_or_backslash(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits))) return p + __builtin_ctz(mask);
  }
#endif
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

// The first quote or bracket at or after p, or `end`. "[" and "{" are the bytes that become "{" with bit
// 0x20 set, "]" and "}" those that become "}".
const char* next_quote_or_bracket(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i hits = _mm_or_si128(
        _mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
        _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')), _mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))));
    if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits))) return p + __builtin_ctz(mask);
  }
#endif
  while (p < end && *p != '"' && *p != '[' && *p != ']' && *p != '{' && *p != '}') ++p;
  return p;
}

// Inside a JSON text from p: just after its closing quote, or nullptr when the bytes run out first; then
// `resume` is where the next scan goes on (a backslash whose escaped byte has not come yet is read again).
const char* text_end(const char* p, const char* end, const char*& resume) {
  for (;;) {
    p = next_quote_or_backslash(p, end);
    if (p == end) {
      resume = end;
      return nullptr;
    }
    if (*p == '"') return p + 1;
    if (end - p < 2) {
      resume = p;
      return nullptr;
    }
    p += 2;
  }
}

}  // namespace

ElementScan::Outcome ElementScan::scan(std::string_view text) {
  const char* const base = text.data();
  const char* const end = base + text.size();
  const char* p = base + position_;
  const auto stop_at = [&](const char* at, Outcome outcome) {
    position_ = static_cast<std::size_t>(at - base);
    return outcome;
  };
  while (p < end) {
    switch (place_) {
      case Place::before_array:
        p = skip_space_in(p, end);
        if (p == end) break;
        if (*p != '[') {
          place_ = Place::stopped;
          return stop_at(p, Outcome::not_an_array);
        }
        ++p;
        place_ = Place::first_element;
        break;
      case Place::first_element:
      case Place::next_element: {
        p = skip_space_in(p, end);
        if (p == end) break;
        const char c = *p;
        if (c == ']' && place_ == Place::first_element) {
          place_ = Place::after_array;
          return stop_at(p + 1, Outcome::array_ended);
        }
        if (c == ',' || c == ':' || c == ']' || c == '}') {
          place_ = Place::stopped;
          return stop_at(p, Outcome::malformed);
        }
        element_begin_ = static_cast<std::size_t>(p - base);
        if (c == '"') {
          place_ = Place::in_text;
        } else if (c == '[' || c == '{') {
          place_ = Place::in_container;
          depth_ = 1;
          text_in_container_ = false;
        } else {
          place_ = Place::in_scalar;
        }
        ++p;
        break;
      }
      case Place::in_text: {
        const char* resume = nullptr;
        const char* const after = text_end(p, end, resume);
        if (after == nullptr) return stop_at(resume, Outcome::more);
        element_end_ = static_cast<std::size_t>(after - base);
        place_ = Place::after_element;
        return stop_at(after, Outcome::element);
      }
      case Place::in_container:
        while (p < end) {
          if (text_in_container_) {
            const char* resume = nullptr;
            const char* const after = text_end(p, end, resume);
            if (after == nullptr) return stop_at(resume, Outcome::more);
            text_in_container_ = false;
            p = after;
            continue;
          }
          p = next_quote_or_bracket(p, end);
          if (p == end) break;
          const char c = *p++;
          if (c == '"') {
            text_in_container_ = true;
          } else if (c == '[' || c == '{') {
            ++depth_;
          } else if (--depth_ == 0) {
            element_end_ = static_cast<std::size_t>(p - base);
            place_ = Place::after_element;
            return stop_at(p, Outcome::element);
          }
        }
        break;
      case Place::in_scalar:
        while (p < end && !ends_bare_value(*p)) ++p;
        if (p == end) break;
        element_end_ = static_cast<std::size_t>(p - base);
        place_ = Place::after_element;
        return stop_at(p, Outcome::element);
      case Place::after_element:
        p = skip_space_in(p, end);
        if (p == end) break;
        if (*p == ',') {
          ++p;
          place_ = Place::next_element;
          break;
        }
        if (*p == ']') {
          place_ = Place::after_array;
          return stop_at(p + 1, Outcome::array_ended);
        }
        place_ = Place::stopped;
        return stop_at(p, Outcome::malformed);
      case Place::after_array:
        p = skip_space_in(p, end);
        if (p == end) break;
        place_ = Place::stopped;
        return stop_at(p, Outcome::malformed);
      case Place::stopped:
        return stop_at(p, Outcome::malformed);
    }
  }
  return stop_at(p, Outcome::more);
}

std::size_t ElementScan::needed_from() const {
  if (place_ == Place::before_array) return 0;  // a reply that is no array is kept whole, white space and all
  const bool in_element =
      place_ == Place::in_text || place_ == Place::in_container || place_ == Place::in_scalar;
  return in_element ? element_begin_ : position_;
}

void ElementScan::drop_front(std::size_t count) {
  position_ -= count;
  element_begin_ = element_begin_ >= count ? element_begin_ - count : 0;
  element_end_ = element_end_ >= count ? element_end_ - count : 0;
}

}  // namespace btx::json::detail
