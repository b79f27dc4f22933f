/*
 * Builds whole HTTP/1.1 answers as strings and picks the connection's next step. Nothing is kept
 * between calls, and values go into header lines as given, so callers must pass text without line
 * breaks. A redirect or preflight and `after_answer` need the same keep-alive decision, so that
 * the header sent agrees with what the connection does.
 */
#include "http/front_door_answers.h"

#include "http/content_negotiation.h"
#include "http/paths.h"
#include "http/response_framing.h"

namespace btx::http {

std::string refusal_answer(std::string_view status) {
  std::string answer = "HTTP/1.1 ";
  answer.append(status).append("\r\nContent-Type: text/plain; charset=utf-8\r\n").append(no_sniff_line());
  // No Content-Length is sent, so the close itself marks the end of the body.
  answer.append("Connection: close\r\n\r\n").append(status);
  return answer;
}

std::string redirect_answer(std::string_view location, bool with_page, bool keep_alive,
                            std::string_view date) {
  const std::string page =
      with_page ? "<a href=\"" + html_escaped(location) + "\">Moved Permanently</a>.\n\n" : "";
  std::string answer = "HTTP/1.1 301 Moved Permanently\r\nLocation: ";
  answer.append(location).append("\r\nDate: ").append(date).append("\r\n");
  if (!page.empty()) answer += "Content-Type: text/html; charset=utf-8\r\n" + no_sniff_line();
  // Sent even when it is 0: on a kept connection the client needs it to see where the answer ends.
  answer += "Content-Length: " + std::to_string(page.size()) + "\r\n";
  if (!keep_alive) answer += "Connection: close\r\n";
  answer += "\r\n";
  answer += page;
  return answer;
}

std::string preflight_answer(std::optional<std::string_view> allow_origin,
                             std::optional<std::string_view> allow_headers, std::string_view date,
                             bool keep_alive) {
  std::string answer = "HTTP/1.1 204 No Content\r\nDate: ";
  answer.append(date).append("\r\n");
  if (allow_origin) {
    answer.append("Access-Control-Allow-Origin: ").append(*allow_origin).append("\r\n");
    // An answer naming one origin must not be reused by a cache for another; "*" suits them all.
    const bool vary_origin = *allow_origin != kAnyOrigin;
    if (allow_headers) {
      answer.append("Access-Control-Allow-Headers: ").append(*allow_headers).append("\r\n");
      answer.append(vary_origin ? "Vary: Origin, Access-Control-Request-Headers\r\n"
                                : "Vary: Access-Control-Request-Headers\r\n");
    } else if (vary_origin) {
      answer.append("Vary: Origin\r\n");
    }
  }
  answer.append("Access-Control-Allow-Methods: GET\r\nAccess-Control-Max-Age: 600\r\n");
  if (!keep_alive) answer.append("Connection: close\r\n");
  answer.append("\r\n");
  return answer;
}

AfterAnswer after_answer(bool keep_alive, bool request_read_whole, bool framing_trusted) {
  // Tested first: with the request's end unknown, neither of the other flags can make reading on
  // right.
  if (!framing_trusted) return AfterAnswer::drain_and_close;
  if (!keep_alive) return AfterAnswer::close;
  return request_read_whole ? AfterAnswer::read_next_head : AfterAnswer::drop_body;
}

}  // namespace btx::http
