/*
 * Queues log lines under a mutex and writes them out from a single background thread. log_event
 * and log_access differ only in the descriptor they pass to push; the thread takes lines in order
 * and lets the mutex go during each write, so a stalled descriptor holds up the queue but not the
 * callers. flush waits on the same state until nothing is queued or being written.
 */
#include "base/log.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace btx {
namespace {

// Bytes that may wait for the writer; a log that cannot keep up loses lines rather than memory.
constexpr std::size_t kQueuedBytesLimit = 8 * 1024 * 1024;
struct Line {
  int fd;
  std::string text;
};

class LogWriter {
 public:
  LogWriter() {
    // The detached thread uses `this` for as long as the process runs, so a LogWriter must never
    // be destroyed.
    std::thread([this] { write_forever(); }).detach();
  }

  void push(int fd, std::string text) {
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    if (queued_bytes_ + text.size() > kQueuedBytesLimit) {
      ++dropped_;
      return;
    }
    queued_bytes_ += text.size();
    lines_.push_back({fd, std::move(text)});
    wake_.notify_one();
  }

  void flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: the last line has left it while still being written.
    drained_.wait_for(lock, limit, [this] { return lines_.empty() && !writing_; });
  }

 private:
  void write_forever() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !lines_.empty() || dropped_ > 0; });
      if (lines_.empty()) {
        // This line bypasses push, so it brings its own newline and is not added to queued_bytes_.
        lines_.push_back({STDERR_FILENO, "btxgate: " + std::to_string(dropped_) + " log lines dropped\n"});
        dropped_ = 0;
      }
      Line line = std::move(lines_.front());
      lines_.pop_front();
      writing_ = true;
      lock.unlock();
      write_all(line.fd, line.text);
      lock.lock();
      writing_ = false;
      // The bytes count until the write ends. The clamp keeps the uncounted notice of dropped
      // lines from wrapping the unsigned total.
      queued_bytes_ -= std::min(queued_bytes_, line.text.size());
      if (lines_.empty() && dropped_ == 0) drained_.notify_all();
    }
  }

  static void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
      // A write may take only part of the text, so the loop goes on with the rest.
      const ssize_t written = ::write(fd, text.data(), text.size());
      if (written <= 0) return;  // a closed log loses the line; the service goes on
      text.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Line> lines_;
  std::size_t queued_bytes_ = 0;
  std::size_t dropped_ = 0;
  bool writing_ = false;
};

// Made on first use and never destroyed, so a thread logging during exit is safe.
LogWriter& writer() {
  static LogWriter* instance = new LogWriter;
  return *instance;
}

}  // namespace

void log_event(std::string line) { writer().push(STDERR_FILENO, std::move(line)); }

void log_access(std::string line) { writer().push(STDOUT_FILENO, std::move(line)); }

void flush_log(std::chrono::milliseconds limit) { writer().flush(limit); }

std::string loggable(std::string_view text) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not compare as negative and pass
  // unchanged. A quote becomes \x22.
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

}  // namespace btx
