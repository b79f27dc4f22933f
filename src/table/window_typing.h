// Typed cells of the BI windows, applied while a window's reply is encoded straight from its bytes.
//
// A window's reply is a header row of column codes and then its data rows. `WindowTyping` learns from each
// reply's header row which position holds which column, and gives every text cell of a data row the form
// its column's type asks for (typed_cells.h), as the reply is walked: nothing of the reply is held for it,
// and a column whose type changes nothing (text, json) costs nothing. The JSON element encoder is here (the
// workbook's windows use it too); the record encoders of the text tables and of NDJSON take the same typing
// (csv_records.h, ndjson_records.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/array_elements.h"
#include "table/column_description.h"
#include "table/typed_cells.h"

namespace btx {

class WindowTyping {
 public:
  WindowTyping(std::vector<ColumnDescription> columns, CellStyle style);

  // A reply begins: its element 0 is its header row.
  void begin_reply() {
    elements_before_ = 0;
    position_types_.clear();
  }

  // For the encoders. The element `index_in_run` of the run being encoded is the reply's header row.
  bool is_header_row(std::size_t index_in_run) const { return elements_before_ + index_in_run == 0; }
  // The header row names the column at the next position.
  void add_header_code(std::string_view code);
  // The type of the cell at `position` of a data row (text where the header row named no typed column).
  ColumnType type_at(std::size_t position) const {
    return position < position_types_.size() ? position_types_[position] : ColumnType::text;
  }
  bool changes(ColumnType type) const { return type != ColumnType::text && type != ColumnType::json; }
  CellStyle style() const { return style_; }
  // The types of this reply's positions, as its header row named them.
  const std::vector<ColumnType>& position_types() const { return position_types_; }
  // A run of `elements` elements has been encoded.
  void count_elements(std::size_t elements) { elements_before_ += elements; }

 private:
  std::vector<ColumnDescription> columns_;
  CellStyle style_;
  std::size_t elements_before_ = 0;         // elements of this reply encoded before the current run
  std::vector<ColumnType> position_types_;  // from this reply's header row
};

// As encode_array_elements with `readable` and `append` (json/array_elements.h), the text cells of the data
// rows typed by `typing`.
bool encode_typed_array_elements(std::string_view reply, std::size_t readable, WindowTyping& typing,
                                 json::EncodedElements& out, bool append);

}  // namespace btx
