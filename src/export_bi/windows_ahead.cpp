#include "export_bi/windows_ahead.h"

#include <chrono>
#include <utility>

namespace btx {
namespace {

// How often a request waiting for a window asks whether its client has gone.
constexpr std::chrono::milliseconds kClientCheck{100};

}  // namespace

// The reply of a window, held at its first bytes until the window's turn; then started in the writer's rows.
// Once the windows are given up it takes nothing more, and the call ends at its next look at the client.
class WindowsAhead::TurnSink final : public BodySink {
 public:
  TurnSink(WindowsAhead& ahead, Slot& slot)
      : ahead_(ahead), slot_(slot), sequence_(slot.sequence), reply_(slot.fetched.reply) {}

  // Waits for the window's turn, then starts its reply; false when the windows were given up instead.
  bool take_turn() {
    if (reply_) return true;
    if (given_up_ || !ahead_.wait_for_turn(slot_, sequence_)) {
      given_up_ = true;
      return false;
    }
    reply_.emplace(ahead_.w_);
    return true;
  }

  bool begin(std::int64_t announced_length) override {
    return !take_turn() || reply_->begin(announced_length);
  }
  bool take(std::string_view piece) override { return given_up_ || reply_->take(piece); }
  // A redirect's body is gathered, and charged, by the transfer itself: in the window's turn too, so that
  // one window at a time reads and charges the request's memory.
  bool ready_to_gather() override { return take_turn(); }

 private:
  WindowsAhead& ahead_;
  Slot& slot_;
  const std::int64_t sequence_;
  std::optional<WindowReply>& reply_;
  bool given_up_ = false;
};

WindowsAhead::WindowsAhead(TableWriter& w, std::string_view address, const BiWindow& form, std::size_t ahead)
    : w_(w),
      address_(address),
      form_(form),
      table_(current_request_stats().table),
      account_(current_request_memory()),
      slots_(ahead + 1) {}

WindowsAhead::~WindowsAhead() { give_up(); }

void WindowsAhead::start(std::string lower, std::string upper) {
  Slot& slot = slots_[static_cast<std::size_t>(started_) % slots_.size()];
  {
    const std::lock_guard lock(mutex_);
    slot.lower = std::move(lower);
    slot.upper = std::move(upper);
    slot.sequence = started_;
    slot.asked = true;
    slot.done = false;
  }
  ++started_;
  if (!slot.thread.joinable()) slot.thread = std::thread([this, &slot] { serve(slot); });
  slot.wake.notify_one();
}

WindowsAhead::Fetched* WindowsAhead::take_next() {
  Slot& slot = slots_[static_cast<std::size_t>(taken_) % slots_.size()];
  std::unique_lock lock(mutex_);
  turn_ = taken_;
  slot.wake.notify_one();
  while (!done_.wait_for(lock, kClientCheck, [&slot] { return slot.done; })) {
    lock.unlock();
    const bool gone = w_.client_gone();
    lock.lock();
    if (gone) {
      lock.unlock();
      give_up();
      return nullptr;
    }
  }
  ++taken_;
  return &slot.fetched;
}

void WindowsAhead::serve(Slot& slot) {
  std::unique_lock lock(mutex_);
  for (;;) {
    slot.wake.wait(lock, [this, &slot] { return stopping_ || slot.asked; });
    if (stopping_) return;
    slot.asked = false;
    lock.unlock();
    fetch(slot);
    lock.lock();
    slot.done = true;
    done_.notify_one();
  }
}

// The call runs as work of the request: its counts and outcome go to the window, it sees the client gone
// once the windows are given up, and in its turn it charges the request's memory.
void WindowsAhead::fetch(Slot& slot) {
  Fetched& fetched = slot.fetched;
  fetched.failure = CallFailure::none;
  fetched.thrown = nullptr;
  fetched.counts = RequestStats{};
  // Everything that may allocate stays inside the guard: an exception escaping this thread would end the
  // service, not the request.
  try {
    fetched.counts.table = table_;
    const RequestWorkScope scope(fetched.counts, [this] { return given_up_.load(); });
    const ChargeAsRequest charge(account_);
    BiWindow window = form_;
    window.lower = slot.lower;
    window.upper = slot.upper;
    TurnSink sink(*this, slot);
    fetched.failure = bi_window_call_streamed(address_, window, sink);
    // A reply with no byte (an empty body) is taken in its turn too.
    if (fetched.failure == CallFailure::none) {
      if (sink.take_turn()) {
        fetched.reply->end();
      } else {
        fetched.failure = CallFailure::client_gone;
      }
    }
  } catch (...) {
    fetched.thrown = std::current_exception();
  }
}

bool WindowsAhead::wait_for_turn(Slot& slot, std::int64_t sequence) {
  std::unique_lock lock(mutex_);
  slot.wake.wait(lock, [this, sequence] { return stopping_ || sequence <= turn_; });
  return !stopping_;
}

void WindowsAhead::give_up() {
  given_up_ = true;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  for (Slot& slot : slots_) slot.wake.notify_one();
  for (Slot& slot : slots_) {
    if (slot.thread.joinable()) slot.thread.join();
  }
}

}  // namespace btx
