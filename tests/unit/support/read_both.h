// Both ways a reply is read, for the reader tests: decoded into a tree and encoded, or streamed through the
// array encoder as the one element of an array. They must agree byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "json/array_elements.h"
#include "json/decode.h"
#include "json/encode.h"

namespace btx::json::testing {

inline constexpr std::string_view fails = "<does not decode>";

inline std::string through_tree(std::string_view input) {
  std::optional<Value> value = decode(input);
  if (!value) return std::string(fails);
  std::string out;
  encode(*value, out);
  return out;
}

inline std::string through_array_encoder(std::string_view input) {
  const std::string reply = "[" + std::string(input) + "]";
  EncodedElements elements;
  elements.bytes = "stale";
  elements.ends = {5};
  if (!encode_array_elements(std::string_view(reply), elements)) {
    EXPECT_TRUE(elements.bytes.empty() && elements.ends.empty()) << input;
    return std::string(fails);
  }
  if (elements.size() == 0) return std::string(fails);  // the input was white space alone
  EXPECT_EQ(elements.size(), 1u) << input;
  return elements.size() == 1 ? std::string(elements[0]) : std::string("<wrong count>");
}

struct Row {
  std::string_view input;
  std::string_view expected;  // the cell encoding of the decoded value, or `fails`
};

// Nasty inputs: every edge of the format that a portal has sent or could send. Each runs through both
// readers; the expected bytes are the cell encoding.
inline const Row nasty_inputs[] = {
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

}  // namespace btx::json::testing
