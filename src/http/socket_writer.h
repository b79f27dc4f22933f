// The response's way to the client: the `Transport` of a connection's socket, used by the request thread.
//
// The socket is never written in blocking mode: the thread waits for room with a deadline, so a client that
// accepts no byte for the stall limit is dropped rather than holding the thread and its buffers for ever. The
// stall counts from the last byte the client accepted; time spent on portal calls between writes does not
// count, since the client then has nothing to accept. The writer works on a descriptor it does not own, so
// tests drive it on one end of a socket pair.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "http/response_framing.h"

namespace btx::http {

class SocketWriter final : public Transport {
 public:
  SocketWriter(int descriptor, std::chrono::milliseconds stall_limit)
      : descriptor_(descriptor), stall_limit_(stall_limit) {}

  // Sends the pieces in order (empty ones are skipped), in as few system calls as the socket allows; false
  // when the connection failed or the client accepted nothing for the stall limit.
  bool send(std::initializer_list<std::string_view> pieces) override;

  // End-of-stream, a reset or an error on the socket. Bytes of a pipelined next request do not count.
  bool peer_gone() override;

  std::int64_t bytes_sent() const { return bytes_sent_; }
  // Whether a write failed or the connection showed its close while the request ran.
  bool gone_seen() const { return gone_seen_; }

 private:
  int descriptor_;
  std::chrono::milliseconds stall_limit_;
  std::int64_t bytes_sent_ = 0;
  bool gone_seen_ = false;
};

}  // namespace btx::http
