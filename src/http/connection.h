// One client connection, from its first request head to its close.
//
// The I/O thread reads request heads asynchronously, so an idle keep-alive connection costs a socket and a
// buffer, not a thread. A request whose path is not clean is redirected (301) and a malformed or oversized
// head is refused (400, 431), and with CORS on a browser's preflight is answered (204), all on the I/O
// thread. Any other request is handed, with the socket, to a
// request thread that runs the handler and writes the response synchronously; when the handler is done the
// connection goes back to the I/O thread, which drops any request body and reads the next head.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/body_writer.h"
#include "http/request_head.h"
#include "http/response_framing.h"

namespace btx::http {

// The request handler: gets the response body and the raw query text (after "?", without the fragment).
using RequestHandler = std::function<void(BodyWriter& w, std::string_view raw_query)>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, const RequestHandler& handler);

  // Starts reading the first request head.
  void start() { read_next_request(); }

 private:
  using error_code = boost::system::error_code;

  void read_next_request();
  void on_head(error_code ec);
  void refuse(const char* status);
  void close_after_drain();
  void drain(std::shared_ptr<boost::asio::steady_timer> deadline);
  void redirect(const std::string& location);
  bool is_cors_preflight() const;
  void answer_preflight();
  FramingOptions framing_options() const;
  void run_handler_thread();
  void serve_request();
  void finish_request_body();
  void close();

  boost::asio::ip::tcp::socket socket_;
  const RequestHandler& handler_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestHeadParser> parser_;
};

}  // namespace btx::http
