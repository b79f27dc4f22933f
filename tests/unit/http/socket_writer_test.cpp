// The socket writer on one end of a socket pair: bytes in order through partial sends, a reader that takes
// nothing dropped after the stall limit, and a peer's close told apart from bytes it sent.
#include "http/socket_writer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using btx::http::SocketWriter;
using std::chrono::milliseconds;

class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0); }
  void TearDown() override {
    close_end(0);
    close_end(1);
  }
  void close_end(int end) {
    if (ends_[end] >= 0) ::close(ends_[end]);
    ends_[end] = -1;
  }
  int writer_end() const { return ends_[0]; }
  int reader_end() const { return ends_[1]; }

  // Everything the reader end gets until the writer end closes.
  std::string read_to_end() {
    std::string got;
    char buffer[65536];
    for (;;) {
      const ssize_t count = ::read(reader_end(), buffer, sizeof buffer);
      if (count <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(count));
    }
  }

  int ends_[2] = {-1, -1};
};

std::string pattern(std::size_t size, char first) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(first + i % 23);
  return text;
}

TEST_F(SocketPair, SendsThePiecesInOrderThroughPartialSends) {
  // Far more than the socket buffers hold, so sends return part way through a piece and resume there.
  const std::string a = pattern(3 * 1024 * 1024 + 7, 'a'), b = pattern(5, 'A'),
                    c = pattern(2 * 1024 * 1024, '0');
  std::string got;
  std::thread reader([&] { got = read_to_end(); });
  SocketWriter writer(writer_end(), milliseconds(10000));
  EXPECT_TRUE(writer.send({a, "", b}));
  EXPECT_TRUE(writer.send({c}));
  close_end(0);
  reader.join();
  EXPECT_TRUE(got == a + b + c) << got.size();
  EXPECT_EQ(writer.bytes_sent(), static_cast<std::int64_t>(a.size() + b.size() + c.size()));
  EXPECT_FALSE(writer.gone_seen());
}

TEST_F(SocketPair, AReaderThatTakesNothingIsDroppedAfterTheStallLimit) {
  const milliseconds stall(300);
  SocketWriter writer(writer_end(), stall);
  const std::string big = pattern(16 * 1024 * 1024, 'a');
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(writer.send({big}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, stall);
  EXPECT_TRUE(writer.gone_seen());
  EXPECT_LT(writer.bytes_sent(), static_cast<std::int64_t>(big.size()));
}

TEST_F(SocketPair, APeerThatClosedIsGoneAndItsBytesAreNot) {
  SocketWriter writer(writer_end(), milliseconds(10000));
  // Bytes the peer sent (a pipelined next request) do not make it gone.
  ASSERT_EQ(::write(reader_end(), "GET / HTTP/1.1\r\n", 16), 16);
  EXPECT_FALSE(writer.peer_gone());
  EXPECT_FALSE(writer.gone_seen());
  close_end(1);
  EXPECT_TRUE(writer.peer_gone());
  EXPECT_TRUE(writer.gone_seen());
}

TEST_F(SocketPair, ASendToAClosedPeerFails) {
  close_end(1);
  SocketWriter writer(writer_end(), milliseconds(10000));
  EXPECT_FALSE(writer.send({"[[1]]"}));
  EXPECT_TRUE(writer.gone_seen());
  EXPECT_EQ(writer.bytes_sent(), 0);
}

}  // namespace
