// Number formatting: std::to_chars gives the shortest round-trip digits, which are then laid out in the
// plain or the exponent form.
#include "json/number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "json/literals.h"

namespace btx::json {
namespace {

// The cell encoding of a finite non-zero double, from its shortest round-trip digits.
void append_shortest(double x, std::string& out) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  // buffer holds [-]d[.ddd]e(+|-)dd[d]
  const char* p = buffer;
  if (*p == '-') out.push_back(*p++);
  char digits[20];
  int count = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), result.ptr, exponent);

  const double magnitude = std::fabs(x);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out.push_back(digits[0]);
    if (count > 1) {
      out.push_back('.');
      out.append(digits + 1, count - 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    char exponent_digits[8];
    const auto end = std::to_chars(exponent_digits, exponent_digits + 8, exponent < 0 ? -exponent : exponent);
    out.append(exponent_digits, end.ptr);
    return;
  }
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, count);
  } else if (count <= exponent + 1) {
    out.append(digits, count);
    out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
  } else {
    out.append(digits, exponent + 1);
    out.push_back('.');
    out.append(digits + exponent + 1, count - exponent - 1);
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void append_number(double x, std::string& out) {
  if (x == 0) {
    out.append(std::signbit(x) ? "-0" : "0");
  } else if (!std::isfinite(x)) {
    out.append(detail::kNullLiteral);  // no JSON number says this; the reader never produces it
  } else if (std::fabs(x) < 9007199254740992.0 && x == std::trunc(x)) {
    // Below 2^53 an integral double's shortest digits are the integer's own.
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(x)).ptr);
  } else {
    append_shortest(x, out);
  }
}

namespace detail {

bool read_number_exactly(std::string_view token, double& x) {
  // The JSON grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  std::size_t i = 0;
  const std::size_t n = token.size();
  const bool negative = i < n && token[i] == '-';
  if (negative) ++i;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < n && is_digit(token[i])) ++i;
    return i - start;
  };
  if (i == n || !is_digit(token[i])) return false;
  // Where the first non-zero digit stands relative to the point: 0 for the units, -1 for tenths, ...
  long magnitude = 0;
  bool seen_non_zero = false;
  if (token[i] == '0') {
    ++i;
  } else {
    const std::size_t count = digits();
    magnitude = static_cast<long>(count) - 1;
    seen_non_zero = true;
  }
  if (i < n && token[i] == '.') {
    ++i;
    const std::size_t start = i;
    if (digits() == 0) return false;
    if (!seen_non_zero) {
      const std::size_t first = token.find_first_not_of('0', start);
      if (first < i) {
        magnitude = -static_cast<long>(first - start) - 1;
        seen_non_zero = true;
      }
    }
  }
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  if (i != n) return false;

  const auto result = std::from_chars(token.data(), token.data() + n, x);
  if (result.ec == std::errc::result_out_of_range) {
    // Out of range one way or the other: a number whose first digit stands at the units or above (before
    // the exponent counts) is too large; otherwise it is too small and reads as zero.
    long exponent = 0;
    const std::size_t e = token.find_first_of("eE");
    if (e != std::string_view::npos) {
      const std::size_t start = e + 1 + (token[e + 1] == '+');
      if (std::from_chars(token.data() + start, token.data() + n, exponent).ec != std::errc{}) {
        // Beyond long: far beyond any double either way, whatever the digits before it.
        exponent = token[e + 1] == '-' ? -1000000000L : 1000000000L;
      }
      exponent = std::clamp(exponent, -1000000000L, 1000000000L);
    }
    if (seen_non_zero && magnitude + exponent >= 0) return false;
    x = negative ? -0.0 : 0.0;
    return true;
  }
  return result.ec == std::errc{};
}

}  // namespace detail
}  // namespace btx::json
