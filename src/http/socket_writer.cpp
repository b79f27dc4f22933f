/*
 * Gathers the pieces of a response into one scatter list and pushes it out with non-blocking
 * sends, polling for room when the socket takes no more. After a partial send the list is trimmed,
 * so the next call resumes at the first unsent byte. A failed send, a stall and a close found by
 * polling all set one flag, which is never reset here.
 */
#include "http/socket_writer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <string>

#include "base/log.h"
#include "base/metrics.h"

namespace btx::http {
namespace {

// A framing send carries at most this many pieces (a chunk's size line, two pieces of body, its end).
constexpr std::size_t kMostPieces = 4;

// Drops the first `count` bytes of the pieces still to send.
void drop_sent(std::span<iovec>& rest, std::size_t count) {
  // With pieces of 5, 100 and 2 bytes and a count of 50, the first is dropped and the second then
  // starts 45 bytes in.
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

}  // namespace

bool SocketWriter::send(std::initializer_list<std::string_view> pieces) {
  std::array<iovec, kMostPieces> vectors{};
  std::size_t count = 0;
  for (std::string_view piece : pieces) {
    // A fifth non-empty piece makes at() throw std::out_of_range before anything is sent.
    if (!piece.empty()) vectors.at(count++) = {const_cast<char*>(piece.data()), piece.size()};
  }
  std::span<iovec> rest(vectors.data(), count);
  auto last_accepted = std::chrono::steady_clock::now();
  while (!rest.empty()) {
    msghdr message{};
    message.msg_iov = rest.data();
    message.msg_iovlen = rest.size();
    const ssize_t sent = ::sendmsg(descriptor_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      last_accepted = std::chrono::steady_clock::now();
      bytes_sent_ += sent;
      metrics::add_bytes_out(sent);
      drop_sent(rest, static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      gone_seen_ = true;
      return false;
    }
    const auto waited = std::chrono::steady_clock::now() - last_accepted;
    if (waited >= stall_limit_) {
      log_event("btxgate: client dropped: it accepted no byte of its response for " +
                std::to_string(stall_limit_.count()) + " ms");
      gone_seen_ = true;
      return false;
    }
    // Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning on a zero timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(stall_limit_ - waited);
    pollfd watch{descriptor_, POLLOUT, 0};
    ::poll(&watch, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000)));
  }
  return true;
}

bool SocketWriter::peer_gone() {
  // POLLHUP and POLLERR are reported without being requested; the zero timeout keeps this from
  // waiting.
  pollfd watch{descriptor_, POLLRDHUP, 0};
  const bool gone = ::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  if (gone) gone_seen_ = true;
  return gone;
}

}  // namespace btx::http
