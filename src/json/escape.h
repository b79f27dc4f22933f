// Text escaping for JSON output, in the two strengths the service uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace btx::json {

// Cell encoding of a text (without the quotes): `"` `\` and control characters escaped (\b \f \n \r \t,
// else \u00xx), `<` `>` `&` U+2028 U+2029 as \u escapes, a byte that is not valid UTF-8 as \ufffd, every
// other character as its UTF-8 bytes.
void append_escaped_text(std::string_view text, std::string& out);

// Minimal escaping (error messages, REST header cells, BI connector request bodies): `"` `\` and control
// bytes as above, a byte that is not valid UTF-8 as \ufffd; everything else, `<` `>` `&` and all valid
// non-ASCII included, unchanged.
void append_minimal_escaped(std::string_view text, std::string& out);

namespace detail {

// Escapes both strengths share with the reader, which writes texts straight from a reply.
inline constexpr std::string_view kReplacementEscape = "\\ufffd";
inline constexpr std::string_view kLineSeparatorEscape = "\\u2028";
inline constexpr std::string_view kParagraphSeparatorEscape = "\\u2029";

// The cell encoding of one ASCII character (below 0x80) that the cell encoding escapes, or an empty view
// when it is written as itself.
std::string_view ascii_cell_escape(unsigned char c);

// append_escaped_text for a text already known to be valid UTF-8 (every text the reader produces): the
// same bytes, without checking the UTF-8.
void append_escaped_valid_text(std::string_view text, std::string& out);

}  // namespace detail
}  // namespace btx::json
