#include "http/connection.h"

#include <poll.h>

#include <array>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <span>
#include <string>
#include <utility>

#include "base/abandon.h"
#include "base/log.h"
#include "base/request_context.h"
#include "base/settings.h"
#include "http/content_negotiation.h"
#include "http/date.h"
#include "http/paths.h"
#include "http/request_threads.h"
#include "http/response_framing.h"

namespace btx::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The response's way to the client: synchronous writes on the connection's socket, from the request thread.
class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(tcp::socket& socket) : socket_(socket) {}

  bool send(std::initializer_list<std::string_view> pieces) override {
    std::array<asio::const_buffer, 4> buffers{};
    std::size_t count = 0;
    for (std::string_view piece : pieces) buffers[count++] = asio::buffer(piece.data(), piece.size());
    error_code ec;
    asio::write(socket_, std::span(buffers.data(), count), ec);
    return !ec;
  }

  // End-of-stream, a reset or an error on the socket. Bytes of a pipelined next request do not count.
  bool peer_gone() override {
    pollfd watch{socket_.native_handle(), POLLRDHUP, 0};
    return ::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  tcp::socket& socket_;
};

}  // namespace

Connection::Connection(tcp::socket socket, const RequestHandler& handler)
    : socket_(std::move(socket)), handler_(handler) {}

void Connection::read_next_request() {
  parser_.emplace();
  bhttp::async_read_header(socket_, buffer_, *parser_,
                           [self = shared_from_this()](error_code ec, std::size_t) { self->on_head(ec); });
}

void Connection::on_head(error_code ec) {
  if (ec == bhttp::error::header_limit) {
    refuse("431 Request Header Fields Too Large");
    return;
  }
  if (ec) {
    if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
        ec != asio::error::operation_aborted) {
      refuse("400 Bad Request");
    } else {
      close();
    }
    return;
  }
  const Target target = split_target(parser_->target());
  if (std::string cleaned = clean_path(target.path);
      cleaned != target.path && parser_->method() != bhttp::verb::connect) {
    if (target.has_query) cleaned += "?" + std::string(target.query);
    redirect(cleaned);
    return;
  }
  if (is_cors_preflight()) {
    answer_preflight();
    return;
  }
  run_handler_thread();
}

// Answers without running the handler and closes the connection.
void Connection::refuse(const char* status) {
  auto text = std::make_shared<std::string>(std::string("HTTP/1.1 ") + status +
                                            "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                            "Connection: close\r\n\r\n" +
                                            status);
  asio::async_write(socket_, asio::buffer(*text), [self = shared_from_this(), text](error_code, std::size_t) {
    self->close_after_drain();
  });
}

// Closing with unread request bytes pending would reset the connection and could destroy the answer before
// the client reads it: stop sending, read and drop what still arrives for a moment, then close.
void Connection::close_after_drain() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  auto deadline =
      std::make_shared<asio::steady_timer>(socket_.get_executor(), std::chrono::milliseconds(500));
  deadline->async_wait([self = shared_from_this()](error_code) { self->close(); });
  drain(deadline);
}

void Connection::drain(std::shared_ptr<asio::steady_timer> deadline) {
  buffer_.clear();
  socket_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this(), deadline](error_code ec, std::size_t) {
                            if (ec) {
                              deadline->cancel();
                            } else {
                              self->drain(deadline);
                            }
                          });
}

// 301 to the clean path; the connection stays open for the next request.
void Connection::redirect(const std::string& location) {
  const bool with_body = parser_->method() == bhttp::verb::get;
  const std::string body =
      with_body ? "<a href=\"" + html_escaped(location) + "\">Moved Permanently</a>.\n\n" : "";
  auto text = std::make_shared<std::string>("HTTP/1.1 301 Moved Permanently\r\nLocation: " + location +
                                            "\r\nDate: " + http_date_now() + "\r\n");
  if (!body.empty()) *text += "Content-Type: text/html; charset=utf-8\r\n";
  *text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const bool keep_alive = parser_->keep_alive();
  if (!keep_alive) *text += "Connection: close\r\n";
  *text += "\r\n";
  if (parser_->method() != bhttp::verb::head) *text += body;
  asio::async_write(socket_, asio::buffer(*text),
                    [self = shared_from_this(), text, keep_alive](error_code ec, std::size_t) {
                      if (ec || !keep_alive) {
                        self->close();
                      } else {
                        self->finish_request_body();
                      }
                    });
}

// With CORS on, a browser's preflight (OPTIONS with Origin and Access-Control-Request-Method) is answered
// here and runs no export; with it off, OPTIONS is served as any other method.
bool Connection::is_cors_preflight() const {
  return !settings().cors_origins.empty() && parser_->method() == bhttp::verb::options &&
         parser_->origin().usable_present() && parser_->access_control_request_method().usable_present();
}

void Connection::answer_preflight() {
  const bool keep_alive = parser_->keep_alive();
  auto text = std::make_shared<std::string>(preflight_answer(
      allowed_origin(settings().cors_origins, parser_->origin().usable()), http_date_now(), keep_alive));
  asio::async_write(socket_, asio::buffer(*text),
                    [self = shared_from_this(), text, keep_alive](error_code ec, std::size_t) {
                      if (ec || !keep_alive) {
                        self->close();
                      } else {
                        self->finish_request_body();
                      }
                    });
}

// How the response is framed: the request's HTTP version and method, and what its header fields ask for
// that the settings allow (gzip, a cross-origin read).
FramingOptions Connection::framing_options() const {
  FramingOptions options{.http10 = parser_->version() < 11,
                         .keep_alive = parser_->keep_alive(),
                         .head = parser_->method() == bhttp::verb::head};
  const Settings& s = settings();
  if (s.gzip_level > 0 && accepts_gzip(parser_->accept_encoding().usable())) {
    options.gzip_level = static_cast<int>(s.gzip_level);
  }
  if (!s.cors_origins.empty()) {
    options.allow_origin = allowed_origin(s.cors_origins, parser_->origin().usable()).value_or("");
  }
  return options;
}

void Connection::run_handler_thread() {
  if (!start_request_thread([self = shared_from_this()] { self->serve_request(); })) close();
}

// Runs on the request's own thread.
void Connection::serve_request() {
  const Target target = split_target(parser_->target());
  SocketTransport transport(socket_);
  ResponseFraming response(transport, framing_options(), http_date_now());
  bool keep_open = false;
  {
    RequestScope scope(response);
    try {
      handler_(response, target.query);
      keep_open = response.finish();
    } catch (const RequestAbandoned& abandoned) {
      response.abandon();
      log_event("btxgate: request abandoned (table \"" + loggable(abandoned.table) +
                "\"): " + abandoned.reason);
    } catch (const std::exception& failure) {
      response.abandon();
      log_event(std::string("btxgate: request abandoned: ") + failure.what());
    }
  }
  // Hand the connection back to the I/O thread.
  auto executor = socket_.get_executor();
  asio::post(executor, [self = shared_from_this(), keep_open] {
    if (keep_open) {
      self->finish_request_body();
    } else {
      self->close();
    }
  });
  // Trimming runs on the I/O thread after the handover above, once this connection's close has freed its
  // buffers too.
  request_thread_done([&executor](std::function<void()> trim) { asio::post(executor, std::move(trim)); });
}

// Back on the I/O thread after a response: drop what is left of the request body, then read the next.
void Connection::finish_request_body() {
  if (parser_->is_done()) {
    read_next_request();
    return;
  }
  bhttp::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
    if (ec) {
      self->close();
    } else {
      self->read_next_request();
    }
  });
}

void Connection::close() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace btx::http
