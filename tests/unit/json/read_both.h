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

}  // namespace btx::json::testing
