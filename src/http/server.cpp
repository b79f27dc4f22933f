// One I/O thread runs the io_context: it accepts connections, reads request heads asynchronously, takes the
// stop signals and runs the admin listener; the requests themselves run on threads of their own
// (connection.h).
#include "http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/metrics.h"
#include "base/settings.h"
#include "http/admin.h"
#include "http/request_threads.h"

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
  Listener(asio::io_context& io, tcp::acceptor& acceptor, RequestHandler handler,
           ConnectionRegistry& registry)
      : io_(io), acceptor_(acceptor), handler_(std::move(handler)), registry_(registry), retry_(io) {}

  void accept() {
    acceptor_.async_accept(io_, [this](error_code ec, tcp::socket socket) {
      if (!acceptor_.is_open()) return;  // closed by a graceful stop
      if (ec) {
        // Out of descriptors or a transient failure: try again shortly rather than stop serving.
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([this](error_code) { accept(); });
        return;
      }
      set_socket_options(socket);
      std::make_shared<Connection>(std::move(socket), handler_, registry_)->start();
      accept();
    });
  }

 private:
  asio::io_context& io_;
  tcp::acceptor& acceptor_;
  RequestHandler handler_;
  ConnectionRegistry& registry_;
  asio::steady_timer retry_;
};

// How long requests cut at the end of the grace get to notice it and write their access-log lines.
constexpr std::chrono::milliseconds kCutSettle{1000};

// The graceful stop, on the I/O thread.
class GracefulStop {
 public:
  GracefulStop(asio::io_context& io, tcp::acceptor& acceptor, ConnectionRegistry& registry,
               std::function<void()> on_stopping)
      : io_(io),
        acceptor_(acceptor),
        registry_(registry),
        on_stopping_(std::move(on_stopping)),
        signals_(io, SIGTERM, SIGINT),
        timer_(io) {}

  void watch() {
    signals_.async_wait([this](error_code ec, int signal) {
      if (ec) return;
      if (registry_.stopping) stop_at_once(signal);
      begin(signal);
      watch();
    });
  }

 private:
  static const char* signal_name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

  void begin(int signal) {
    registry_.stopping = true;
    metrics::mark_stopping();
    if (on_stopping_) on_stopping_();
    error_code ignored;
    acceptor_.close(ignored);
    running_at_start_ = registry_.running;
    const auto grace = settings().shutdown_grace;
    log_event(std::string("btxgate: ") + signal_name(signal) + ": stopping; " +
              std::to_string(running_at_start_) + " exports running, waiting up to " +
              std::to_string(grace.count()) + " ms for them");
    for (const std::shared_ptr<Connection>& connection : open_connections()) connection->close_if_idle();
    registry_.on_request_done = [this] {
      if (registry_.running == 0) finish();
    };
    timer_.expires_after(grace);
    timer_.async_wait([this](error_code ec) {
      if (!ec) cut_the_rest();
    });
    if (registry_.running == 0) finish();
  }

  void cut_the_rest() {
    if (finished_) return;
    cut_ = registry_.running;
    for (const std::shared_ptr<Connection>& connection : open_connections()) connection->cut();
    timer_.expires_after(kCutSettle);
    timer_.async_wait([this](error_code ec) {
      if (!ec) finish();
    });
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    const std::size_t finished = running_at_start_ >= cut_ ? running_at_start_ - cut_ : 0;
    log_event("btxgate: stopped: " + std::to_string(finished) + " exports finished, " + std::to_string(cut_) +
              " cut");
    io_.stop();
  }

  // A second signal: the line goes straight to standard error (the log writer may be stuck on a full pipe),
  // what still runs is cut, and the process ends once the cut requests have written their access-log lines
  // (every request leaves one), waiting a settle time at most for them and another for the log. Running
  // exports were cut, so the stop was not clean: the exit status is the shell's for a process ended by that
  // signal (130 for SIGINT, 143 for SIGTERM).
  [[noreturn]] void stop_at_once(int signal) {
    const std::string line = std::string("btxgate: ") + signal_name(signal) + " again: stopping at once\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    for (const std::shared_ptr<Connection>& connection : open_connections()) connection->cut();
    wait_for_request_threads(kCutSettle);
    flush_log(kCutSettle);
    std::_Exit(128 + signal);
  }

  std::vector<std::shared_ptr<Connection>> open_connections() {
    std::vector<std::shared_ptr<Connection>> found;
    for (const auto& [raw, weak] : registry_.open) {
      if (std::shared_ptr<Connection> connection = weak.lock()) found.push_back(std::move(connection));
    }
    return found;
  }

  asio::io_context& io_;
  tcp::acceptor& acceptor_;
  ConnectionRegistry& registry_;
  std::function<void()> on_stopping_;
  asio::signal_set signals_;
  asio::steady_timer timer_;
  std::size_t running_at_start_ = 0;
  std::size_t cut_ = 0;
  bool finished_ = false;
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

// Binds the one address the operator named (BTXGATE_LISTEN_ADDRESS), e.g. 127.0.0.1 behind a reverse proxy.
bool open_acceptor_on(tcp::acceptor& acceptor, const std::string& address_text, unsigned short port,
                      std::string& error) {
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(address_text, ec);
  if (!ec) {
    const tcp::endpoint endpoint(address, port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return true;
    error_code ignored;
    acceptor.close(ignored);
  }
  error = ec.message() + " (address " + address_text + ")";
  return false;
}

bool open_acceptor(tcp::acceptor& acceptor, unsigned short port, std::string& error) {
  if (!settings().listen_address.empty()) {
    return open_acceptor_on(acceptor, settings().listen_address, port, error);
  }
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

ServeEnd run_server(const std::string& port_text, RequestHandler handler, const ServerHooks& hooks) {
  ServeEnd end;
  unsigned short port = 0;
  if (!parse_port(port_text, port, end.error)) return end;
  raise_descriptor_limit();
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  if (!open_acceptor(acceptor, port, end.error)) return end;
  std::shared_ptr<AdminListener> admin;
  if (settings().admin_port != 0) {
    admin = start_admin_listener(io, settings().admin_address,
                                 static_cast<unsigned short>(settings().admin_port), end.error);
    if (!admin) {
      end.admin_failed = true;
      return end;
    }
  }
  // A client that goes away mid-write must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  ConnectionRegistry registry;
  registry.head_memory.set_limit(static_cast<std::size_t>(settings().head_memory_mb) * 1024 * 1024);
  GracefulStop stop(io, acceptor, registry, hooks.on_stopping);
  stop.watch();
  Listener listener(io, acceptor, std::move(handler), registry);
  listener.accept();
  error_code ignored;
  const tcp::endpoint bound = acceptor.local_endpoint(ignored);
  const std::string host =
      bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  if (hooks.on_listening) hooks.on_listening(host + ":" + std::to_string(bound.port()));
  run_logging_failures(io);
  // The last requests hand their connections back just before their threads end; let them, so that no
  // connection outlives the I/O context its socket and timers belong to. A request cut by the stop that is
  // still blocked is not waited for longer.
  wait_for_request_threads(std::chrono::seconds(2));
  end.stopped = true;
  return end;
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
