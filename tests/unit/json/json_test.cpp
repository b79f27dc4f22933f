/*
 * Checks that a JSON reply gives the same bytes whether it is decoded into a tree and encoded, or
 * streamed by `encode_array_elements`. `through_tree` and `through_array_encoder` wrap the two
 * roads and turn a failure into one shared marker, so a test compares plain strings whatever the
 * outcome. Fixed tables pin the exact bytes, while seeded random replies set the two roads against
 * each other. Further tests cover number layout, text escaping, repeated names, the nesting limit
 * and a small thread stack. The tests share only constants and helper functions, so they may run
 * in any order.
 */
#include "json/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/escape.h"

namespace {

using namespace std::string_view_literals;
using btx::json::decode;
using btx::json::encode;
using btx::json::encode_array_elements;
using btx::json::EncodedElements;
using btx::json::Value;

// Cannot be mistaken for a result: no JSON value starts with `<`, and an encoded text starts with
// a quote.
constexpr std::string_view fails = "<does not decode>";

// Both ways a reply is read: decoded into a tree and encoded, or streamed through the array encoder as the
// one element of an array. They must agree byte for byte.
std::string through_tree(std::string_view input) {
  std::optional<Value> value = decode(input);
  if (!value) return std::string(fails);
  std::string out;
  encode(*value, out);
  return out;
}

// Wraps the input in brackets to make it the one element of an array, then returns that element's
// bytes. The result compares directly with what `through_tree` gives for the same input.
std::string through_array_encoder(std::string_view input) {
  const std::string reply = "[" + std::string(input) + "]";
  EncodedElements elements;
  // Leftovers of an earlier reply: one element that ends at 5, the length of "stale". The encoder
  // has to drop them, whether it succeeds or fails.
  elements.bytes = "stale";
  elements.ends = {5};
  if (!encode_array_elements(std::string_view(reply), elements)) {
    EXPECT_TRUE(elements.bytes.empty() && elements.ends.empty()) << input;
    return std::string(fails);
  }
  // An empty input takes this way as well: `[]` is a valid array without elements, while `decode`
  // rejects the bare input. Mapping it to `fails` keeps the two readers comparable.
  if (elements.size() == 0) return std::string(fails);  // the input was white space alone
  EXPECT_EQ(elements.size(), 1u) << input;
  // The expectation above does not stop the function, so the size is tested again before element 0
  // is read.
  return elements.size() == 1 ? std::string(elements[0]) : std::string("<wrong count>");
}

struct Row {
  std::string_view input;
  std::string_view expected;  // the cell encoding of the decoded value, or `fails`
};

// Nasty inputs: every edge of the format that a portal has sent or could send. Each runs through both
// readers; the expected bytes are the cell encoding.
const Row nasty_inputs[] = {
    // Literals and containers, with white space around and inside.
    {"null", "null"},
    {" \t\r\ntrue \n", "true"},
    {"false", "false"},
    {" null ", "null"},
    {" 1.5 ", "1.5"},
    {"\t\"x\"\n", "\"x\""},
    {"[null ,true\n,false ]", "[null,true,false]"},
    {"[ ]", "[]"},
    {"{ }", "{}"},
    {"[[],{},[[]]]", "[[],{},[[]]]"},
    {"[1, \"a\" ,null,true]", "[1,\"a\",null,true]"},
    // Objects: ascending byte order of the unescaped names, a repeated name takes its last value.
    {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
    {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
    {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
    {R"({"a":{"x":1},"a":[2]})", R"({"a":[2]})"},
    {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
    {R"({"b":{"d":1,"c":2},"a":[{"z":0,"y":1}]})", R"({"a":[{"y":1,"z":0}],"b":{"c":2,"d":1}})"},
    {"{\"\xc3\xa9\":1,\"z\":2,\"Z\":3}", "{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}"},
    {R"({"ab":1,"a":2,"":3,"a\u0000":4})", R"({"":3,"a":2,"a\u0000":4,"ab":1})"},
    {R"({"\u0062":1,"a":2})", R"({"a":2,"b":1})"},
    {R"({"<&>":1})", R"({"\u003c\u0026\u003e":1})"},
    {R"({"a":1,"b":{"y":1,"x":2},"c":3})", R"({"a":1,"b":{"x":2,"y":1},"c":3})"},
    // Texts: escapes resolved, then written by the cell encoding's table.
    {R"("plain text")", R"("plain text")"},
    {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
    {R"("\u0000\u0001\u001F\u0008\u000a\u007f")", "\"\\u0000\\u0001\\u001f\\b\\n\x7f\""},
    {R"("<>&\u003C\u003e\u0026")", R"("\u003c\u003e\u0026\u003c\u003e\u0026")"},
    {"\"\xe2\x80\xa8\xe2\x80\xa9\\u2028\\u2029\"", R"("\u2028\u2029\u2028\u2029")"},
    {"\"\xe2\x80\xa7\xe2\x80\xaa\xe2\x82\xac\"", "\"\xe2\x80\xa7\xe2\x80\xaa\xe2\x82\xac\""},
    {R"("\u00e9\u0416\u20AC")", "\"\xc3\xa9\xd0\x96\xe2\x82\xac\""},
    {"\"Привет, мир\"", "\"Привет, мир\""},
    {R"("\uD83D\uDE00\ud83d\ude00")", "\"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\""},
    {R"("\uFFFD")", "\"\xef\xbf\xbd\""},
    // Lone surrogate escapes become U+FFFD (written as its UTF-8 bytes, EF BF BD); escaped backslashes are
    // not escapes.
    {R"("\uD800")", "\"\xef\xbf\xbd\""},
    {R"("\uDC00")", "\"\xef\xbf\xbd\""},
    {R"("a\uD800\u0041")",
     "\"a\xef\xbf\xbd"
     "A\""},
    {R"("\uD800\uD800\uDC00")", "\"\xef\xbf\xbd\xf0\x90\x80\x80\""},
    {R"("\uDE00\uD83D")", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
    {R"("\uD83D")", "\"\xef\xbf\xbd\""},
    {R"("\\uD800")", R"("\\uD800")"},
    {R"("\\\uD800")", "\"\\\\\xef\xbf\xbd\""},
    {R"(["\\", "\uDC00"])", "[\"\\\\\",\"\xef\xbf\xbd\"]"},
    {R"({"\uD800":"\uDFFF"})", "{\"\xef\xbf\xbd\":\"\xef\xbf\xbd\"}"},
    // Bytes that are not UTF-8 become U+FFFD, one per byte.
    {"\"\xff\"", "\"\xef\xbf\xbd\""},
    {"\"a\xc3\"", "\"a\xef\xbf\xbd\""},
    {"\"\xc0\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
    {"\"\xed\xa0\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    {"\"\xf4\x90\x80\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    {"\"\xe2\x82\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
    {"\"\xe2\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
    {"\"\x80\xbf"
     "abc\xd0\x96\"",
     "\"\xef\xbf\xbd\xef\xbf\xbd"
     "abc\xd0\x96\""},
    {"\"\xff\\uD800<\"", "\"\xef\xbf\xbd\xef\xbf\xbd\\u003c\""},
    {"{\"\xff\":1,\"a\":\"\xfe\"}", "{\"a\":\"\xef\xbf\xbd\",\"\xef\xbf\xbd\":1}"},
    {"[\"\xff\"]", "[\"\xef\xbf\xbd\"]"},
    // Numbers: through a double, shortest round-trip digits.
    {"100", "100"},
    {"1.5", "1.5"},
    {"1.50", "1.5"},
    {"1E2", "100"},
    {"1.0", "1"},
    {"0.0", "0"},
    {"-0", "-0"},
    {"-0.0", "-0"},
    {"-1e-400", "-0"},
    {"0.1", "0.1"},
    {"0.30000000000000004", "0.30000000000000004"},
    {"0.000001", "0.000001"},
    {"0.00000123", "0.00000123"},
    {"0.0000001", "1e-7"},
    {"1e-10", "1e-10"},
    {"1.5e-7", "1.5e-7"},
    {"-1.5E-7", "-1.5e-7"},
    {"1e21", "1e+21"},
    {"1e20", "100000000000000000000"},
    {"1e+300", "1e+300"},
    {"5e-324", "5e-324"},
    {"1.7976931348623157e308", "1.7976931348623157e+308"},
    {"9007199254740993", "9007199254740992"},
    {"999999999999999868928", "999999999999999900000"},
    {"123456789012345", "123456789012345"},
    {"1234567890123456789", "1234567890123456800"},
    {"123456789012345678901234567890", "1.2345678901234568e+29"},
    {"0.1234567890123456789", "0.12345678901234568"},
    {"-12.25", "-12.25"},
    {"[1e400]", fails},
    {"01", fails},
    {"-01", fails},
    {"1.", fails},
    {".5", fails},
    {"+1", fails},
    {"-", fails},
    {"1e", fails},
    {"0x10", fails},
    {"NaN", fails},
    {"Infinity", fails},
    // Not JSON, or not one value.
    {"", fails},
    {"   ", fails},
    {"[1,]", fails},
    {"[1 2]", fails},
    {"[,1]", fails},
    {"[1,,2]", fails},
    {R"({"a" 1})", fails},
    {R"({"a":1,})", fails},
    {R"({"a":})", fails},
    {"{,}", fails},
    {"{1:2}", fails},
    {"{'a':1}", fails},
    {R"({"a":1])", fails},
    {"[1}", fails},
    {"[1]]", fails},
    {"[1] x", fails},
    {"[", fails},
    {"]", fails},
    {"1 2", fails},
    {R"("a" "b")", fails},
    {"nul", fails},
    {"nulll", fails},
    {"tru", fails},
    {"[truex]", fails},
    {"\"abc", fails},
    {"\"a\tb\"", fails},
    {R"("\x")", fails},
    {R"("\u12")", fails},
    {R"("\uZZZZ")", fails},
    {R"("\uD800\x")", fails},
    {"[1]\xff", fails},
    {"\xff", fails},
};

// The row's input is printed on a mismatch, along with which reader went wrong, since one loop
// covers the whole table.
TEST(Json, NastyInputsReadAlikeByBothReaders) {
  for (const Row& row : nasty_inputs) {
    EXPECT_EQ(through_tree(row.input), row.expected) << "decode: " << row.input;
    EXPECT_EQ(through_array_encoder(row.input), row.expected) << "array encoder: " << row.input;
  }
}

// A reply whose buffer has room for the parser's padding is read in place, others through a copy; both the
// same.
TEST(Json, ReadsOwnedTextsWithOrWithoutSpareCapacity) {
  for (const Row& row : nasty_inputs) {
    std::string roomy;
    // `assign` keeps the reserved capacity, so at least 200 bytes stay free behind the text. The
    // other string asks for its spare room to be given back, which the standard library may
    // decline.
    roomy.reserve(row.input.size() + 200);
    roomy.assign(row.input);
    std::string tight(row.input);
    tight.shrink_to_fit();
    // Hands `decode` the `std::string` itself, where `through_tree` passes a view that knows
    // nothing of capacity.
    for (const std::string* text : {&roomy, &tight}) {
      std::optional<Value> value = decode(*text);
      std::string out = value ? std::string() : std::string(fails);
      if (value) encode(*value, out);
      EXPECT_EQ(out, row.expected) << row.input;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Numbers

std::string number_text(double x) {
  std::string out;
  btx::json::append_number(x, out);
  return out;
}

// Pins the switch between plain and exponent layout. 0.000001 and the double just below 1e21 are
// written plain, while the double just below 0.000001 and 1e21 itself take an exponent. The
// literal 9007199254740993.0 is already rounded to ...992 before the call, because a double cannot
// hold 2^53 + 1.
TEST(Json, NumberFormatting) {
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
  // Goes from the last digit to the first, turning each 9 into 0 until a digit can take the carry:
  // "129" becomes "130". Testing before the decrement ends the unsigned countdown without
  // wrapping.
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  // Reached when the digits were all 9: "99" gives "100", one digit longer. The caller sees the
  // longer text and raises its exponent by one.
  return "1" + digits;
}

// Puts the point after the first digit and lets `strtod` read the result: digits "25" with
// exponent -5 become "2.5e-5". A single digit gives a form like "2.e-5", which `strtod` accepts.
// `digits` must not be empty, or `substr(1)` throws.
double read_back(bool negative, const std::string& digits, int exponent) {
  const std::string text =
      (negative ? "-" : "") + digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(exponent);
  return std::strtod(text.c_str(), nullptr);
}

// Every double reads back as itself, and no string of fewer significant digits would: neither neighbour at
// one digit less (the value cut to one digit less, and that plus one unit) reads back as the same double.
TEST(Json, NumbersAreShortestRoundTrip) {
  // The fixed seed makes the generator produce the same numbers on each run, so a failure can be
  // repeated.
  std::mt19937_64 random(20240531);
  for (int i = 0; i < 20000; ++i) {
    double x;
    // Even rounds take any 64 bits as a double, which reaches the whole exponent range. Odd rounds
    // scale an integer below 2^53 by a power of two from -120 to 39, so the values stay below 2^92
    // and many fall near 1e-6 and 1e21.
    if (i % 2 == 0) {
      const std::uint64_t bits = random();
      std::memcpy(&x, &bits, sizeof x);
    } else {
      // values near the plain/exponent boundaries and ordinary magnitudes
      x = std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 160) - 120);
    }
    // Random bits can also form an infinity or a NaN, which JSON cannot write as a number.
    if (!std::isfinite(x)) continue;
    const std::string text = number_text(x);
    const double back = std::strtod(text.c_str(), nullptr);
    // Comparing the bytes tells -0 from 0, which `==` would treat as equal.
    ASSERT_EQ(std::memcmp(&back, &x, sizeof x), 0) << text;

    // The significant digits and the decimal exponent of what was written.
    const bool negative = text[0] == '-';
    std::string digits;
    int exponent = 0;
    int point = -1;
    std::size_t e = text.find('e');
    // `negative` counts as 0 or 1 here and so skips the minus sign. Without an exponent `e` is
    // `npos`, and the minimum falls back to the text's length.
    for (std::size_t k = negative; k < std::min(e, text.size()); ++k) {
      if (text[k] == '.') {
        point = static_cast<int>(digits.size());
      } else {
        digits.push_back(text[k]);
      }
    }
    // Without a point, all digits stand before it: "100" gives 3, and so the decimal exponent 2.
    if (point < 0) point = static_cast<int>(digits.size());
    if (e != std::string::npos) exponent = std::atoi(text.c_str() + e + 1);
    const std::size_t leading = digits.find_first_not_of('0');
    if (leading == std::string::npos) continue;  // zero
    // Makes the exponent that of the first nonzero digit. For "0.000025" the digits are "0000025",
    // `point` is 1 and `leading` is 5, so the exponent is 0 + 1 - 1 - 5 = -5 and the digits left
    // are "25", that is 2.5e-5.
    exponent += point - 1 - static_cast<int>(leading);
    digits = digits.substr(leading);
    // Trailing zeros only fill places and are not significant: "100" counts as the single digit
    // "1". The exponent belongs to the first digit, so it stays the same.
    digits.erase(digits.find_last_not_of('0') + 1);
    // A single digit cannot be shortened any further.
    if (digits.size() < 2) continue;
    // The two candidates enclose the value from both sides. For 995 the digits are "995" with
    // exponent 2: the cut "99" reads as 990, and one unit more reads as 1000. If either gave back
    // `x`, the written text would not have been the shortest.
    const std::string cut = digits.substr(0, digits.size() - 1);
    EXPECT_NE(read_back(negative, cut, exponent), x) << text;
    const std::string up = digits_plus_one(cut);
    // For the cut "99" the next digits are "100", which mean 1.00e3 rather than 1.00e2, so the
    // exponent goes from 2 to 3.
    const int up_exponent = up.size() > cut.size() ? exponent + 1 : exponent;
    EXPECT_NE(read_back(negative, up, up_exponent), x) << text;
  }
}

// The array encoder copies a number token that is already in its shortest form and formats the others; it
// must never tell them apart wrongly. Random tokens of every shape, both readers alike.
TEST(Json, NumberTokensReadAlikeByBothReaders) {
  std::mt19937 random(11);
  // Makes `count` random digits. For an integer part a first 0 is changed to 1, since JSON forbids
  // leading zeros and a token like "01" would not decode.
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
    // Up to seven zeros follow the point before the random digits, which gives small values such
    // as "0.00000001". The last digit may be 0 as well, so many tokens are not in their shortest
    // form.
    if (random() % 2) {
      token += "." + std::string(random() % 8, '0') + digits(1 + random() % 17, true);
    }
    // Exponents stay between -29 and 29 and the integer part has at most 18 digits, so each token
    // stays below 1e47. That is far inside the range of a double, and no token may fail to decode.
    if (random() % 5 == 0) token += (random() % 2 ? "e" : "E-") + std::to_string(random() % 30);
    const std::string expected = through_tree(token);
    ASSERT_NE(expected, fails) << token;
    ASSERT_EQ(through_array_encoder(token), expected) << token;
    // Agreement alone would miss an error that both readers share, so the encoded text is also
    // checked against `strtod` on the original token.
    const double back = std::strtod(expected.c_str(), nullptr);
    ASSERT_EQ(back, std::strtod(token.c_str(), nullptr)) << token;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Text escaping

TEST(Json, EscapingTables) {
  // The literal `"\xff" "a\xc3"` is split because a hex escape takes in all hex digits that
  // follow, and `a` is one of them. Bytes that are not UTF-8 come out one replacement per byte:
  // the cut-off sequence E2 80 gives two.
  const struct {
    std::string_view text;
    std::string_view cell;
    std::string_view minimal;
  } rows[] = {
      {"", "", ""},
      {"plain / text", "plain / text", "plain / text"},
      {"q\"b\\", R"(q\"b\\)", R"(q\"b\\)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)", R"(\b\f\n\r\t)"},
      {"\x01\x1f\x0b"sv, R"(\u0001\u001f\u000b)", R"(\u0001\u001f\u000b)"},
      {"a\0b"sv, R"(a\u0000b)", R"(a\u0000b)"},
      {"<a href=\"x\">&</a>", R"(\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e)", R"(<a href=\"x\">&</a>)"},
      {"\x7f", "\x7f", "\x7f"},
      {"Выгрузка: ёж", "Выгрузка: ёж", "Выгрузка: ёж"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)", "\xe2\x80\xa8|\xe2\x80\xa9"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xff"
       "a\xc3",
       R"(\ufffda\ufffd)", R"(\ufffda\ufffd)"},
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)", R"(\ufffd\ufffd\ufffd)"},
      {"\xc0\xaf\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd\ufffd\ufffd)", R"(\ufffd\ufffd\ufffd\ufffd\ufffd)"},
      {"\xf4\x8f\xbf\xbf\xf4\x90\x80\x80", "\xf4\x8f\xbf\xbf\\ufffd\\ufffd\\ufffd\\ufffd",
       "\xf4\x8f\xbf\xbf\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xe2\x80", R"(\ufffd\ufffd)", R"(\ufffd\ufffd)"},
      // Long enough for the block scan, with the byte to escape at every position of a block.
      {"0123456789abcdef<0123456789abcde\"0123456789abcdef\x01",
       R"(0123456789abcdef\u003c0123456789abcde\"0123456789abcdef\u0001)",
       R"(0123456789abcdef<0123456789abcde\"0123456789abcdef\u0001)"},
      {"Привет, мир! Привет, мир!\xe2\x80\xa8Привет\xff", "Привет, мир! Привет, мир!\\u2028Привет\\ufffd",
       "Привет, мир! Привет, мир!\xe2\x80\xa8Привет\\ufffd"},
  };
  for (const auto& row : rows) {
    // The prefix must survive, since both escapers add to the end of a string that may already
    // hold output.
    std::string cell = "x";
    btx::json::append_escaped_text(row.text, cell);
    EXPECT_EQ(cell, "x" + std::string(row.cell)) << row.text;
    std::string minimal = "x";
    btx::json::append_minimal_escaped(row.text, minimal);
    EXPECT_EQ(minimal, "x" + std::string(row.minimal)) << row.text;
    EXPECT_EQ(btx::json::minimal_escaped(row.text), row.minimal) << row.text;
  }
}

// The block scan must find a byte to escape wherever it sits, and never read past the text.
TEST(Json, EscapingFindsEveryPositionOfLongTexts) {
  for (std::size_t length = 1; length <= 40; ++length)
    for (std::size_t at = 0; at < length; ++at) {
      std::string text(length, 'a');
      // `&` is a byte that the cell form escapes and `a` is not, so exactly one replacement is
      // due.
      text[at] = '&';
      std::string expected(text);
      expected.replace(at, 1, "\\u0026");
      std::string out;
      btx::json::append_escaped_text(std::string_view(text), out);
      EXPECT_EQ(out, expected);
      // JSON allows a bare `&` inside a string, so the quoted text is a valid reply, and the array
      // encoder has to find and escape the byte by itself.
      std::string through = through_array_encoder("\"" + text + "\"");
      EXPECT_EQ(through, "\"" + expected + "\"");
    }
}

// ---------------------------------------------------------------------------------------------------------
// Trees

TEST(Json, TreeKeepsReplyOrderAndFindsMembers) {
  // The name `b` comes twice: it keeps its first position and takes the later value 2, which
  // leaves three members. The tree keeps the order of the reply; sorting by name shows up only in
  // the encoded bytes.
  std::optional<Value> value = decode(R"({"b":1,"a":{"x":"y"},"b":2,"c":null})");
  ASSERT_TRUE(value && value->is_object());
  const btx::json::Object& members = value->object();
  // Stops the test on a wrong count, before the members are read by index.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "b");
  EXPECT_EQ(members[0].second.number(), 2);
  EXPECT_EQ(members[1].first, "a");
  EXPECT_EQ(members[2].first, "c");
  ASSERT_NE(value->find("a"), nullptr);
  EXPECT_EQ(value->find("a")->find("x")->text(), "y");
  EXPECT_TRUE(value->find("c")->is_null());
  EXPECT_EQ(value->find("A"), nullptr);
  EXPECT_EQ(value->find("a")->find("x")->find("x"), nullptr);  // not an object
}

// Large objects take another road to merge repeated names; the result is the same rule.
TEST(Json, RepeatedNamesInLargeObjects) {
  std::string reply = "{";
  // Names repeat every 40 members, so `k0` to `k19` appear three times and `k20` to `k39` twice.
  for (int i = 0; i < 100; ++i) reply += "\"k" + std::to_string(i % 40) + "\":" + std::to_string(i) + ",";
  // Gives `k0` one more value and also supplies the member that has to follow the loop's last
  // comma.
  reply += "\"k0\":-1}";
  std::optional<Value> value = decode(reply);
  ASSERT_TRUE(value);
  const btx::json::Object& members = value->object();
  ASSERT_EQ(members.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(members[i].first, "k" + std::to_string(i));
    // The last value of a name comes from its last round. `k5` is set at 5, 45 and 85, so 85
    // stays; `k25` is set at 25 and 65, so 65 stays. `k0` ends at the -1 added after the loop.
    const int last = i == 0 ? -1 : (i < 20 ? 80 + i : 40 + i);
    EXPECT_EQ(members[i].second.number(), last) << i;
  }
  EXPECT_EQ(through_array_encoder(reply), through_tree(reply));
}

// Values built by hand may repeat a name; the writer keeps the last, as the reader would.
TEST(Json, EncodesBuiltValues) {
  Value object;
  // Building the members directly skips the merging that `decode` does, so the object really holds
  // `z` twice when it reaches the writer.
  object.data = btx::json::Object{{"z", Value{1.0}}, {"a", Value{std::string("<")}}, {"z", Value{true}}};
  Value array;
  // A default-made `Value` is written as `null`. The array also covers empty containers and an
  // object below the top level.
  array.data = btx::json::Array{Value{}, object, Value{btx::json::Array{}}, Value{btx::json::Object{}}};
  std::string out;
  encode(array, out);
  EXPECT_EQ(out, R"([null,{"a":"\u003c","z":true},[],{}])");
}

// ---------------------------------------------------------------------------------------------------------
// Depth

std::string nested(int depth, bool objects) {
  // Builds `depth` containers around a 1. Even levels are arrays, and odd levels are objects if
  // `objects` is set: depth 3 gives `[{"k":[1]}]`. The outermost level is an array either way,
  // which the array encoder needs. The second loop counts down so that each closing bracket
  // matches its opening one.
  std::string text;
  for (int i = 0; i < depth; ++i) text += objects && i % 2 ? "{\"k\":" : "[";
  text += "1";
  for (int i = depth; i-- > 0;) text += objects && i % 2 ? "}" : "]";
  return text;
}

TEST(Json, NestingLimit) {
  for (bool objects : {false, true}) {
    // The text has no white space, and its objects have one member each, so it is already in
    // encoded form and must come back unchanged.
    const std::string deepest = nested(btx::json::max_depth, objects);
    EXPECT_EQ(through_tree(deepest), deepest);
    EXPECT_EQ(through_tree(nested(btx::json::max_depth + 1, objects)), fails);
    // A depth far beyond the limit has to end in an ordinary failure too, not in an exhausted
    // stack.
    EXPECT_EQ(through_tree(nested(200000, objects)), fails);
    // The array encoder's elements sit one level down.
    EncodedElements elements;
    // The outer bracket of the reply counts as a level. With `max_depth` levels in all, the
    // element inside it has one level less and still passes.
    EXPECT_TRUE(encode_array_elements(nested(btx::json::max_depth, objects), elements));
    EXPECT_FALSE(encode_array_elements(nested(btx::json::max_depth + 1, objects), elements));
  }
}

// Request threads run with 256 KiB stacks; the deepest reply must decode, copy, encode and be destroyed well
// inside half that.
TEST(Json, DeepestRepliesFitSmallThreadStacks) {
  // Carries the reply into the thread and the results out again. The reply has `max_depth` - 1
  // levels because the thread later wraps it in one more array, which brings the array encoder
  // exactly to the limit.
  struct Work {
    std::string reply;
    std::string encoded;
    bool array_encoded = false;
  } work{nested(btx::json::max_depth - 1, true), {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 128 * 1024);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer that
  // `pthread_create` takes; its data comes through the `void*` argument.
  auto run = [](void* argument) -> void* {
    auto* w = static_cast<Work*>(argument);
    std::optional<Value> value = decode(w->reply);
    if (value) {
      const Value copy = *value;  // copied and destroyed without recursion too
      Value assigned;
      // Covers copy assignment besides the copy construction above. The decoded value is then
      // dropped, so `encode` works on a copy that has outlived its source.
      assigned = copy;
      value.reset();
      encode(assigned, w->encoded);
    }
    EncodedElements elements;
    w->array_encoded = encode_array_elements("[" + w->reply + "]", elements);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, &work), 0);
  // The thread writes into `work`, which lives on this function's stack. Joining first keeps it
  // alive long enough and makes the results visible to the checks below.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(work.encoded, work.reply);
  EXPECT_TRUE(work.array_encoded);
}

// ---------------------------------------------------------------------------------------------------------
// The array encoder

TEST(Json, ArrayEncoderRepliesOfEveryKind) {
  // `null` is accepted as a list without elements, while an object, a text, a number or a boolean
  // at the top is refused. Refused rows list no elements, so the same size check also shows that a
  // failure leaves none behind.
  const struct {
    std::string_view reply;
    bool ok;
    std::vector<std::string_view> elements;
  } rows[] = {
      {"null", true, {}},
      {" null ", true, {}},
      {"[]", true, {}},
      {R"([["ID","TITLE"],[1,"A<B"],["2",null,{"b":1,"a":[]}]])",
       true,
       {R"(["ID","TITLE"])", R"([1,"A\u003cB"])", R"(["2",null,{"a":[],"b":1}])"}},
      {R"([1,"x",true,null,{}])", true, {"1", R"("x")", "true", "null", "{}"}},
      {"[\"\xff\",\"\\uD800\"]", true, {"\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""}},
      {"{}", false, {}},
      {R"({"error":"x"})", false, {}},
      {R"("text")", false, {}},
      {"1", false, {}},
      {"true", false, {}},
      {"null x", false, {}},
      {"[1] [2]", false, {}},
      {"[1,2", false, {}},
      {"", false, {}},
      {"<html>403</html>", false, {}},
  };
  for (const auto& row : rows) {
    EncodedElements out;
    out.bytes = "stale";
    // Two old elements, "s" and "tale", that must not show up in the new result.
    out.ends = {1, 5};
    EXPECT_EQ(encode_array_elements(row.reply, out), row.ok) << row.reply;
    ASSERT_EQ(out.size(), row.elements.size()) << row.reply;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], row.elements[i]) << row.reply;
    // A count of zero alone would not show that the old bytes are gone.
    if (row.elements.empty()) {
      EXPECT_TRUE(out.bytes.empty()) << row.reply;
    }
  }
}

// Random rows built from nasty pieces: the streaming encoder and the tree agree on every one.
TEST(Json, ArrayEncoderAgreesWithTreeOnRandomRows) {
  const std::string_view pieces[] = {
      "0",
      "-0",
      "1.50",
      "1e21",
      "0.0000001",
      "-12.5e3",
      "123456789012345678",
      "0.000123",
      "1E-2",
      "null",
      "true",
      "false",
      "\"\"",
      R"("a\"b\\c")",
      R"("<&>")",
      R"("\u00e9\u0416")",
      "\"Привет\"",
      R"("\uD83D\uDE00")",
      R"("\uD800x")",
      "\"\xff\xfe\"",
      "\"\xe2\x80\xa8\"",
      R"("\/\b\u001f")",
      R"({"b":1,"a":2,"b":3})",
      R"({"z":{"y":[1,{"x":0,"w":1}]},"a":null})",
      "[]",
      "{}",
      R"({"\u0061":1,"a":2})",
      "\"0123456789abcdef0123456789abcdef<\"",
  };
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::string reply = "[";
    // Between 0 and 4 rows with 0 to 7 cells each, so empty replies and empty rows occur too.
    const int rows = static_cast<int>(random() % 5);
    for (int r = 0; r < rows; ++r) {
      if (r) reply += ",";
      reply += random() % 4 ? "[" : "{";
      // Reads the random choice back from the text, so that names and the closing bracket match
      // it.
      const bool object = reply.back() == '{';
      const int cells = static_cast<int>(random() % 8);
      for (int c = 0; c < cells; ++c) {
        if (c) reply += " , ";
        // Only four names exist, so a row of five or more cells must repeat one, which makes both
        // readers merge members.
        if (object) reply += "\"k" + std::to_string(random() % 4) + "\":";
        reply += pieces[random() % std::size(pieces)];
      }
      reply += object ? "}" : "]";
    }
    reply += "]";
    std::optional<Value> tree = decode(reply);
    // Each piece is valid JSON by itself, even the ones with bad bytes or a lone surrogate, so the
    // reply has to decode.
    ASSERT_TRUE(tree) << reply;
    EncodedElements elements;
    ASSERT_TRUE(encode_array_elements(reply, elements)) << reply;
    // The loop below indexes both sides with one counter, so differing counts must stop the test
    // here.
    ASSERT_EQ(elements.size(), tree->array().size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
      std::string expected;
      encode(tree->array()[i], expected);
      EXPECT_EQ(elements[i], expected) << reply;
    }
  }
}

}  // namespace
