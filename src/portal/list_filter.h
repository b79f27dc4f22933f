// A list method's filter on a field, as it goes into the query string of a REST call.
//
// The portal reads its query as PHP does: each piece is cut at its first "=" into name and value, and only
// then are both percent-decoded. So the "=" of the ">=" operator must be sent as %3D: `filter[>=F]=v`
// would reach the portal as the name `filter[>` and the value `=F]=v`, and the filter would be dropped
// without a word. The value is percent-encoded too (a "+" of a time offset would otherwise be a blank).
#pragma once

#include <string>
#include <string_view>

namespace btx {

// The pieces of a filter on a field in a list call's query: "&filter[" + operator + field + "]=" + value.
inline constexpr std::string_view kFilterAboveHead = "&filter[>";
inline constexpr std::string_view kFilterAtLeastHead = "&filter[>%3D";
inline constexpr std::string_view kFilterBelowHead = "&filter[<";
inline constexpr std::string_view kFilterValueHead = "]=";

// "&filter[>%3DFIELD]=VALUE": records whose field is at or after `value`.
std::string filter_at_least(std::string_view field, std::string_view value);

// "&filter[<FIELD]=VALUE": records whose field is before `value`.
std::string filter_below(std::string_view field, std::string_view value);

// `value` as a query value: every byte but letters, digits and "-._~:" percent-encoded.
std::string query_value_text(std::string_view value);

}  // namespace btx
