// Range probes: how far a BI table reaches, asked of the portal's REST API before the windows are cut.
//
// Each probe makes one REST call and reads one answer from the reply: the greatest identifier of a list
// method (the top of the identifier windows), the newest telephony call date below an identifier bound (a
// cut of the date windows), or the number of product properties (the step divisor). A portal error is
// relayed in the error envelope and answered with nullopt, on which the exporter stops; so is a failed call
// (the "portal unreachable" envelope while nothing is written yet); a reply of another shape abandons the
// request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/body_writer.h"

namespace btx {

// Answer of the identifier and date probes when no record carries the member.
inline constexpr std::string_view kProbeFoundNone = "0";

// The identifier of the first record of `reply` (a list reply of `list_method`) that has a member whose
// upper-cased name equals `id_field` upper-cased; "0" when none has. A text identifier is returned
// unchanged, a number truncated toward zero to a decimal integer. Abandons the request on any other shape.
std::string greatest_id_from_reply(std::string_view reply, std::string_view list_method,
                                   std::string_view id_field);

// The text of member `date_member` of the first record of `result` that has it; "0" when none has.
// Abandons the request on any other shape.
std::string newest_date_from_reply(std::string_view reply, std::string_view date_member);

// The number of elements of `result`. Abandons the request on any other shape.
std::int64_t count_from_reply(std::string_view reply);

// Greatest identifier of `list_method`, asked with `query` (beginning with "?"): the identifier as text, or
// "0"; nullopt after relaying a portal error to `w` or answering a failed call.
std::optional<std::string> probe_greatest_id(std::string_view webhook, std::string_view list_method,
                                             std::string_view id_field, std::string_view query,
                                             BodyWriter& w);

// Start date and time of the newest call whose identifier is below `id_bound`, exactly as sent; "0" when
// there is none; nullopt after answering a failed call. Writes nothing else.
std::optional<std::string> probe_newest_call_date(std::string_view webhook, std::string_view list_method,
                                                  std::string_view date_member, std::string_view id_bound,
                                                  BodyWriter& w);

// Number of records in one reply of `list_method`; nullopt after relaying a portal error to `w` or
// answering a failed call.
std::optional<std::int64_t> probe_record_count(std::string_view webhook, std::string_view list_method,
                                               std::string_view query, BodyWriter& w);

}  // namespace btx
