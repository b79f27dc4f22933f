#include "json/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "unit/json/read_both.h"

namespace {

using namespace std::string_view_literals;
using namespace btx::json::testing;
using btx::json::decode;
using btx::json::encode;
using btx::json::encode_array_elements;
using btx::json::EncodedElements;
using btx::json::Value;

// ---------------------------------------------------------------------------------------------------------
// Numbers

std::string number_text(double x) {
  std::string out;
  btx::json::append_number(x, out);
  return out;
}

TEST(JsonNumber, NumberFormatting) {
  const struct {
    double x;
    std::string_view text;
  } rows[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {-100, "-100"},
      {1.5, "1.5"},
      {0.000001, "0.000001"},
      {-0.000001, "-0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e20, "100000000000000000000"},
      {999999999999999868928.0, "999999999999999900000"},
      {9007199254740993.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1.0 / 3, "0.3333333333333333"},
      {2.5e-5, "0.000025"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {123456789012345678901234567890.0, "1.2345678901234568e+29"},
  };
  for (const auto& row : rows) EXPECT_EQ(number_text(row.x), row.text) << row.x;
}

// Adds one unit in the last place to a digit string (no carry out of the first digit: callers avoid it).
std::string digits_plus_one(std::string digits) {
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  return "1" + digits;
}

double read_back(bool negative, const std::string& digits, int exponent) {
  const std::string text =
      (negative ? "-" : "") + digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(exponent);
  return std::strtod(text.c_str(), nullptr);
}

// Every double reads back as itself, and no string of fewer significant digits would: neither neighbour at
// one digit less (the value cut to one digit less, and that plus one unit) reads back as the same double.
TEST(JsonNumber, NumbersAreShortestRoundTrip) {
  std::mt19937_64 random(20240531);
  for (int i = 0; i < 20000; ++i) {
    double x;
    if (i % 2 == 0) {
      const std::uint64_t bits = random();
      std::memcpy(&x, &bits, sizeof x);
    } else {
      // values near the plain/exponent boundaries and ordinary magnitudes
      x = std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 160) - 120);
    }
    if (!std::isfinite(x)) continue;
    const std::string text = number_text(x);
    const double back = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&back, &x, sizeof x), 0) << text;

    // The significant digits and the decimal exponent of what was written.
    const bool negative = text[0] == '-';
    std::string digits;
    int exponent = 0;
    int point = -1;
    std::size_t e = text.find('e');
    for (std::size_t k = negative; k < std::min(e, text.size()); ++k) {
      if (text[k] == '.') {
        point = static_cast<int>(digits.size());
      } else {
        digits.push_back(text[k]);
      }
    }
    if (point < 0) point = static_cast<int>(digits.size());
    if (e != std::string::npos) exponent = std::atoi(text.c_str() + e + 1);
    const std::size_t leading = digits.find_first_not_of('0');
    if (leading == std::string::npos) continue;  // zero
    exponent += point - 1 - static_cast<int>(leading);
    digits = digits.substr(leading);
    digits.erase(digits.find_last_not_of('0') + 1);
    if (digits.size() < 2) continue;
    const std::string cut = digits.substr(0, digits.size() - 1);
    EXPECT_NE(read_back(negative, cut, exponent), x) << text;
    const std::string up = digits_plus_one(cut);
    const int up_exponent = up.size() > cut.size() ? exponent + 1 : exponent;
    EXPECT_NE(read_back(negative, up, up_exponent), x) << text;
  }
}

// The array encoder copies a number token that is already in its shortest form and formats the others; it
// must never tell them apart wrongly. Random tokens of every shape, both readers alike.
TEST(JsonNumber, NumberTokensReadAlikeByBothReaders) {
  std::mt19937 random(11);
  auto digits = [&](int count, bool leading_zero_allowed) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      char digit = static_cast<char>('0' + random() % 10);
      if (i == 0 && !leading_zero_allowed && digit == '0') digit = '1';
      text += digit;
    }
    return text;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string token = random() % 4 == 0 ? "-" : "";
    if (random() % 3 == 0) {
      token += "0";
    } else {
      token += digits(1 + random() % 18, false);
    }
    if (random() % 2) {
      token += "." + std::string(random() % 8, '0') + digits(1 + random() % 17, true);
    }
    if (random() % 5 == 0) token += (random() % 2 ? "e" : "E-") + std::to_string(random() % 30);
    const std::string expected = through_tree(token);
    ASSERT_NE(expected, fails) << token;
    ASSERT_EQ(through_array_encoder(token), expected) << token;
    const double back = std::strtod(expected.c_str(), nullptr);
    ASSERT_EQ(back, std::strtod(token.c_str(), nullptr)) << token;
  }
}

}  // namespace
