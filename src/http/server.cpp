// One I/O thread runs the io_context: it accepts connections and reads request heads asynchronously; the
// requests themselves run on threads of their own (connection.h).
#include "http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <csignal>
#include <exception>
#include <memory>
#include <utility>

#include "base/log.h"

namespace btx::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Keep-alive probes on an idle client connection: a peer that vanished without a close (a cut network, a
// machine gone) is found after about two minutes of silence instead of holding its socket for ever.
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;

void set_socket_options(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof kKeepAliveIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
}

// Every connection costs a descriptor, and the usual soft limit of 1024 is far below what the machine allows:
// take the hard limit, so that idle connections cannot starve new ones at a thousand.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log_event("btxgate: cannot raise the descriptor limit to " + std::to_string(limit.rlim_max));
  }
}

class Listener {
 public:
  Listener(asio::io_context& io, tcp::acceptor& acceptor, RequestHandler handler)
      : io_(io), acceptor_(acceptor), handler_(std::move(handler)), retry_(io) {}

  void accept() {
    acceptor_.async_accept(io_, [this](error_code ec, tcp::socket socket) {
      if (ec) {
        // Out of descriptors or a transient failure: try again shortly rather than stop serving.
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([this](error_code) { accept(); });
        return;
      }
      set_socket_options(socket);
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
  const bool digits = port_text.find_first_not_of("0123456789") == std::string::npos;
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

std::string run_server(const std::string& port_text, RequestHandler handler,
                       const std::function<void(const std::string& address)>& on_listening) {
  std::string error;
  unsigned short port = 0;
  if (!parse_port(port_text, port, error)) return error;
  raise_descriptor_limit();
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  if (!open_acceptor(acceptor, port, error)) return error;
  // A client that goes away mid-write must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  Listener listener(io, acceptor, std::move(handler));
  listener.accept();
  error_code ignored;
  const tcp::endpoint bound = acceptor.local_endpoint(ignored);
  const std::string host =
      bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  on_listening(host + ":" + std::to_string(bound.port()));
  run_logging_failures(io);
  return "serving stopped";
}

void run_logging_failures(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& failure) {
      log_event(std::string("btxgate: failure on the I/O thread, serving goes on: ") + failure.what());
    } catch (...) {
      log_event("btxgate: failure on the I/O thread, serving goes on");
    }
  }
}

}  // namespace btx::http
