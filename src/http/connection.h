// One client connection, from its first request head to its close: the head machine of the I/O thread.
//
// The I/O thread reads request heads asynchronously, so an idle keep-alive connection costs a socket and a
// buffer, not a thread. A request whose path is not clean is redirected (301) and a malformed or oversized
// head is refused (400, 431), and with CORS on a browser's preflight is answered (204), all on the I/O
// thread (the answers themselves: front_door_answers.h). Any other request is handed, with the socket, to a
// request thread that runs the handler and writes the response synchronously (request_run.h); when the
// handler is done the connection goes back to the I/O thread, which drops any request body and reads the
// next head.
//
// Every open connection is listed in its server's `ConnectionRegistry`, so a graceful stop can close the
// idle ones at once and cut the ones whose request is still running when the grace ends.
//
// Bounds on what a connection holds while no request runs on it: a head not complete within the head
// time-out after its first byte, the rest of a request body not in within the head time-out after the
// answer, and a connection that sends nothing for the idle time-out before the first byte of its next head,
// are closed without an answer. The bytes held by unfinished heads count towards the registry's `HeadMemory`;
// past its bound the connections holding the most are closed.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/head_buffer.h"
#include "http/head_memory.h"
#include "http/request_head.h"
#include "http/request_run.h"
#include "http/response_framing.h"

namespace btx::http {

class Connection;

// What the connections of one server share; touched on the I/O thread only.
struct ConnectionRegistry {
  bool stopping = false;    // a graceful stop has begun: no new request starts
  std::size_t running = 0;  // connections whose request runs on a request thread
  std::unordered_map<Connection*, std::weak_ptr<Connection>> open;
  std::function<void()> on_request_done;  // a request thread handed its connection back
  HeadMemory head_memory;                 // what unfinished heads hold, under its bound
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, const RequestHandler& handler,
             ConnectionRegistry& registry);

  // Starts reading the first request head.
  void start();

  // Graceful stop, on the I/O thread: closes the connection unless a request is running on it.
  void close_if_idle();
  // Graceful stop, on the I/O thread, when the grace is over: ends the running response where it stands
  // (the client sees it cut) and marks the request abandoned; its thread notices at its next check.
  void cut();

 private:
  using error_code = boost::system::error_code;

  void read_next_request();
  void begin_head();
  void read_head_bytes();
  void on_head_bytes(error_code ec, std::size_t count);
  void parse_head();
  void hold_head_bytes();
  void end_head(error_code ec);
  void on_head(error_code ec);
  void arm_deadline(std::chrono::milliseconds after);
  void disarm_deadline();
  void refuse(std::string_view status);
  void close_after_drain();
  void drain(std::shared_ptr<boost::asio::steady_timer> deadline);
  void redirect(const std::string& location);
  bool is_cors_preflight() const;
  void answer_preflight();
  void send_whole_answer(std::shared_ptr<std::string> text, bool keep_alive);
  void go_on_after_answer(bool keep_alive);
  bool keep_alive_asked() const;
  FramingOptions framing_options() const;
  void run_handler_thread();
  void serve_request();
  void drop_request_body();
  void drop_request_body_piece();
  void close();
  void log_front_door_answer(int status, RequestOutcome outcome, std::size_t bytes);

  boost::asio::ip::tcp::socket socket_;
  const RequestHandler& handler_;
  ConnectionRegistry& registry_;
  bool running_ = false;          // a request thread has the connection (I/O thread only)
  bool closed_ = false;           // close() ran (I/O thread only)
  bool head_begun_ = false;       // a byte of the next head has arrived (I/O thread only)
  bool framing_trusted_ = true;   // where the current request ends is known (request_framing.h)
  std::atomic<bool> cut_{false};  // the graceful stop cut the running request
  std::string client_address_;
  std::chrono::system_clock::time_point head_time_;
  std::chrono::steady_clock::time_point head_clock_;
  HeadBuffer buffer_;
  std::optional<RequestHeadParser> parser_;
  // The head or idle time-out now running; a wait whose generation is past is ignored (it may complete
  // after the deadline was moved).
  boost::asio::steady_timer deadline_;
  std::uint64_t deadline_generation_ = 0;
};

}  // namespace btx::http
