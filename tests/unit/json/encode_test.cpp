#include "json/encode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using btx::json::encode;
using btx::json::Value;

// Values built by hand may repeat a name; the writer keeps the last, as the reader would.
TEST(JsonEncode, EncodesBuiltValues) {
  Value object;
  object.data = btx::json::Object{{"z", Value{1.0}}, {"a", Value{std::string("<")}}, {"z", Value{true}}};
  Value array;
  array.data = btx::json::Array{Value{}, object, Value{btx::json::Array{}}, Value{btx::json::Object{}}};
  std::string out;
  encode(array, out);
  EXPECT_EQ(out, R"([null,{"a":"\u003c","z":true},[],{}])");
}

}  // namespace
