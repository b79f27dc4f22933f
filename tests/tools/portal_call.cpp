// Makes portal calls from the command line and prints what the client returned, for end-to-end tests.
//
//   portal_call rest WEBHOOK METHOD FILTER
//   portal_call bi SELECT MIN MAX ADDRESS KEY IDALIAS TABLE
//   portal_call repeat COUNT PAUSE_MS WEBHOOK METHOD FILTER
//   portal_call parallel COUNT ROUNDS WEBHOOK METHOD FILTER
//
// "rest" and "bi" print the reply bytes unchanged, and on standard error "failure: " and the cause when the
// call failed; a failed REST call prints "error", a failed BI call nothing. "repeat" makes COUNT REST calls,
// each from a thread of
// its own, one after another with PAUSE_MS between them, and prints each result followed by a line feed.
// "parallel" makes ROUNDS rounds of COUNT REST calls at once, each round after the previous one ended, and
// prints the results the same way, in thread order.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "portal/bi_client.h"
#include "portal/rest_client.h"

namespace {

void print(const std::string& bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }

// What the tool prints for a REST call: its reply, or the word that tells a failed call.
std::string printed(const btx::RestReply& reply) { return reply.ok() ? reply.body : std::string("error"); }

void print_failure(btx::CallFailure failure) {
  if (failure == btx::CallFailure::none) return;
  const std::string_view cause = btx::call_failure_cause(failure);
  std::fprintf(stderr, "failure: %.*s\n", static_cast<int>(cause.size()), cause.data());
}

// Keeps a connector reply whole.
class WholeBody final : public btx::BodySink {
 public:
  bool begin(std::int64_t) override { return true; }
  bool take(std::string_view piece) override {
    bytes.append(piece);
    return true;
  }
  std::string bytes;
};

int usage() {
  std::fputs(
      "usage: portal_call rest WEBHOOK METHOD FILTER\n"
      "       portal_call bi SELECT MIN MAX ADDRESS KEY IDALIAS TABLE\n"
      "       portal_call repeat COUNT PAUSE_MS WEBHOOK METHOD FILTER\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (const std::string invalid = btx::load_settings(); !invalid.empty()) {
    std::fprintf(stderr, "%s\n", invalid.c_str());
    return 2;
  }
  const std::string_view mode = argv[1];
  if (mode == "rest" && argc == 5) {
    const btx::RestReply reply = btx::rest_call(argv[2], argv[3], argv[4]);
    print(printed(reply));
    print_failure(reply.failure);
  } else if (mode == "bi" && argc == 9) {
    WholeBody body;
    const btx::CallFailure failure =
        btx::bi_window_call_streamed(argv[5], {argv[2], argv[3], argv[4], argv[6], argv[7], argv[8]}, body);
    if (failure == btx::CallFailure::none) print(body.bytes);
    print_failure(failure);
  } else if (mode == "repeat" && argc == 7) {
    const int count = std::atoi(argv[2]);
    const auto pause = std::chrono::milliseconds(std::atoi(argv[3]));
    for (int i = 0; i < count; ++i) {
      if (i > 0) std::this_thread::sleep_for(pause);
      std::string result;
      std::thread([&] { result = printed(btx::rest_call(argv[4], argv[5], argv[6])); }).join();
      print(result);
      print("\n");
    }
  } else if (mode == "parallel" && argc == 7) {
    const int count = std::atoi(argv[2]);
    const int rounds = std::atoi(argv[3]);
    for (int round = 0; round < rounds; ++round) {
      std::vector<std::string> results(count);
      std::vector<std::thread> threads;
      for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] { results[i] = printed(btx::rest_call(argv[4], argv[5], argv[6])); });
      }
      for (auto& thread : threads) thread.join();
      for (const auto& result : results) {
        print(result);
        print("\n");
      }
    }
  } else {
    return usage();
  }
  std::fflush(stdout);
  return 0;
}
