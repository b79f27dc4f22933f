// The text-table field of a decoded value, by the road a REST cell takes: the value's cell encoding, then
// that encoding's field. The record encoder, which writes fields straight from a reply, must agree with it.
#pragma once

#include <string>

#include "json/encode.h"
#include "json/value.h"
#include "table/csv_cells.h"

namespace btx::testing {

// nullptr: a cell no member filled (its encoding is null, an empty field).
inline void append_value_field(const json::Value* value, TextDialect dialect, std::string& out) {
  std::string cell = "null";
  if (value != nullptr) {
    cell.clear();
    json::encode(*value, cell);
  }
  append_encoded_cell_field(cell, dialect, out);
}

}  // namespace btx::testing
