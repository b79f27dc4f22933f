// Repair of replies that simdjson refuses but the service reads: bytes that are not UTF-8 and lone
// surrogate escapes, each turned into U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace btx::json::detail {

// Writes `text` to `out` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD and, inside
// JSON strings, every \u escape of a surrogate that is not half of a valid pair replaced by \ufffd. Escapes
// are followed as JSON does, so "\\uD800" (an escaped backslash, then text) stays as it is. Returns false
// when there was nothing to replace. `out` gets room for simdjson's padding after the text.
bool repair(std::string_view text, std::string& out);

}  // namespace btx::json::detail
