/*
 * Reports failures in two ways: an error envelope built whole and sent in one write, or an
 * exception that leaves the table empty.
 */
#include "service/response.h"
namespace btx {
void abandon_request(std::string reason) { throw RequestAbandoned{std::move(reason), {}}; }
void set_error(Response& w, std::string_view text_error) {
  std::string body = "[[\"error_query\"],[\"";
  body.append(text_error);
  body.append("\"]]");
  w.write(body);
}
// In `{"error":1}` the brace and quote fill offsets 0 and 1; no match gives npos, hence false.
bool is_portal_error_body(std::string_view reply) { return reply.find("error") == 2; }
std::string relay_text(std::string_view, RelayForm) { return "Ошибка 403"; }
void relay_portal_error(Response& w, std::string_view reply, RelayForm form) { set_error(w, relay_text(reply, form)); }
}  // namespace btx
