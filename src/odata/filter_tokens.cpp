/*
 * Measures by shape alone how many leading characters form a date or datetime, so the lexer can
 * try this before it reads a plain number.
 */
#include "odata/filter_tokens.h"

namespace btx::odata::detail {

std::size_t date_length(std::string_view s, bool& with_time) {
  with_time = false;
  auto digits = [&](std::size_t at, std::size_t n) {
    if (s.size() < at + n) return false;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!is_digit(s[i])) return false;
    }
    return true;
  };
  if (!(digits(0, 4) && s.size() > 4 && s[4] == '-' && digits(5, 2) && s.size() > 7 && s[7] == '-' &&
        digits(8, 2))) {
    return 0;
  }
  std::size_t at = 10;
  // A day alone has length 10; whatever follows it is left for the next token.
  if (at >= s.size() || s[at] != 'T') return at;
  // After a `T`, a broken time gives 0 and not 10, so `2024-05-01T9` is never cut into a date and
  // a stray name.
  if (!(digits(at + 1, 2) && s.size() > at + 3 && s[at + 3] == ':' && digits(at + 4, 2))) return 0;
  at += 6;
  if (at < s.size() && s[at] == ':') {
    if (!digits(at + 1, 2)) return 0;
    at += 3;
    if (at < s.size() && s[at] == '.') {
      std::size_t end = at + 1;
      while (end < s.size() && is_digit(s[end])) ++end;
      if (end == at + 1) return 0;
      at = end;
    }
  }
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    with_time = true;
    return at + 1;
  }
  if (at < s.size() && (s[at] == '+' || s[at] == '-') && digits(at + 1, 2) && s.size() > at + 3 &&
      s[at + 3] == ':' && digits(at + 4, 2)) {
    with_time = true;
    return at + 6;
  }
  return 0;  // a datetime literal carries its offset
}

}  // namespace btx::odata::detail
