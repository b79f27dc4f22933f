// Range probes: how far a BI table reaches, asked of the portal's REST API before the windows are cut.
//
// Each probe makes one `get_result_REST` call and reads one answer from the reply: the greatest identifier
// of a list method (the top of the identifier windows), the newest telephony call date below an identifier
// bound (a cut of the date windows), or the number of product properties (the step divisor). A portal error
// is relayed in the error envelope and answered with a sentinel on which the exporter stops; a reply of
// another shape abandons the request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/response.h"

namespace btx {

// Sentinel of `btx_get_max_id`: a portal error was written in the error envelope; the caller stops.
inline constexpr std::string_view max_id_error = "error_bi_data";
// Answer of the identifier and date probes when no record carries the member.
inline constexpr std::string_view probe_none = "0";
// Sentinel of `btx_get_count_rez`: a portal error was written in the error envelope; the caller stops.
inline constexpr std::int64_t count_error = -1;

// The identifier of the first record of `reply` (a decoded list reply of `method_b`) that has a member whose
// upper-cased name equals `id_alias` upper-cased; "0" when none has. A text identifier is returned
// unchanged, a number truncated toward zero to a decimal integer. Abandons the request on any other shape.
std::string max_id_from_reply(std::string_view reply, std::string_view method_b, std::string_view id_alias);

// The text of member `id_alias` of the first record of `result` that has it; "0" when none has.
// Abandons the request on any other shape.
std::string max_date_from_reply(std::string_view reply, std::string_view id_alias);

// The number of elements of `result`. Abandons the request on any other shape.
std::int64_t count_from_reply(std::string_view reply);

// Greatest identifier of `method_b`, asked with the query `filter_b` (beginning with "?"): the identifier
// as text, "0", or "error_bi_data" after relaying a portal error to `w`.
std::string btx_get_max_id(std::string_view webhook_b, std::string_view method_b, std::string_view id_alias,
                           std::string_view filter_b, Response& w);

// Start date and time of the newest call whose identifier is below `max_ID_tmp`, exactly as sent; "0" when
// there is none. Writes nothing.
std::string btx_get_max_date_telephony(std::string_view webhook_b, std::string_view method_b,
                                       std::string_view id_alias, std::string_view max_ID_tmp);

// Number of records in one reply of `method_b`, or -1 after relaying a portal error to `w`.
std::int64_t btx_get_count_rez(std::string_view webhook_b, std::string_view method_b,
                               std::string_view filter_b, Response& w);

}  // namespace btx
