/*
 * Splits a row of compact JSON into its cells in one pass, without parsing the values, and turns a
 * header cell into the plain text that names its column.
 */
#include "table/encoded_cells.h"

#include "json/code_unit.h"
#include "json/literals.h"

namespace btx {

void for_each_encoded_cell(std::string_view row, const std::function<void(std::string_view)>& cell) {
  if (row.size() < 2 || row.front() != '[') {
    cell(row);
    return;
  }
  const std::string_view inner = row.substr(1, row.size() - 2);
  if (inner.empty()) return;
  std::size_t begin = 0;
  std::size_t depth = 0;
  bool in_text = false;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (in_text) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the text and a comma after
        // it splits nothing.
        ++i;
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      cell(inner.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  // No comma follows the last cell: [1,[2,3]] gives 1 in the loop and [2,3] here.
  cell(inner.substr(begin));
}

void append_cell_name(std::string_view cell, std::string& out) {
  if (cell == json::detail::kNullLiteral) return;
  if (cell.size() < 2 || cell.front() != '"') {
    out.append(cell);
    return;
  }
  // The cell encoding's texts are whole and hold only valid escapes.
  std::string text;
  if (json::detail::append_unescaped(reinterpret_cast<const unsigned char*>(cell.data()) + 1, text)) {
    out.append(text);
  }
}

}  // namespace btx
