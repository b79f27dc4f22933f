// BI windows fetched ahead of their turn.
//
// An export writes its windows in order, every row of a window before any row of the next. A portal's
// connector spends a while building a window before it sends the first byte of its reply; asked one window
// after another, an export waits that long for every window. `WindowsAhead` makes the connector calls of the
// next windows while the current one is received and written, each on a thread of its own (the threads live
// for the export), so that the portal builds them meanwhile: what the overlap hides is the portal's time
// before the first byte, not the reply's bytes.
//
// A window ahead of its turn stops at its reply's first bytes (the portal has built it), or at those of a
// redirect's body, until its turn comes: only then does it take its reply, decoded and encoded into the
// table writer's rows while it arrives, as on the request's thread (window_reply.h), and charged to the
// request's own memory (ChargeAsRequest) while the request's thread waits for it. So one window is read at a
// time, into the one set of rows, and an export holds and charges what it does with windows one after
// another; the windows ahead hold no more than the transfer's first piece each.
//
// Nothing of a window counts before its turn: its counted calls, the failure of its call, a portal error, a
// charge that found no room or anything its call threw become the request's only when the exporter takes
// the window (`take_next`), which goes on as if the call had been made there and then. A window given up (the
// export ended before its turn, or the client left) ends its call within about a second, as a call on the
// request's thread does when its client leaves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/request_context.h"
#include "base/request_memory.h"
#include "export_bi/window_reply.h"
#include "table/table_writer.h"
#include "portal/bi_client.h"
#include "portal/call_failure.h"

namespace btx {

class WindowsAhead {
 public:
  // One window's call as it ended, for the exporter to take in its turn.
  struct Fetched {
    CallFailure failure = CallFailure::none;
    std::optional<WindowReply> reply;  // what the reply turned out to be; none when no byte came
    std::exception_ptr thrown;         // what the call threw (a refused charge: MemoryRefused)
    RequestStats counts;               // its portal calls and waits, and the outcome its call set
  };

  // Windows of the connector `address` in the form of `form` (all but its bounds), written by `w`, up to
  // `ahead` after the one whose turn it is. `form` and what it views outlive this object.
  WindowsAhead(TableWriter& w, std::string_view address, const BiWindow& form, std::size_t ahead);
  // Gives up every window not taken yet and waits for the threads to end.
  ~WindowsAhead();
  WindowsAhead(const WindowsAhead&) = delete;
  WindowsAhead& operator=(const WindowsAhead&) = delete;

  // Starts the call of the next window. The caller keeps at most `ahead` + 1 windows started and not taken,
  // and starts one only once the window taken last is settled.
  void start(std::string lower, std::string upper);

  // Windows started and not taken yet.
  std::size_t in_flight() const { return static_cast<std::size_t>(started_ - taken_); }

  // Gives the oldest window started and not taken its turn and waits for its call to end, asking the writer
  // every 100 ms whether the client has gone. The window is the exporter's to settle, and its reply (with
  // what it left in the writer's rows) the exporter's to drop before it takes the next window. nullptr when
  // the client left: every window is then given up.
  Fetched* take_next();

 private:
  struct Slot {
    std::string lower;
    std::string upper;
    std::int64_t sequence = -1;  // the window the slot serves
    bool asked = false;          // its call is to be made
    bool done = false;           // its call has ended
    Fetched fetched;
    std::condition_variable wake;  // its call is asked for, its turn has come, or the windows are given up
    std::thread thread;
  };
  class TurnSink;

  void serve(Slot& slot);
  void fetch(Slot& slot);
  // Waits until window `sequence`, served by `slot`, has its turn; false once the windows are given up.
  bool wait_for_turn(Slot& slot, std::int64_t sequence);
  void give_up();

  TableWriter& w_;
  const std::string_view address_;
  const BiWindow form_;
  const std::string table_;       // the request's table, for the lines a failed call logs
  RequestMemory* const account_;  // the request's memory account
  std::vector<Slot> slots_;
  std::int64_t started_ = 0;
  std::int64_t taken_ = 0;
  std::atomic<bool> given_up_{false};

  std::mutex mutex_;
  std::condition_variable done_;  // a call has ended
  std::int64_t turn_ = -1;        // the window whose turn it is
  bool stopping_ = false;
};

}  // namespace btx
