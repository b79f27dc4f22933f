// A column description with only what a test cares about: code, type, multiplicity and title.
#pragma once

#include <string>
#include <utility>

#include "table/column_description.h"

namespace btx::test {

inline ColumnDescription described_column(std::string code, ColumnType type, bool multiple = false,
                                          std::string title = "") {
  ColumnDescription c;
  c.title = title.empty() ? code : std::move(title);
  c.code = std::move(code);
  c.type = type;
  c.multiple = multiple;
  return c;
}

}  // namespace btx::test
