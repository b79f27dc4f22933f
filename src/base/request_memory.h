// What the request this thread serves holds of the memory budget (memory_budget.h).
//
// The service's admission step opens a `RequestMemory` around an export: it waits for the export's entry
// reservation, then stays open on the request's thread while the export runs, so that the portal client,
// deep in the export, charges each reply without being handed anything.
//
// A portal reply is charged as its body grows, at its first byte when the portal announced its length,
// together with the memory that reading it takes (the parser's index of the reply). Charging the reading
// with the reply, rather than when the reading starts, means an export never holds a reply while it waits
// for room to read it: otherwise every running export could hold one and wait for the others. A request
// reads one reply at a time on its own thread, so its account holds the larger of the entry reservation and
// the cost of its largest reply so far.
//
// What a request holds beside that, on other threads or for longer than one reply (the replies of batch
// calls in flight, the rows batch reading holds ahead of their turn), is charged to `MemoryPart`s of the
// same account, which add to it. A batch worker thread charges its reply to the part that travels with its
// call (`ChargeRepliesTo`).
//
// A BI window is read while it arrives and never held as text: it is charged as it grows with what it holds
// (its encoded rows, the bytes not encoded yet, the reading of one run of them) beside the entry
// reservation, about its reply's size rather than five times it. The account keeps the most that one window
// has held, as for replies read whole: the next window most likely needs as much, and an export that gave
// it back between windows could be refused room half-way through its answer.
//
// A BI window fetched ahead of its turn is read on a thread of its own, but only in its turn, while the
// request's thread waits for it: that thread charges the window to the request's own charges, as the
// request's thread would (`ChargeAsRequest`).
//
// A charge that gets no room (the wait ran out, the client left, or every export holding memory is waiting
// too) marks the request refused, and every later charge fails at once. The portal client (whose charge
// runs inside a libcurl callback, where nothing may be thrown) fails the transfer and then calls
// `throw_if_request_memory_refused`; the admission step turns the throw into the overload answer, or abandons
// the request when part of the body was already written. On a thread without an open account every charge
// is granted at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/memory_budget.h"

namespace btx {

// Thrown by `throw_if_request_memory_refused`; caught by the admission step.
struct MemoryRefused {
  bool client_gone = false;  // the client left while the request waited: nothing is to be answered
};

class RequestMemory {
 public:
  // Opens the account of this thread's request on `budget`, for the portal and client `keys` name; each wait
  // for room lasts at most `wait`.
  RequestMemory(MemoryBudget& budget, std::chrono::milliseconds wait, std::function<bool()> client_gone,
                AdmissionKeys keys = {});
  // Gives back everything the request holds.
  ~RequestMemory();
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  // Waits for the entry reservation.
  MemoryGrant wait_for_admission(std::int64_t entry_bytes);

  std::int64_t held() const { return lease_.held; }
  // Why the last charge that got no room waited (one of metrics::wait_reason). Read it once no other thread
  // of the request charges any more.
  std::string_view refused_for() const { return lease_.refused_for; }

 private:
  bool wait_for(std::int64_t bytes);
  // Raises the account by `bytes`, waiting for room; a refusal marks the request refused.
  bool raise(std::int64_t bytes);
  void refuse(MemoryGrant grant);
  std::optional<MemoryGrant> refusal() const;

  MemoryBudget& budget_;
  std::chrono::milliseconds wait_;
  std::function<bool()> client_gone_;
  MemoryBudget::Lease lease_;     // the own charges below and every part's
  std::int64_t own_ = 0;          // the entry reservation, or the request thread's largest reply
  std::atomic<int> refused_{-1};  // a MemoryGrant once a charge was refused (parts refuse from other threads)
  std::int64_t entry_ = 0;        // the entry reservation
  RequestMemory* outer_;
  friend class MemoryPart;
  friend bool wait_for_reply_memory(std::int64_t reply_capacity);
  friend bool charge_window_memory(std::int64_t bytes);
  friend void throw_if_request_memory_refused();
};

// A share of a request's account held apart from the request thread's own charges: the reply of a batch
// call in flight, the rows held ahead of their turn. Its bytes add to the account. A part is used by one
// thread at a time and may be handed to another with what it holds. Without an account (a thread that
// serves no request) every raise is granted.
class MemoryPart {
 public:
  MemoryPart() = default;
  explicit MemoryPart(RequestMemory* account) : account_(account) {}
  MemoryPart(MemoryPart&& other) noexcept;
  MemoryPart& operator=(MemoryPart&& other) noexcept;
  ~MemoryPart() { lower_to(0); }

  std::int64_t held() const { return held_; }

  // Raises the part to `bytes`, waiting for room as the request's own charges do. False when no room came:
  // the request is then refused (throw_if_request_memory_refused), unless the wait ended because the client
  // left (or, on a batch worker, the export stopped).
  bool raise_to(std::int64_t bytes);
  // Raises the part to `bytes` from spare room only (MemoryBudget::raise_from_spare): for memory only worth
  // having. False leaves the part and the request as they were.
  bool raise_from_spare_to(std::int64_t bytes);
  // Lowers the part to `bytes` when it holds more.
  void lower_to(std::int64_t bytes);
  // Moves up to `bytes` of what this part holds to `other`, a part of the same account; the account holds
  // as much as before.
  void hand_over(std::int64_t bytes, MemoryPart& other);

 private:
  RequestMemory* account_ = nullptr;
  std::int64_t held_ = 0;
};

// While it lives, the portal replies read on this thread are charged to `part` (`bytes_per_reply_byte`
// times the room each takes, waiting for room as `MemoryPart::raise_to` does) instead of to the request's
// own charges: a batch worker's call, whose reply lives beside the request thread's.
class ChargeRepliesTo {
 public:
  ChargeRepliesTo(MemoryPart& part, std::int64_t bytes_per_reply_byte);
  ~ChargeRepliesTo();
  ChargeRepliesTo(const ChargeRepliesTo&) = delete;
  ChargeRepliesTo& operator=(const ChargeRepliesTo&) = delete;

 private:
  MemoryPart& part_;
  std::int64_t bytes_per_reply_byte_;
  ChargeRepliesTo* outer_;
  friend bool wait_for_reply_memory(std::int64_t reply_capacity);
};

// While it lives, this thread charges to `account` as the request's own thread does (charge_window_memory,
// wait_for_reply_memory, throw_if_request_memory_refused): for a reply read in the request's stead while the
// request's thread waits for it, so that the two never charge at once.
class ChargeAsRequest {
 public:
  explicit ChargeAsRequest(RequestMemory* account);
  ~ChargeAsRequest();
  ChargeAsRequest(const ChargeAsRequest&) = delete;
  ChargeAsRequest& operator=(const ChargeAsRequest&) = delete;

 private:
  RequestMemory* outer_;
};

// The account of the request this thread serves, or nullptr (for parts made on this thread).
RequestMemory* current_request_memory();

// Memory that holding and reading a portal reply of `reply_capacity` bytes takes.
std::int64_t reply_memory_bytes(std::int64_t reply_capacity);

// Waits until this thread's request may hold and read a reply of `reply_capacity` bytes (charged to the part
// of a `ChargeRepliesTo` on this thread, if any). False when the request was refused (now or before), or the
// part got no room; never throws.
bool wait_for_reply_memory(std::int64_t reply_capacity);

// Charges what the BI window this thread's request reads holds now: the account rises, waiting for room, to
// the entry reservation plus `bytes` when it holds less. False when the request was refused (now or before);
// never throws.
bool charge_window_memory(std::int64_t bytes);

// Throws MemoryRefused when a charge of this thread's request was refused.
void throw_if_request_memory_refused();

// The budget of every export of the process, of settings().memory_limit_mb, with the caps per portal host
// and per client of the settings.
MemoryBudget& process_memory_budget();

// What an export reserves before it starts: its thread, its connections and their buffers, before any reply.
inline constexpr std::int64_t kExportEntryBytes = 1024 * 1024;

}  // namespace btx
