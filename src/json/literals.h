// The JSON literals, as the reader checks them and the writers write them.
#pragma once

#include <string_view>

namespace btx::json::detail {

inline constexpr std::string_view kNullLiteral = "null";
inline constexpr std::string_view kTrueLiteral = "true";
inline constexpr std::string_view kFalseLiteral = "false";

}  // namespace btx::json::detail
