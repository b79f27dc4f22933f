// Decoding a reply into a Value tree.
//
// The reader is lenient where portals are sloppy and strict where JSON is: a text holding bytes that are not
// valid UTF-8, or a lone surrogate escape, still decodes (each becomes U+FFFD); anything else that is not one
// JSON value with only white space around it does not decode, and neither does a value nested deeper than
// 1024 levels. Every number decodes to the double nearest to it; one too large for a double does not decode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace btx::json {

// Deepest nesting a reply may have and still decode.
inline constexpr int kMaxDepth = 1024;

// Decodes `text` as one JSON value; nullopt when it does not decode. The std::string form reads the text in
// place when its capacity leaves 64 spare bytes after it (the HTTP client's bodies do); otherwise the text is
// copied once into a buffer the thread keeps.
std::optional<Value> decode(std::string_view text);
std::optional<Value> decode(const std::string& text);
std::optional<Value> decode(const char* text);

}  // namespace btx::json
