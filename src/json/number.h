// Numbers of the cell encoding: reading a number token of a reply to the double it denotes, telling a token
// that is already its own cell encoding, and writing a double in the cell encoding's number form.
#pragma once

#include <string>
#include <string_view>

namespace btx::json {

// Appends a double in the cell encoding's number form (shortest round-trip digits; plain for
// 1e-6 <= |x| < 1e21 and for zero, exponent form otherwise: 1e-7, 1e+21; negative zero is -0).
void append_number(double x, std::string& out);

namespace detail {

// True when a number token, as the reply wrote it, is already its own cell encoding: plain form, no
// redundant zeros, at most 15 significant digits (any two such decimals read as different doubles, so the
// shortest digits of the double are the token's own) and not below 1e-6.
// (Inline: the BI hot path asks it of every number.)
inline bool is_shortest_form(std::string_view token) {
  std::size_t i = token.size() && token[0] == '-' ? 1 : 0;
  const std::size_t n = token.size();
  if (i == n) return false;
  std::size_t integer_digits = 0;
  if (token[i] == '0') {
    if (++i == n) return true;  // 0 and -0
    if (token[i] != '.') return false;
    ++i;
    std::size_t zeros = 0;
    while (i < n && token[i] == '0') ++zeros, ++i;
    if (zeros > 5) return false;  // below 1e-6
  } else {
    while (i < n && (token[i] >= '0' && token[i] <= '9')) ++integer_digits, ++i;
    if (integer_digits == 0) return false;
    if (i == n) return integer_digits <= 15;
    if (token[i] != '.') return false;
    ++i;
  }
  const std::size_t fraction_start = i;
  while (i < n && (token[i] >= '0' && token[i] <= '9')) ++i;
  return i == n && i > fraction_start && token[n - 1] != '0' && integer_digits + (i - fraction_start) <= 15;
}

// Whether a number token has more than 19 digits before its exponent. simdjson reads shorter mantissas to
// the correctly rounded double, and longer ones sometimes wrongly (0.84342001596306979660 as
// 0.10555025301468773), so the reader reads those itself with `read_number_exactly`.
inline bool has_long_mantissa(std::string_view token) {
  if (token.size() <= 19) return false;  // most tokens: too short to hold 20 digits
  int digits = 0;
  for (char c : token) {
    if (c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9' && ++digits > 19) return true;
  }
  return false;
}

// The double nearest to the JSON number `token` (ties to even). False when the token is not a JSON number
// or is too large for a double; one too small for a double reads as the zero of its sign.
bool read_number_exactly(std::string_view token, double& x);

}  // namespace detail
}  // namespace btx::json
