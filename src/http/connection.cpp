#include "http/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/access_log.h"
#include "base/metrics.h"
#include "base/settings.h"
#include "http/content_negotiation.h"
#include "http/date.h"
#include "http/front_door_answers.h"
#include "http/paths.h"
#include "http/request_threads.h"
#include "http/socket_writer.h"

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

// A head is read in pieces of at least this (so a trickled head does not cost a read per byte's worth of
// buffer) and at most this (the buffer grows as the head does, not ahead of it).
constexpr std::size_t kHeadReadMin = 512;
constexpr std::size_t kHeadReadMax = 64 * 1024;

// The address without the port; an IPv4 client on the dual-stack socket as plain IPv4.
std::string address_text(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// How long a connection closed after an answer, with request bytes it will not read, goes on reading and
// dropping them before it closes.
constexpr std::chrono::milliseconds kCloseDrain{500};

}  // namespace

Connection::Connection(tcp::socket socket, const RequestHandler& handler, ConnectionRegistry& registry)
    : socket_(std::move(socket)),
      handler_(handler),
      registry_(registry),
      client_address_(address_text(socket_)),
      deadline_(socket_.get_executor()) {}

void Connection::start() {
  registry_.open.emplace(this, weak_from_this());
  read_next_request();
}

void Connection::close_if_idle() {
  if (!running_) close();
}

void Connection::cut() {
  if (!running_) return;
  cut_ = true;
  // The descriptor stays open (the I/O thread closes it once the request thread hands the connection back),
  // so the request thread's writes fail and its checks see the connection gone.
  ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

// Waits for the next head: bytes of it that came with the last request are parsed at once; otherwise the
// connection is idle until the first byte arrives.
void Connection::read_next_request() {
  if (buffer_.capacity() > kKeptHeadBufferBytes) {
    buffer_.shrink_to_fit();  // keeps only the bytes of a pipelined next request
    request_memory_trim();
  }
  parser_.emplace();
  head_begun_ = false;
  if (buffer_.size() > 0) {
    begin_head();
    parse_head();
    return;
  }
  arm_deadline(settings().idle_timeout);
  read_head_bytes();
}

// The first byte of a head is in: from now on the head has the head time-out to complete.
void Connection::begin_head() {
  head_begun_ = true;
  arm_deadline(settings().head_timeout);
}

void Connection::read_head_bytes() {
  const std::size_t room = std::clamp(buffer_.capacity() - buffer_.size(), kHeadReadMin, kHeadReadMax);
  const auto space = buffer_.prepare(room);
  // The buffer may have grown for this read: a begun head counts what it holds now, before the read fills it.
  if (head_begun_) {
    hold_head_bytes();
    if (closed_) return;
  }
  socket_.async_read_some(space, [self = shared_from_this()](error_code ec, std::size_t count) {
    self->on_head_bytes(ec, count);
  });
}

void Connection::on_head_bytes(error_code ec, std::size_t count) {
  if (closed_) return;
  if (ec == asio::error::eof) {
    // The client closed: between requests that is the end of the connection, in the middle of a head it
    // is a malformed request.
    if (parser_->got_some()) {
      ec = {};
      parser_->put_eof(ec);
    } else {
      ec = bhttp::error::end_of_stream;
    }
  }
  if (ec) {
    end_head(ec);
    return;
  }
  buffer_.commit(count);
  if (!head_begun_) begin_head();
  parse_head();
}

// Parses what has arrived; a head that needs more bytes goes on reading within the head memory bound.
void Connection::parse_head() {
  error_code ec;
  const std::size_t used = parser_->put_head(buffer_.data(), ec);
  buffer_.consume(used);
  if (ec == bhttp::error::need_more) {
    read_head_bytes();
    return;
  }
  end_head(ec);
}

// Counts this head's buffer towards the bound on unfinished heads and closes the connections holding the
// most while the total is over it (this one among them, possibly).
void Connection::hold_head_bytes() {
  registry_.head_memory.hold(this, buffer_.capacity());
  const std::vector<const void*> over = registry_.head_memory.take_largest_over_limit();
  for (const void* holder : over) {
    // The holders are connections of this registry (the key is `this` of each).
    const auto found = registry_.open.find(static_cast<Connection*>(const_cast<void*>(holder)));
    if (found == registry_.open.end()) continue;
    if (const std::shared_ptr<Connection> connection = found->second.lock()) connection->close();
  }
  if (!over.empty()) request_memory_trim();
}

void Connection::end_head(error_code ec) {
  registry_.head_memory.release(this);
  disarm_deadline();
  // The parser keeps what it needs of the head: a buffer grown for a big one is given back now, not held
  // for as long as the request runs, outside the bound (only the bytes that came after the head stay).
  if (buffer_.capacity() > kKeptHeadBufferBytes) buffer_.shrink_to_fit();
  on_head(ec);
}

// The head or idle time-out of the connection, from now; when it passes, the connection is closed.
void Connection::arm_deadline(std::chrono::milliseconds after) {
  const std::uint64_t generation = ++deadline_generation_;
  deadline_.expires_after(after);
  deadline_.async_wait([self = shared_from_this(), generation](error_code ec) {
    if (ec || generation != self->deadline_generation_ || self->closed_) return;
    self->close();
    if (self->buffer_.capacity() > kKeptHeadBufferBytes) request_memory_trim();
  });
}

void Connection::disarm_deadline() {
  ++deadline_generation_;
  deadline_.cancel();
}

void Connection::on_head(error_code ec) {
  head_time_ = std::chrono::system_clock::now();
  head_clock_ = std::chrono::steady_clock::now();
  if (registry_.stopping) {
    close();
    return;
  }
  if (ec == bhttp::error::header_limit) {
    refuse(kHeadTooLarge);
    return;
  }
  if (ec) {
    if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
        ec != asio::error::operation_aborted) {
      refuse(kBadRequest);
    } else {
      close();
    }
    return;
  }
  switch (judge_request_framing(parser_->framing_facts())) {
    case FramingVerdict::bad_request:
      refuse(kBadRequest);
      return;
    case FramingVerdict::not_implemented:
      refuse(kNotImplemented);
      return;
    case FramingVerdict::serve_then_close:
      framing_trusted_ = false;
      break;
    case FramingVerdict::serve:
      framing_trusted_ = true;
      break;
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
void Connection::refuse(std::string_view status) {
  auto text = std::make_shared<std::string>(refusal_answer(status));
  log_front_door_answer(std::stoi(std::string(status.substr(0, 3))), RequestOutcome::refused, text->size());
  asio::async_write(socket_, asio::buffer(*text), [self = shared_from_this(), text](error_code, std::size_t) {
    self->close_after_drain();
  });
}

// Closing with unread request bytes pending would reset the connection and could destroy the answer before
// the client reads it: stop sending, read and drop what still arrives for a moment, then close.
void Connection::close_after_drain() {
  // The head that was answered may have filled a buffer of a MiB or more: it is given back now, not when the
  // drain ends, since it no longer counts towards the bound on unfinished heads.
  buffer_.clear();
  buffer_.shrink_to_fit();
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  auto deadline = std::make_shared<asio::steady_timer>(socket_.get_executor(), kCloseDrain);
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
  const bool keep_alive = keep_alive_asked();
  auto text = std::make_shared<std::string>(
      redirect_answer(location, parser_->method() == bhttp::verb::get, keep_alive, http_date_now()));
  log_front_door_answer(301, RequestOutcome::redirected, text->size());
  send_whole_answer(std::move(text), keep_alive);
}

// Sends an answer the front door made whole, then goes on as `after_answer` says.
void Connection::send_whole_answer(std::shared_ptr<std::string> text, bool keep_alive) {
  asio::async_write(socket_, asio::buffer(*text),
                    [self = shared_from_this(), text, keep_alive](error_code ec, std::size_t) {
                      self->go_on_after_answer(!ec && keep_alive);
                    });
}

void Connection::go_on_after_answer(bool keep_alive) {
  switch (after_answer(keep_alive, parser_->is_done(), framing_trusted_)) {
    case AfterAnswer::read_next_head:
      read_next_request();
      return;
    case AfterAnswer::drop_body:
      drop_request_body();
      return;
    case AfterAnswer::drain_and_close:
      close_after_drain();
      return;
    case AfterAnswer::close:
      close();
      return;
  }
}

// The access-log line of an answer the front door gives itself, without a request thread.
void Connection::log_front_door_answer(int status, RequestOutcome ending, std::size_t bytes) {
  metrics::add_bytes_out(static_cast<std::int64_t>(bytes));
  RequestStats stats;
  stats.outcome = ending;
  if (ending == RequestOutcome::refused) stats.outcome_detail = std::to_string(status);
  const bool have_head = parser_ && parser_->is_header_done();
  const std::string method = have_head ? std::string(bhttp::to_string(parser_->method())) : std::string();
  const std::string path = have_head ? std::string(split_target(parser_->target()).path) : std::string();
  record_request_end({.start = head_time_,
                      .client = client_address_,
                      .method = method,
                      .path = path,
                      .status = status,
                      .bytes_sent = static_cast<std::int64_t>(bytes),
                      .duration = std::chrono::steady_clock::now() - head_clock_},
                     stats);
}

// With CORS on, a browser's preflight (OPTIONS with Origin and Access-Control-Request-Method) is answered
// here and runs no export; with it off, OPTIONS is served as any other method.
bool Connection::is_cors_preflight() const {
  return !settings().cors_origins.empty() && parser_->method() == bhttp::verb::options &&
         parser_->origin().usable_present() && parser_->access_control_request_method().usable_present();
}

void Connection::answer_preflight() {
  const bool keep_alive = keep_alive_asked();
  auto text = std::make_shared<std::string>(
      preflight_answer(allowed_origin(settings().cors_origins, parser_->origin().usable()),
                       allowed_request_headers(parser_->access_control_request_headers().usable()),
                       http_date_now(), keep_alive));
  log_front_door_answer(204, RequestOutcome::preflight, text->size());
  send_whole_answer(std::move(text), keep_alive);
}

// Whether the request asked to keep the connection and its framing lets it be kept.
bool Connection::keep_alive_asked() const { return parser_->keep_alive() && framing_trusted_; }

// How the response is framed: the request's HTTP version and method, and what its header fields ask for
// that the settings allow (gzip, a cross-origin read).
FramingOptions Connection::framing_options() const {
  FramingOptions options{.http10 = parser_->version() < 11,
                         .keep_alive = keep_alive_asked(),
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
  running_ = true;
  ++registry_.running;
  if (!start_request_thread([self = shared_from_this()] { self->serve_request(); })) {
    running_ = false;
    --registry_.running;
    close();
  }
}

// Runs on the request's own thread; the I/O thread leaves the connection alone until it is handed back.
void Connection::serve_request() {
  const Target target = split_target(parser_->target());
  const std::string method(bhttp::to_string(parser_->method()));
  SocketWriter transport(socket_.native_handle(), settings().client_stall_limit);
  const bool keep_open = run_request(
      handler_, transport,
      {.query = target.query,
       .authorization = parser_->authorization().usable(),
       .record = {.start = head_time_, .client = client_address_, .method = method, .path = target.path},
       .forwarded_for = parser_->forwarded_for(),
       .head_clock = head_clock_,
       .framing = framing_options(),
       .date = http_date_now()},
      cut_);
  // Hand the connection back to the I/O thread; during a graceful stop it closes after its response.
  auto executor = socket_.get_executor();
  asio::post(executor, [self = shared_from_this(), keep_open] {
    self->running_ = false;
    --self->registry_.running;
    self->go_on_after_answer(keep_open && !self->registry_.stopping);
    if (self->registry_.on_request_done) self->registry_.on_request_done();
  });
}

// Back on the I/O thread after an answer: what is left of the request body is read and dropped, then the
// next head is read. The rest of the body has the head time-out, in all, to arrive: a body trickled a byte
// at a time must not hold the connection for as long as it likes.
void Connection::drop_request_body() {
  arm_deadline(settings().head_timeout);
  drop_request_body_piece();
}

void Connection::drop_request_body_piece() {
  if (parser_->is_done()) {
    read_next_request();
    return;
  }
  bhttp::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
    if (self->closed_) return;
    if (ec) {
      self->close();
    } else {
      self->drop_request_body_piece();
    }
  });
}

void Connection::close() {
  registry_.open.erase(this);
  registry_.head_memory.release(this);
  if (!closed_) disarm_deadline();
  closed_ = true;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace btx::http
