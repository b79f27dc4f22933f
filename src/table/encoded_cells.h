// The cells of a row held in the cell encoding (compact JSON, as the JSON answer writes a row): what the
// writers that name or count a header row's cells read it by.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace btx {

// Calls `cell` with each cell of the encoded row `row`, in order: the elements of an array, or the row
// itself when it is any other value.
void for_each_encoded_cell(std::string_view row, const std::function<void(std::string_view)>& cell);

// Appends the text a header cell names its column by: a text's own characters (decoded), null's the empty
// text, and any other value its encoding (true, 12, [1,2]), as the text tables show them.
void append_cell_name(std::string_view cell, std::string& out);

}  // namespace btx
