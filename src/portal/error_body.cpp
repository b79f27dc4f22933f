#include "portal/error_body.h"

#include <algorithm>

#include "base/request_context.h"
#include "json/reply_visit.h"
#include "portal/vocabulary.h"
#include "table/error_envelope.h"

namespace btx {
namespace {

// The rule looks for the name of the member an error body opens with, just after its `{"`.
constexpr std::string_view kPortalErrorWord = reply_member::kError;
constexpr std::size_t kPortalErrorOffset = 2;
static_assert(kPortalErrorOffset + kPortalErrorWord.size() == kPortalErrorRuleBytes);
constexpr std::string_view kUndecodableRelay = "Ошибка 403";

// A member as relay text: a JSON text as it decoded; a missing member as the empty text; any other value
// (portals do send "error": 0) as its compact JSON text.
std::string member_text(json::ReplyValue& object, std::string_view name) {
  std::string text;
  object.visit_member(name, [&](json::ReplyValue& member) {
    if (member.type() == json::Type::text) {
      text = member.text();
    } else {
      member.append_cell(text);
    }
  });
  return text;
}

}  // namespace

bool is_portal_error_body(std::string_view reply) {
  // The word cannot also start at offset 0 or 1 when it starts at 2, so looking at those five bytes alone
  // answers "is its first occurrence at 2" without scanning a reply that may be many megabytes long.
  return reply.size() >= kPortalErrorOffset + kPortalErrorWord.size() &&
         reply.substr(kPortalErrorOffset, kPortalErrorWord.size()) == kPortalErrorWord;
}

PortalRefusal portal_refusal(std::string_view reply) {
  if (!is_portal_error_body(reply)) return PortalRefusal::none;
  PortalRefusal refusal = PortalRefusal::none;
  json::visit_reply(reply, [&](json::ReplyValue& root) {
    if (!root.is_object()) return;
    root.visit_member(reply_member::kError, [&](json::ReplyValue& code) {
      if (code.type() != json::Type::text) return;
      if (code.text() == portal_error_code::kQueryLimitExceeded) refusal = PortalRefusal::request_rate;
      if (code.text() == portal_error_code::kOperationTimeLimit) refusal = PortalRefusal::operating_time;
    });
  });
  return refusal;
}

bool is_lasting_refusal(std::string_view reply) {
  if (!is_portal_error_body(reply)) return false;
  bool lasting = false;
  json::visit_reply(reply, [&](json::ReplyValue& root) {
    if (!root.is_object()) return;
    root.visit_member(reply_member::kError, [&](json::ReplyValue& code) {
      if (code.type() != json::Type::text) return;
      const auto named = [&](const auto& codes) {
        return std::find(codes.begin(), codes.end(), code.text()) != codes.end();
      };
      lasting = named(portal_error_code::kLastingRefusals) || named(portal_error_code::kCredentialRefusals);
    });
  });
  return lasting;
}

std::string relay_text(std::string_view reply, RelayForm form) {
  bool is_object = false;
  std::string text;
  const bool decoded = json::visit_reply(reply, [&](json::ReplyValue& root) {
    is_object = root.is_object();
    if (!is_object) return;
    text = member_text(root, reply_member::kError);
    if (form == RelayForm::full) {
      text.append(" (");
      text.append(member_text(root, reply_member::kErrorDescription));
      text.append(")");
    }
  });
  if (!decoded || !is_object) return std::string(kUndecodableRelay);
  return text;
}

void relay_portal_error(BodyWriter& w, std::string_view reply, RelayForm form) {
  // The relayed text is the portal's and may echo a secret back: the access log gets the kind alone.
  set_request_outcome(RequestOutcome::portal_error);
  write_error_envelope(w, relay_text(reply, form));
}

}  // namespace btx
