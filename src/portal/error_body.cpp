#include "portal/error_body.h"

#include "json/decode.h"
#include "json/encode.h"
#include "json/error_envelope.h"

namespace btx {
namespace {

constexpr std::string_view kPortalErrorWord = "error";
constexpr std::size_t kPortalErrorOffset = 2;
constexpr std::string_view kUndecodableRelay = "Ошибка 403";
constexpr std::string_view kMemberError = "error";
constexpr std::string_view kMemberDescription = "error_description";

// A member as relay text: a JSON text as it decoded; a missing member as the empty text; any other value
// (portals do send "error": 0) as its compact JSON text.
std::string member_text(const json::Value& object, std::string_view name) {
  const json::Value* member = object.find(name);
  if (member == nullptr) return {};
  if (member->is_text()) return member->text();
  std::string out;
  json::encode(*member, out);
  return out;
}

}  // namespace

bool is_portal_error_body(std::string_view reply) {
  // The word cannot also start at offset 0 or 1 when it starts at 2, so looking at those five bytes alone
  // answers "is its first occurrence at 2" without scanning a reply that may be many megabytes long.
  return reply.size() >= kPortalErrorOffset + kPortalErrorWord.size() &&
         reply.substr(kPortalErrorOffset, kPortalErrorWord.size()) == kPortalErrorWord;
}

std::string relay_text(std::string_view reply, RelayForm form) {
  std::optional<json::Value> decoded = json::decode(reply);
  if (!decoded || !decoded->is_object()) return std::string(kUndecodableRelay);
  std::string text = member_text(*decoded, kMemberError);
  if (form == RelayForm::full) {
    text.append(" (");
    text.append(member_text(*decoded, kMemberDescription));
    text.append(")");
  }
  return text;
}

void relay_portal_error(BodyWriter& w, std::string_view reply, RelayForm form) {
  write_error_envelope(w, relay_text(reply, form));
}

}  // namespace btx
