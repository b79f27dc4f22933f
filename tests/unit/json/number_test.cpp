#include "json/number.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/read_both.h"

namespace {

using namespace btx::json::testing;
using btx::json::decode;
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

// ---------------------------------------------------------------------------------------------------------
// Reading numbers against an independent reference

// The cell encoding of the number `text` by references that share no code with the reader: glibc's strtod
// for the double (correctly rounded; the test runs in the "C" locale) and std::to_chars for its shortest
// digits, laid out plain (digits moved by the exponent, zeros added) or with the exponent (without leading
// zeros). `fails` when the number is too large for a double.
std::string reference_cell(const std::string& text) {
  const double x = std::strtod(text.c_str(), nullptr);
  if (std::isinf(x)) return std::string(fails);
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(x), std::chars_format::scientific);
  const std::string scientific(buffer, end.ptr);  // d[.ddd]e(+|-)xx
  const std::size_t e = scientific.find('e');
  std::string digits = scientific.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);
  const int exponent = std::stoi(scientific.substr(e + 1));
  std::string out = x < 0 ? "-" : "";
  const double magnitude = std::fabs(x);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    if (exponent < 0) {
      out += "0." + std::string(-exponent - 1, '0') + digits;
    } else if (static_cast<int>(digits.size()) <= exponent + 1) {
      out += digits + std::string(exponent + 1 - digits.size(), '0');
    } else {
      out += digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
    }
  } else {
    out += scientific.substr(0, e) + (exponent < 0 ? "e-" : "e+") + std::to_string(std::abs(exponent));
  }
  return out;
}

// Decimal texts of every shape a reply may hold: 1 to 40 significant digits, leading zeros and "0." forms,
// exponents from -400 to +400 in both cases and with or without a sign, both signs, subnormals, numbers
// beyond the double range both ways, and texts just at, below and above the halfway point between two
// neighbouring doubles.
std::vector<std::string> number_table() {
  std::mt19937_64 random(20240601);
  std::vector<std::string> table = {
      "0.84342001596306979660",
      "0.24621276122723390850",
      "-0.20956209314470413480E246",
      "1e400",
      "-1e400",
      "1e-400",
      "-1e-400",
      "4.9e-324",
      "2.4703282292062327e-324",
      "2.4703282292062328e-324",
      "2.2250738585072011e-308",
      "2.2250738585072014e-308",
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      "17976931348623158079e289",
      "0.17976931348623157081e309",
      "9007199254740993",
      "9007199254740993.0000000000000000001",
      "0.000000000000000000000000000000000000001",
      "123456789012345678901234567890",
      "1234567890123456789012345678901234567890e-20",
      // Zeros with exponents beyond any integer type: the grammar allows them, and they are zero.
      "0.00e00140000000000013497908315972735480",
      "-0e-99999999999999999999",
      "0E+123456789012345678901234567890",
      "12300000000020001e-3005701995957044613449020",
      "-12300000000020001e+3005701995957044613449020",
  };
  auto digit_text = [&](int count) {
    std::string text(1, static_cast<char>('1' + random() % 9));
    for (int i = 1; i < count; ++i) text += static_cast<char>('0' + random() % 10);
    if (random() % 4 == 0) text.back() = '0';  // trailing zeros too
    return text;
  };
  for (int i = 0; i < 60000; ++i) {
    std::string text = random() % 2 ? "-" : "";
    const int count = 1 + static_cast<int>(random() % 40);
    const std::string digits = digit_text(count);
    switch (random() % 3) {
      case 0:  // an integer part and maybe a fraction
      {
        const std::size_t point = 1 + random() % count;
        text += digits.substr(0, point);
        if (point < digits.size()) text += "." + digits.substr(point);
        break;
      }
      case 1:  // "0." and leading zeros
        text += "0." + std::string(random() % 30, '0') + digits;
        break;
      default:  // digits alone, all of them as the integer
        text += digits;
        break;
    }
    if (random() % 3 != 0) {
      const char* const marks[] = {"e", "E", "e+", "E-", "e-"};
      const int exponent = static_cast<int>(random() % 801) - 400;
      const char* mark = marks[random() % 5];
      if (exponent < 0) mark = random() % 2 ? "e-" : "E-";
      text += mark + std::to_string(exponent < 0 ? -exponent : exponent);
    }
    table.push_back(std::move(text));
  }
  // Subnormals and the smallest normals.
  for (int i = 0; i < 3000; ++i) {
    const int count = 1 + static_cast<int>(random() % 40);
    const std::string digits = digit_text(count);
    const int exponent = -330 + static_cast<int>(random() % 25) - (count - 1);
    table.push_back(digits.substr(0, 1) + (count > 1 ? "." + digits.substr(1) : "") + "e" +
                    std::to_string(exponent + count - 1));
  }
  // Halfway points: the exact decimal of (d + next(d)) / 2, which long double holds exactly; also cut to 40
  // digits and nudged a unit up in the last digit.
  for (int i = 0; i < 3000; ++i) {
    double d;
    do {
      const std::uint64_t bits = random() & 0x7FEFFFFFFFFFFFFFull;
      std::memcpy(&d, &bits, sizeof d);
    } while (!std::isfinite(d) || std::fabs(d) < 1e-30 || std::fabs(d) > 1e30);
    const long double halfway = (static_cast<long double>(d) + std::nextafter(d, INFINITY)) / 2;
    char buffer[200];
    std::snprintf(buffer, sizeof buffer, "%.120Le", halfway);
    std::string exact(buffer);
    const std::size_t e = exact.find('e');
    std::string mantissa = exact.substr(0, e);
    const std::string exponent = exact.substr(e);
    mantissa.erase(mantissa.find_last_not_of('0') + 1);
    table.push_back(mantissa + exponent);
    if (mantissa.size() > 42) {
      std::string cut = mantissa.substr(0, 42);  // "d." and 40 digits
      table.push_back(cut + exponent);
      if (cut.back() != '9') {
        ++cut.back();
        table.push_back(cut + exponent);
      }
    }
  }
  return table;
}

// Every number of the table reads as the correctly rounded double, through both readers, and is written by
// the cell rules; one beyond the double range does not decode.
TEST(JsonNumber, ReadsEveryNumberCorrectlyRounded) {
  int failures = 0;
  for (const std::string& text : number_table()) {
    const std::string expected = reference_cell(text);
    const std::string tree = through_tree(text);
    const std::string array = through_array_encoder(text);
    if (tree != expected || array != expected) {
      ADD_FAILURE() << text << ": expected " << expected << ", decode gave " << tree << ", the array encoder "
                    << array;
      if (++failures == 20) break;
    }
    if (expected == fails) continue;
    std::optional<Value> value = decode(text);
    ASSERT_TRUE(value && value->is_number()) << text;
    const double reference = std::strtod(text.c_str(), nullptr);
    const double read = value->number();
    EXPECT_EQ(std::memcmp(&read, &reference, sizeof read), 0) << text;
  }
}

}  // namespace
