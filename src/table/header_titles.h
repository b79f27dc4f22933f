// Human titles in the header row: each column's title in place of its code, kept unique.
//
// Titles repeat more often than codes do (two custom fields both labelled "Comment", a field titled like
// another's code), and a tool that reads the header row as column names needs each to be unique. So a
// title that more than one column would carry gets " (" + code + ")" appended in every column that carries
// it; codes are unique, so the cells are too.
#pragma once

#include <string>
#include <vector>

#include "table/column_description.h"

namespace btx {

// What the header row names each column by: its code (the portal's name, as always) or its human title.
enum class HeaderNames { code, title };

// The header cells for the columns `codes` (in their order): each code's title in `described` (the code
// where none describes it), made unique as above.
std::vector<std::string> titled_header(const std::vector<std::string>& codes,
                                       const std::vector<ColumnDescription>& described);

}  // namespace btx
