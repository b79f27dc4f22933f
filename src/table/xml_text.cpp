/*
 * Escapes text for XML in one pass: stretches that need no change are copied whole, and a
 * character that needs one is replaced or dropped between them. Text and attributes share the pass
 * and differ only in the double quote.
 */
#include "table/xml_text.h"

#include "base/hex.h"

namespace btx {
namespace {

constexpr std::string_view kEscapedUnderscore = "_x005F";

bool is_edge_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void append_escaped(std::string_view text, bool attribute, std::string& out) {
  std::size_t run = 0;
  const auto flush_run = [&](std::size_t i) { out.append(text, run, i - run); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::string_view replacement;
    std::size_t skipped = 1;
    if (c == '&') {
      replacement = "&amp;";
    } else if (c == '<') {
      replacement = "&lt;";
    } else if (c == '>') {
      replacement = "&gt;";
    } else if (c == '"' && attribute) {
      replacement = "&quot;";
    } else if (c == '\r') {
      // An XML parser turns a bare carriage return into a line feed; the reference keeps it.
      replacement = "&#13;";
    } else if (c < 0x20) {
      if (c == '\t' || c == '\n') continue;
      // dropped: an empty replacement
    } else if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
               (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
      skipped = 3;  // U+FFFE or U+FFFF: dropped
    } else if (c == '_' && begins_escaped_character(text, i)) {
      flush_run(i);
      // Excel reads `_x0041_` as the letter A. Written as `_x005F_x0041_` it stays the text it
      // was: the kept underscore closes the escape.
      out.append(kEscapedUnderscore);
      run = i;  // the underscore itself follows as it is
      continue;
    } else {
      continue;
    }
    flush_run(i);
    out.append(replacement);
    run = i + skipped;
    // The loop adds the last 1 itself.
    i += skipped - 1;
  }
  flush_run(text.size());
}

}  // namespace

bool begins_escaped_character(std::string_view text, std::size_t at) {
  // Seven characters must remain, as in `_x0041_`, before any is looked at; `at` may not lie past
  // the text's end.
  if (text.size() - at < 7 || text[at + 1] != 'x' || text[at + 6] != '_') return false;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    if (hex_digit_value(static_cast<unsigned char>(text[k])) < 0) return false;
  }
  return true;
}

bool has_edge_space(std::string_view text) {
  return !text.empty() && (is_edge_space(text.front()) || is_edge_space(text.back()));
}

void append_xml_text(std::string_view text, std::string& out) { append_escaped(text, false, out); }

void append_xml_attribute(std::string_view text, std::string& out) { append_escaped(text, true, out); }

}  // namespace btx
