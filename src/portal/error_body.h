// The portal error rule and its relay: how a reply is told to be a portal error, which of the portal's limits
// refused it, and the message the client gets for it in the error envelope.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/body_writer.h"

namespace btx {

// True when the first occurrence of "error" in `reply` begins at byte offset 2.
bool is_portal_error_body(std::string_view reply);

// The rule reads no byte past the first this many: they tell a reply arriving in pieces as well as the whole.
inline constexpr std::size_t kPortalErrorRuleBytes = 7;

// The portal's limits a refusal names in `error` (vocabulary.h): the request rate and a method's operating
// time; `none` for every other reply, error bodies naming another code included.
enum class PortalRefusal { none, request_rate, operating_time };

// Whether `reply` is a portal error body refusing for the request rate or for operating time.
PortalRefusal portal_refusal(std::string_view reply);

// Whether `reply` is a portal error body whose code refuses for as long as the credentials and the portal
// stay as they are (credentials not accepted, a missing scope or access, an unknown method or table):
// asking again later with them is no use.
bool is_lasting_refusal(std::string_view reply);

enum class RelayForm {
  full,        // error + " (" + error_description + ")"
  error_only,  // error alone
};

// The message relayed for a portal error body: "Ошибка 403" when it does not decode as a JSON object,
// else the members in the given form. A missing member counts as the empty text, a member that is not a
// JSON text as its compact JSON text.
std::string relay_text(std::string_view reply, RelayForm form);

// Writes the error envelope with `relay_text(reply, form)`.
void relay_portal_error(BodyWriter& w, std::string_view reply, RelayForm form);

}  // namespace btx
