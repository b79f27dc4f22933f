#include "portal/error_body.h"

#include "base/request_context.h"
#include "json/reply_visit.h"
#include "table/error_envelope.h"

namespace btx {
namespace {

constexpr std::string_view kPortalErrorWord = "error";
constexpr std::size_t kPortalErrorOffset = 2;
static_assert(kPortalErrorOffset + kPortalErrorWord.size() == kPortalErrorRuleBytes);
constexpr std::string_view kUndecodableRelay = "Ошибка 403";
constexpr std::string_view kMemberError = "error";
constexpr std::string_view kMemberDescription = "error_description";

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

std::string relay_text(std::string_view reply, RelayForm form) {
  bool is_object = false;
  std::string text;
  const bool decoded = json::visit_reply(reply, [&](json::ReplyValue& root) {
    is_object = root.is_object();
    if (!is_object) return;
    text = member_text(root, kMemberError);
    if (form == RelayForm::full) {
      text.append(" (");
      text.append(member_text(root, kMemberDescription));
      text.append(")");
    }
  });
  if (!decoded || !is_object) return std::string(kUndecodableRelay);
  return text;
}

void relay_portal_error(BodyWriter& w, std::string_view reply, RelayForm form) {
  // The relayed text is the portal's and may echo a secret back: the access log gets the kind alone.
  set_request_outcome(outcome::portal_error);
  write_error_envelope(w, relay_text(reply, form));
}

}  // namespace btx
