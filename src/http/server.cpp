// The HTTP/1.1 server.
//
// One I/O thread runs the io_context: it accepts connections and reads request headers asynchronously, so
// an idle keep-alive connection costs a socket and a buffer, not a thread. Once a request's headers are in,
// the connection is handed to a thread of its own (small stack, no cap on their number: exports block for
// minutes on portal calls and pauses), which runs the handler and writes the response synchronously. When the
// handler is done the connection goes back to the I/O thread, which skips any request body and reads the
// next request.
#include "http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <cstdio>
#include <optional>
#include <ctime>
#include <vector>
#include <memory>
#include <string>
#include <utility>

#include "base/abandon.h"

namespace btx {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Request line and headers together may take this many bytes; past it the request is refused with 431.
constexpr std::uint64_t header_limit = 1024 * 1024 + 4096;
// The body is held back this long so that a short answer goes out whole, with a Content-Length.
constexpr std::size_t held_bytes = 2048;
// Once streaming, pieces are gathered into chunks of about this size before they are sent.
constexpr std::size_t chunk_bytes = 32 * 1024;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t handler_stack_bytes = 8 * 1024 * 1024;  // sanitizers multiply stack use
#else
constexpr std::size_t handler_stack_bytes = 256 * 1024;
#endif

// Parses one request, keeping only what the server needs (target, method, version). Header fields are not
// stored at all: the handler never reads them, and this keeps a header of any size (up to the limit) safe.
// Bodies are read and dropped.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser() {
    header_limit(static_cast<std::uint32_t>(btx::header_limit));
    body_limit(boost::none);
  }
  const std::string& target() const { return target_; }
  http::verb method() const { return method_; }
  unsigned version() const { return version_; }

 private:
  void on_request_impl(http::verb method, beast::string_view, beast::string_view target, int version,
                       error_code&) override {
    method_ = method;
    target_.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_method;
  }
  void on_field_impl(http::field, beast::string_view, beast::string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  std::string target_;
  http::verb method_ = http::verb::unknown;
  unsigned version_ = 11;
};

// The value of the Date header for now.
std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// The clean form of a request path: rooted, no empty, "." or ".." segments, and a trailing slash kept.
std::string clean_path(std::string_view path) {
  std::string rooted = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
  std::vector<std::string_view> segments;
  std::string_view rest(rooted);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string cleaned;
  for (std::string_view segment : segments) {
    cleaned += '/';
    cleaned.append(segment);
  }
  if (cleaned.empty()) return "/";
  if (rooted.back() == '/') cleaned += '/';
  return cleaned;
}

// Splits a request target into path and raw query (the text after the first "?"). An absolute-form target
// ("http://host/path?q") is reduced to its path and query.
void split_target(std::string_view target, std::string_view& path, std::string_view& query, bool& has_query) {
  if (std::size_t scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    std::size_t path_start = target.find_first_of("/?", scheme + 3);
    target = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
  }
  std::size_t mark = target.find('?');
  has_query = mark != std::string_view::npos;
  path = target.substr(0, mark);
  query = has_query ? target.substr(mark + 1) : std::string_view();
}

std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A table name safe to put in one log line: control bytes and quotes escaped.
std::string loggable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One client connection. Owned by shared pointers held by pending I/O operations or by the request thread
// that is writing to it; exactly one of them uses the socket at a time.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const RequestHandler& handler)
      : socket_(std::move(socket)), handler_(handler) {}

  void start() { read_next_request(); }

  // Runs on the request's own thread.
  void serve_request();

 private:
  void read_next_request() {
    parser_.emplace();
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(error_code ec) {
    if (ec == http::error::header_limit) {
      refuse("431 Request Header Fields Too Large");
      return;
    }
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
        refuse("400 Bad Request");
      } else {
        close();
      }
      return;
    }
    std::string_view path, query;
    bool has_query = false;
    split_target(parser_->target(), path, query, has_query);
    if (std::string cleaned = clean_path(path); cleaned != path && parser_->method() != http::verb::connect) {
      if (has_query) cleaned += "?" + std::string(query);
      redirect(cleaned);
      return;
    }
    run_handler_thread();
  }

  // Answers without running the handler and closes the connection.
  void refuse(const char* status) {
    auto text = std::make_shared<std::string>(std::string("HTTP/1.1 ") + status +
                                              "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                              "Connection: close\r\n\r\n" +
                                              status);
    asio::async_write(socket_, asio::buffer(*text), [self = shared_from_this(), text](error_code, std::size_t) {
      self->close_after_drain();
    });
  }

  // Closing with unread request bytes pending would reset the connection and could destroy the answer
  // before the client reads it: stop sending, read and drop what still arrives for a moment, then close.
  void close_after_drain() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    auto deadline = std::make_shared<asio::steady_timer>(socket_.get_executor(), std::chrono::milliseconds(500));
    deadline->async_wait([self = shared_from_this()](error_code) { self->close(); });
    drain(deadline);
  }

  void drain(std::shared_ptr<asio::steady_timer> deadline) {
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
  void redirect(const std::string& location) {
    bool with_body = parser_->method() == http::verb::get;
    std::string body = with_body ? "<a href=\"" + html_escaped(location) + "\">Moved Permanently</a>.\n\n" : "";
    auto text = std::make_shared<std::string>("HTTP/1.1 301 Moved Permanently\r\nLocation: " + location +
                                              "\r\nDate: " + http_date() + "\r\n");
    if (!body.empty()) *text += "Content-Type: text/html; charset=utf-8\r\n";
    *text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    bool keep_alive = parser_->keep_alive();
    if (!keep_alive) *text += "Connection: close\r\n";
    *text += "\r\n";
    if (parser_->method() != http::verb::head) *text += body;
    asio::async_write(socket_, asio::buffer(*text),
                      [self = shared_from_this(), text, keep_alive](error_code ec, std::size_t) {
                        if (ec || !keep_alive) {
                          self->close();
                        } else {
                          self->finish_request_body();
                        }
                      });
  }

  void run_handler_thread();

  // Back on the I/O thread after a response: drop what is left of the request body, then read the next.
  void finish_request_body() {
    if (parser_->is_done()) {
      read_next_request();
      return;
    }
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        self->close();
      } else {
        self->read_next_request();
      }
    });
  }

  void close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  const RequestHandler& handler_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
};

// The response of one request, written synchronously from the request's thread. Holds the first 2048 bytes;
// a handler that ends within them gets a Content-Length answer, a longer body goes out in chunks (to an
// HTTP/1.0 client: unframed, ended by closing the connection).
class StreamResponse final : public BodyWriter {
 public:
  StreamResponse(tcp::socket& socket, bool http10, bool keep_alive, bool head)
      : socket_(socket), http10_(http10), keep_alive_(keep_alive), head_(head) {
    held_.reserve(held_bytes);
  }

  void write(std::string_view bytes) override {
    if (failed_ || bytes.empty()) return;
    if (!committed_) {
      if (held_.size() + bytes.size() <= held_bytes) {
        held_.append(bytes);
        return;
      }
      commit_streaming();
      pending_.swap(held_);
    }
    if (pending_.size() + bytes.size() < chunk_bytes) {
      pending_.append(bytes);
      return;
    }
    send_chunk(pending_, bytes);
    pending_.clear();
  }

  // Called by the exporters before every portal call and pause, so it is also the moment to send what has
  // gathered: the client gets each page's rows before the service starts waiting.
  bool flush_and_check_client_gone() override {
    if (committed_ && !pending_.empty()) {
      send_chunk(pending_, {});
      pending_.clear();
    }
    if (failed_) return true;
    pollfd watch{socket_.native_handle(), POLLRDHUP, 0};
    if (::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) failed_ = true;
    return failed_;
  }

  // The request is abandoned: what was gathered goes out but for the last bytes the server holds, and
  // nothing more; the caller closes the connection without the last chunk.
  void abandon() {
    if (committed_ && pending_.size() > held_bytes) {
      send_chunk(std::string_view(pending_).substr(0, pending_.size() - held_bytes), {});
    }
    failed_ = true;
  }

  // Completes the response after a normal return of the handler. False when the connection must close.
  bool finish() {
    if (failed_) return false;
    if (!committed_) {
      std::string head = status_and_common_headers(held_.empty());
      head += "Content-Length: " + std::to_string(held_.size()) + "\r\n";
      if (http10_ && keep_alive_) head += "Connection: keep-alive\r\n";
      if (!http10_ && !keep_alive_) head += "Connection: close\r\n";
      head += "\r\n";
      send({asio::buffer(head), asio::buffer(head_ ? std::string_view() : std::string_view(held_))});
      return !failed_ && keep_alive_;
    }
    if (!pending_.empty()) send_chunk(pending_, {});
    if (!http10_ && !head_) send({asio::buffer(std::string_view("0\r\n\r\n"))});
    return !failed_ && keep_alive_ && !http10_;
  }

 private:
  std::string status_and_common_headers(bool empty_body) const {
    std::string head = http10_ ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
    head += "Date: " + http_date() + "\r\n";
    if (!empty_body) head += "Content-Type: text/plain; charset=utf-8\r\n";
    return head;
  }

  // The body outgrew what is held: send the headers now and stream the rest.
  void commit_streaming() {
    committed_ = true;
    std::string head = status_and_common_headers(false);
    if (http10_) {
      keep_alive_ = false;  // the body ends when the connection closes
    } else if (!head_) {
      head += "Transfer-Encoding: chunked\r\n";
    }
    if (!http10_ && !keep_alive_) head += "Connection: close\r\n";
    head += "\r\n";
    send({asio::buffer(head)});
  }

  void send_chunk(std::string_view first, std::string_view second) {
    std::size_t size = first.size() + second.size();
    if (size == 0 || head_) return;
    if (http10_) {
      send({asio::buffer(first), asio::buffer(second)});
      return;
    }
    char size_line[32];
    int length = std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
    send({asio::buffer(size_line, static_cast<std::size_t>(length)), asio::buffer(first), asio::buffer(second),
          asio::buffer(std::string_view("\r\n"))});
  }

  // One gathered write; a failure marks the client gone for good.
  void send(std::array<asio::const_buffer, 4> buffers) {
    if (failed_) return;
    error_code ec;
    asio::write(socket_, buffers, ec);
    if (ec) failed_ = true;
  }

  tcp::socket& socket_;
  bool http10_;
  bool keep_alive_;
  bool head_;
  bool committed_ = false;
  bool failed_ = false;
  std::string held_;
  std::string pending_;
};

// Request threads running now. When the last one ends, memory that the requests freed is handed back to
// the system: glibc keeps it in its arenas otherwise, and after a burst of exports the idle process would stay
// near its peak size.
std::atomic<int> running_requests{0};

void Connection::serve_request() {
  running_requests.fetch_add(1);
  std::string_view path, query;
  bool has_query = false;
  split_target(parser_->target(), path, query, has_query);
  StreamResponse response(socket_, parser_->version() < 11, parser_->keep_alive(),
                          parser_->method() == http::verb::head);
  bool keep_open = false;
  try {
    handler_(response, query);
    keep_open = response.finish();
  } catch (const RequestAbandoned& abandoned) {
    response.abandon();
    std::fprintf(stderr, "btxgate: request abandoned (table \"%s\"): %s\n", loggable(abandoned.table).c_str(),
                 abandoned.reason.c_str());
  } catch (const std::exception& failure) {
    response.abandon();
    std::fprintf(stderr, "btxgate: request abandoned: %s\n", failure.what());
  }
  // Hand the connection back to the I/O thread.
  asio::post(socket_.get_executor(), [self = shared_from_this(), keep_open] {
    if (keep_open) {
      self->finish_request_body();
    } else {
      self->close();
    }
  });
  // Trimming runs on the I/O thread after the handover above, once this connection's close has freed
  // its buffers too.
  if (running_requests.fetch_sub(1) == 1) asio::post(socket_.get_executor(), [] { malloc_trim(0); });
}

void* request_thread_main(void* arg) {
  std::unique_ptr<std::shared_ptr<Connection>> connection(static_cast<std::shared_ptr<Connection>*>(arg));
  (*connection)->serve_request();
  return nullptr;
}

void Connection::run_handler_thread() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, handler_stack_bytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  auto* owner = new std::shared_ptr<Connection>(shared_from_this());
  pthread_t thread;
  int failure = pthread_create(&thread, &attributes, request_thread_main, owner);
  pthread_attr_destroy(&attributes);
  if (failure != 0) {
    delete owner;
    std::fprintf(stderr, "btxgate: request dropped: cannot start a thread (error %d)\n", failure);
    close();
  }
}

class Server {
 public:
  Server(asio::io_context& io, tcp::acceptor& acceptor, RequestHandler handler)
      : io_(io), acceptor_(acceptor), handler_(std::move(handler)), retry_(io) {}

  void accept() {
    acceptor_.async_accept(io_, [this](error_code ec, tcp::socket socket) {
      if (ec) {
        // Out of descriptors or a transient failure: try again shortly rather than stop serving.
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([this](error_code) { accept(); });
        return;
      }
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Connection>(std::move(socket), handler_)->start();
      accept();
    });
  }

 private:
  asio::io_context& io_;
  tcp::acceptor& acceptor_;
  RequestHandler handler_;
  asio::steady_timer retry_;
};

// The port number named by `port_text`: digits (empty means any free port) or a service name.
bool parse_port(const std::string& port_text, unsigned short& port, std::string& error) {
  if (port_text.empty()) {
    port = 0;
    return true;
  }
  bool digits = port_text.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    if (port_text.size() > 5 || std::stoul(port_text) > 65535) {
      error = "invalid port";
      return false;
    }
    port = static_cast<unsigned short>(std::stoul(port_text));
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(nullptr, port_text.c_str(), &hints, &found) != 0 || found == nullptr) {
    error = "unknown port";
    return false;
  }
  port = ntohs(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_port);
  freeaddrinfo(found);
  return true;
}

bool open_acceptor(tcp::acceptor& acceptor, unsigned short port, std::string& error) {
  error_code ec;
  // All interfaces: IPv6 any with IPv4 mapped in, or IPv4 any where IPv6 is not available.
  for (tcp protocol : {tcp::v6(), tcp::v4()}) {
    ec.clear();
    acceptor.open(protocol, ec);
    if (ec) continue;
    if (protocol == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(tcp::endpoint(protocol, port), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return true;
    error_code ignored;
    acceptor.close(ignored);
    if (ec != asio::error::address_family_not_supported) break;
  }
  error = ec.message();
  return false;
}

}  // namespace

std::string run_server(const std::string& port_text, RequestHandler handler) {
  std::string error;
  unsigned short port = 0;
  if (!parse_port(port_text, port, error)) return error;
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  if (!open_acceptor(acceptor, port, error)) return error;
  // A client that goes away mid-write must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  Server server(io, acceptor, std::move(handler));
  server.accept();
  for (;;) {
    error_code ec;
    io.run(ec);
    if (!ec) break;
  }
  return "serving stopped";
}

}  // namespace btx
