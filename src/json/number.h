// Numbers of the cell encoding: reading a number token of a reply to the double it denotes, telling a token
// that is already its own cell encoding, and writing a double in the cell encoding's number form.
#pragma once

#include <string>
#include <string_view>

namespace btx::json {

// Appends a double in the cell encoding's number form (shortest round-trip digits; plain for
// 1e-6 <= |x| < 1e21 and for zero, exponent form otherwise: 1e-7, 1e+21; negative zero is -0).
void append_number(double x, std::string& out);

namespace detail {

// True when a number token, as the reply wrote it, is already its own cell encoding: plain form, no
// redundant zeros, at most 15 significant digits (any two such decimals read as different doubles, so the
// shortest digits of the double are the token's own) and not below 1e-6.
bool is_shortest_form(std::string_view token);

}  // namespace detail
}  // namespace btx::json
