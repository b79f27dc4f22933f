/*
 * Builds the `&filter[...]` pieces that bound a field from below or above in a list call's query.
 * Both bounds share one helper, which percent-encodes the value but joins the operator head and
 * the field name as they are given.
 */
#include "portal/list_filter.h"

namespace btx {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == ':';
}

std::string filter(std::string_view head, std::string_view field, std::string_view value) {
  std::string text(head);
  text.append(field).append(kFilterValueHead).append(query_value_text(value));
  return text;
}

}  // namespace

std::string filter_at_least(std::string_view field, std::string_view value) {
  return filter(kFilterAtLeastHead, field, value);
}

std::string filter_below(std::string_view field, std::string_view value) {
  return filter(kFilterBelowHead, field, value);
}

std::string query_value_text(std::string_view value) {
  std::string text;
  text.reserve(value.size());
  for (char c : value) {
    // Where char is signed, a byte above 0x7F is negative and would index outside the digit table.
    // "+" (0x2B) comes out as "%2B".
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      text.push_back(c);
    } else {
      text.push_back('%');
      text.push_back(kHexDigits[byte >> 4]);
      text.push_back(kHexDigits[byte & 0xf]);
    }
  }
  return text;
}

}  // namespace btx
