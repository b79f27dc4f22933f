/*
 * Passes text through byte for byte, either appended to `out` or returned as a new string.
 */
#include "service/json_escape.h"
namespace btx::json {
void append_escaped_text(std::string_view text, std::string& out) { out.append(text); }
void append_minimal_escaped(std::string_view text, std::string& out) { out.append(text); }
std::string minimal_escaped(std::string_view text) { return std::string(text); }
}  // namespace btx::json
