#include "http/server.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <stdexcept>
#include <vector>

namespace {

// A handler that throws on the I/O thread costs that handler only: the handlers after it still run.
TEST(IoLoop, ThrowingHandlersAreSurvived) {
  boost::asio::io_context io;
  std::vector<int> ran;
  boost::asio::post(io, [&] { ran.push_back(1); });
  boost::asio::post(io, [] { throw std::runtime_error("a handler failed"); });
  boost::asio::post(io, [&] { ran.push_back(2); });
  boost::asio::post(io, [] { throw 42; });  // not even an exception type
  boost::asio::post(io, [&] { ran.push_back(3); });
  btx::http::run_logging_failures(io);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

}  // namespace
