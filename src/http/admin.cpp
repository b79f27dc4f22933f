/*
 * Answers monitoring requests on a port of its own, one request per connection. The listener keeps
 * one accept pending and hands each new socket to a connection object, which reads a request,
 * builds the whole answer in memory, writes it and closes. Pending operations hold a shared_ptr to
 * their object, so both classes must be created through make_shared before their asynchronous
 * calls start. The counters and the stopping and waiting states are read from the metrics module
 * when a request is answered.
 */
#include "http/admin.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <utility>

#include "base/metrics.h"
#include "http/paths.h"
#include "http/response_framing.h"

namespace btx::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kPathMetrics = "/metrics";
constexpr std::string_view kPathHealth = "/healthz";
constexpr std::string_view kPathReady = "/readyz";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";
// A monitoring request is a short GET: its head fits here, and it comes at once.
constexpr std::uint32_t kAdminHeadLimit = 8192;
constexpr std::chrono::seconds kAdminRequestTime{10};

// The status, type and body of the answer for `path` (no query).
struct AdminAnswer {
  int status;
  std::string content_type;
  std::string body;
};

// Paths match exactly, so "/healthz/" gets 404. For readiness, stopping is tested first and wins
// when exports are waiting too; a single waiting export is enough for "overloaded".
AdminAnswer admin_answer(std::string_view path) {
  if (path == kPathMetrics) return {200, kExpositionType, metrics::render_exposition()};
  if (path == kPathHealth) return {200, kTextType, "ok\n"};
  if (path == kPathReady) {
    if (metrics::stopping()) return {503, kTextType, "stopping\n"};
    if (metrics::exports_waiting() > 0) return {503, kTextType, "overloaded\n"};
    return {200, kTextType, "ready\n"};
  }
  return {404, kTextType, "not found\n"};
}

class AdminConnection : public std::enable_shared_from_this<AdminConnection> {
 public:
  explicit AdminConnection(tcp::socket socket) : stream_(std::move(socket)) {}

  void start() {
    parser_.header_limit(kAdminHeadLimit);
    // A request that carries a body fails the read, so answer() closes the connection without a
    // reply.
    parser_.body_limit(0);
    // Set once and not renewed before the write, so the ten seconds cover both: a head that took 7
    // s to arrive leaves 3 s to send the answer.
    stream_.expires_after(kAdminRequestTime);
    bhttp::async_read(stream_, buffer_, parser_,
                      [self = shared_from_this()](error_code ec, std::size_t) { self->answer(ec); });
  }

 private:
  void answer(error_code ec) {
    if (ec) {
      stream_.socket().close(ec);
      return;
    }
    const auto& request = parser_.get();
    // The method is judged before the path: a POST to an unknown path gets 405, not 404.
    AdminAnswer answer{405, kTextType, "method not allowed\n"};
    if (request.method() == bhttp::verb::get || request.method() == bhttp::verb::head) {
      answer = admin_answer(split_target(request.target()).path);
    }
    response_.result(answer.status);
    response_.version(11);
    response_.set(bhttp::field::content_type, answer.content_type);
    response_.set(kNoSniffName, kNoSniffValue);
    response_.set(bhttp::field::connection, "close");
    response_.body() = std::move(answer.body);
    response_.prepare_payload();
    // Must come after prepare_payload(), which takes Content-Length from the body: a HEAD of
    // /healthz announces 3 bytes, as GET would, and sends none.
    if (request.method() == bhttp::verb::head) response_.body().clear();
    bhttp::async_write(stream_, response_, [self = shared_from_this()](error_code, std::size_t) {
      error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->stream_.socket().close(ignored);
    });
  }

  // Members, not locals, because the asynchronous read and write use them after the function that
  // started them has returned.
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bhttp::request_parser<bhttp::empty_body> parser_;
  bhttp::response<bhttp::string_body> response_;
};

}  // namespace

class AdminListener : public std::enable_shared_from_this<AdminListener> {
 public:
  explicit AdminListener(asio::io_context& io) : io_(io), acceptor_(io), retry_(io) {}

  bool open(const tcp::endpoint& endpoint, std::string& error) {
    error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    // Each step runs only if those before it succeeded, so `error` gets the message of the first
    // failure.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) error = ec.message();
    return !ec;
  }

  void accept() {
    acceptor_.async_accept(io_, [self = shared_from_this()](error_code ec, tcp::socket socket) {
      if (ec) {
        // Out of descriptors or a transient failure: try again shortly.
        self->retry_.expires_after(std::chrono::milliseconds(50));
        // The wait spaces out the attempts; accepting again at once could spin while the failure
        // lasts.
        self->retry_.async_wait([self](error_code) { self->accept(); });
        return;
      }
      std::make_shared<AdminConnection>(std::move(socket))->start();
      self->accept();
    });
  }

 private:
  asio::io_context& io_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
};

std::shared_ptr<AdminListener> start_admin_listener(asio::io_context& io, const std::string& address,
                                                    unsigned short port, std::string& error) {
  error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) {
    error = "BTXGATE_ADMIN_ADDRESS is not an IP address";
    return nullptr;
  }
  auto listener = std::make_shared<AdminListener>(io);
  // A failed open returns before accept(), so no pending handler keeps the listener alive.
  if (!listener->open(tcp::endpoint(ip, port), error)) return nullptr;
  listener->accept();
  return listener;
}

}  // namespace btx::http
