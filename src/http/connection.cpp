#include "http/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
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

// Past this, the buffer that received a request head is given back before the next head is read: one head
// of up to a MiB must not cost an idle keep-alive connection that much for the rest of its life.
constexpr std::size_t kKeptHeadBufferBytes = 16 * 1024;

// Drops the first `count` bytes of the pieces still to send.
void drop_sent(std::span<iovec>& rest, std::size_t count) {
  while (count > 0 && !rest.empty()) {
    if (count < rest.front().iov_len) {
      rest.front().iov_base = static_cast<char*>(rest.front().iov_base) + count;
      rest.front().iov_len -= count;
      return;
    }
    count -= rest.front().iov_len;
    rest = rest.subspan(1);
  }
  while (!rest.empty() && rest.front().iov_len == 0) rest = rest.subspan(1);
}

// The response's way to the client: writes on the connection's socket, from the request thread. The socket
// is never written in blocking mode: the thread waits for room with a deadline, so a client that accepts no
// byte for the client stall limit is dropped rather than holding the thread and its buffers for ever. The
// stall counts from the last byte the client accepted; time spent on portal calls between writes does not
// count, since the client then has nothing to accept.
class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(tcp::socket& socket) : socket_(socket) {}

  bool send(std::initializer_list<std::string_view> pieces) override {
    std::array<iovec, 4> vectors{};
    std::size_t count = 0;
    for (std::string_view piece : pieces) {
      if (!piece.empty()) vectors[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    std::span<iovec> rest(vectors.data(), count);
    const auto stall_limit = settings().client_stall_limit;
    auto last_accepted = std::chrono::steady_clock::now();
    while (!rest.empty()) {
      msghdr message{};
      message.msg_iov = rest.data();
      message.msg_iovlen = rest.size();
      const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        last_accepted = std::chrono::steady_clock::now();
        drop_sent(rest, static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      const auto waited = std::chrono::steady_clock::now() - last_accepted;
      if (waited >= stall_limit) {
        log_event("btxgate: client dropped: it accepted no byte of its response for " +
                  std::to_string(stall_limit.count()) + " ms");
        return false;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(stall_limit - waited);
      pollfd watch{socket_.native_handle(), POLLOUT, 0};
      ::poll(&watch, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000)));
    }
    return true;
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
  if (buffer_.capacity() > kKeptHeadBufferBytes) {
    buffer_.shrink_to_fit();  // keeps only the bytes of a pipelined next request
    request_memory_trim();
  }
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
  if (clean_path(target.path) != target.path && parser_->method() != bhttp::verb::connect) {
    redirect(redirect_location(target));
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
    } catch (...) {
      response.abandon();
      log_event("btxgate: request abandoned: an unexpected failure");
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
  request_thread_done();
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
