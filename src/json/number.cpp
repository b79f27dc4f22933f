// Number formatting: std::to_chars gives the shortest round-trip digits, which are then laid out in the
// plain or the exponent form.
#include "json/number.h"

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
    out.append(detail::null_literal);  // no JSON number says this; the reader never produces it
  } else if (std::fabs(x) < 9007199254740992.0 && x == std::trunc(x)) {
    // Below 2^53 an integral double's shortest digits are the integer's own.
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(x)).ptr);
  } else {
    append_shortest(x, out);
  }
}

namespace detail {

bool is_shortest_form(std::string_view token) {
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
    while (i < n && is_digit(token[i])) ++integer_digits, ++i;
    if (integer_digits == 0) return false;
    if (i == n) return integer_digits <= 15;
    if (token[i] != '.') return false;
    ++i;
  }
  const std::size_t fraction_start = i;
  while (i < n && is_digit(token[i])) ++i;
  return i == n && i > fraction_start && token[n - 1] != '0' && integer_digits + (i - fraction_start) <= 15;
}

}  // namespace detail
}  // namespace btx::json
