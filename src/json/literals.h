// The JSON literals, as the reader checks them and the writers write them.
#pragma once

#include <string_view>

namespace btx::json::detail {

inline constexpr std::string_view null_literal = "null";
inline constexpr std::string_view true_literal = "true";
inline constexpr std::string_view false_literal = "false";

}  // namespace btx::json::detail
