// Texts inside the XML of a workbook: what a spreadsheet program reads back as exactly the text written.
//
// `&`, `<` and `>` become entities (and `"` inside an attribute); a carriage return becomes `&#13;`, which an
// XML reader would otherwise turn into a line feed; the characters XML 1.0 does not allow (the control
// characters other than tab, line feed and carriage return, and U+FFFE and U+FFFF) are dropped; and the
// `_` of a `_xHHHH_` sequence is written `_x005F_`, because Excel reads `_xHHHH_` in a text as the character
// U+HHHH.
#pragma once

#include <string>
#include <string_view>

namespace btx {

// Appends `text` (valid UTF-8) as element content.
void append_xml_text(std::string_view text, std::string& out);

// Appends `text` (valid UTF-8) as the value of an attribute in double quotes.
void append_xml_attribute(std::string_view text, std::string& out);

// Whether `text` at `at` (an underscore) begins a `_xHHHH_` sequence.
bool begins_escaped_character(std::string_view text, std::size_t at);

// Whether the text needs xml:space="preserve" to keep its white space: it begins or ends with a blank, a tab,
// a line feed or a carriage return.
bool has_edge_space(std::string_view text);

}  // namespace btx
