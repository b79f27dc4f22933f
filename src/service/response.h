// The response body as every writer of the service sees it, and the error envelope.
//
// `Response` is what `indexHandler` and every exporter write to: pieces of the body, in order, from the
// request's own thread. The server's implementation buffers, frames and sends them; tests use
// `StringResponse`. Writers never see a write fail: they ask `client_gone()` before they spend a portal
// call or a pause on a client that has left.
//
// A step that meets a reply of another shape than it expects abandons the request with
// `abandon_request(reason)`: nothing more is written, the bytes still held are dropped and the server closes
// the connection.
#pragma once

#include <string>
#include <string_view>

namespace btx {

class Response {
 public:
  virtual ~Response() = default;
  // Appends bytes to the body. Failures are remembered, not reported.
  virtual void write(std::string_view bytes) = 0;
  // True once the client is known to be gone: a write failed, or the connection showed end-of-stream or a
  // reset. Bytes of a pipelined next request do not count as a close.
  virtual bool client_gone() = 0;
};

// A response that keeps the body in memory (tests, benchmarks).
class StringResponse final : public Response {
 public:
  void write(std::string_view bytes) override { body.append(bytes); }
  bool client_gone() override { return gone; }
  std::string body;
  bool gone = false;
};

// Thrown by `abandon_request`; caught by the server, which closes the connection and logs one line with
// `table` (filled in by the request handler) and `reason`. Never carries a query value but the table.
struct RequestAbandoned {
  std::string reason;
  std::string table;
};

[[noreturn]] void abandon_request(std::string reason);

// Writes the error envelope `[["error_query"],["` + message + `"]]` in one write. The message is escaped
// minimally (json_escape.h) so the body is always valid JSON; ordinary messages keep their exact bytes.
void set_error(Response& w, std::string_view text_error);

// True when the first occurrence of "error" in `reply` begins at byte offset 2.
bool is_portal_error_body(std::string_view reply);

enum class RelayForm {
  full,        // error + " (" + error_description + ")"
  error_only,  // error alone
};

// The message relayed for a portal error body: "Ошибка 403" when it does not decode as a JSON object,
// else the members in the given form. A missing member counts as the empty text, a member that is not a
// JSON text as its compact JSON text.
std::string relay_text(std::string_view reply, RelayForm form);

// Writes the error envelope with `relay_text(reply, form)`.
void relay_portal_error(Response& w, std::string_view reply, RelayForm form);

}  // namespace btx
