// Fuzz target: reading numbers. When the bytes are one JSON number, both readers must read it as glibc's
// strtod does (the correctly rounded double; too large for a double: it does not decode), and write it
// with as many significant digits as std::to_chars' shortest form has, reading back as the same double.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <string_view>

#include "json/array_elements.h"
#include "json/decode.h"
#include "json/encode.h"

namespace {

// Longer texts are left out: std::regex recurses per character.
constexpr std::size_t longest_text = 800;

// Significant digits of a number text: those before the exponent, without leading and trailing zeros.
std::string significant_digits(std::string_view text) {
  std::string digits;
  for (char c : text.substr(0, text.find_first_of("eE"))) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  digits.erase(0, digits.find_first_not_of('0'));
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > longest_text) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const std::regex json_number(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
  if (!std::regex_match(text, json_number)) return 0;

  const double reference = std::strtod(text.c_str(), nullptr);
  const auto decoded = btx::json::decode(text);
  btx::json::EncodedElements elements;
  const bool listed = btx::json::encode_array_elements("[" + text + "]", elements);
  if (std::isinf(reference)) {
    check(!decoded && !listed);
    return 0;
  }
  check(decoded && decoded->is_number() && listed && elements.size() == 1);
  const double x = decoded->number();
  check(std::memcmp(&x, &reference, sizeof x) == 0);

  std::string cell;
  btx::json::encode(*decoded, cell);
  check(cell == elements[0]);
  const double back = std::strtod(cell.c_str(), nullptr);
  check(std::memcmp(&back, &x, sizeof x) == 0);
  char shortest[64];
  const auto end = std::to_chars(shortest, shortest + sizeof shortest, x, std::chars_format::scientific);
  check(significant_digits(cell) == significant_digits(std::string_view(shortest, end.ptr - shortest)));
  return 0;
}
