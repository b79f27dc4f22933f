// Text escaping for JSON output, in the two strengths the service uses.
#pragma once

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
std::string minimal_escaped(std::string_view text);

}  // namespace btx::json
