// The parts of a JSON container as the bytes the text holds: an object's members and an array's elements,
// found by the reader's plain scan (reply_pieces.h), never decoded.
//
// The batch reader passes records on as the bytes the portal sent and only looks into the few members that
// carry its structure (a batch reply's command maps, a list reply's `result`), so it takes replies apart
// this way and decodes only what it must check.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace btx::json {

// The members of the JSON object `text` (white space around it allowed) as (name, value bytes), in order;
// nullopt when `text` is not one object. Names are given as written, without their quotes (escapes are not
// undone); the values' own bytes are not checked.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> member_spans(std::string_view text);

// The elements of the JSON array `text` (white space around it allowed) as their bytes; nullopt when `text`
// is not one array.
std::optional<std::vector<std::string_view>> element_spans(std::string_view text);

// The value of the first member named `name` among `members`, or the empty view.
std::string_view member_span(const std::vector<std::pair<std::string_view, std::string_view>>& members,
                             std::string_view name);

}  // namespace btx::json
