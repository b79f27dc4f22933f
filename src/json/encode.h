// Writing a Value tree in the cell encoding.
//
// The cell encoding has no white space, numbers in shortest round-trip form (number.h), texts escaped by the
// table in escape.h, and object members in ascending byte order of their names.
#pragma once

#include <string>

#include "json/value.h"

namespace btx::json {

// Appends the cell encoding of `value` to `out`. Never fails; never recurses deeper than the value's
// nesting, which `decode` bounds.
void encode(const Value& value, std::string& out);

}  // namespace btx::json
