#include "base/request_memory.h"

#include <algorithm>
#include <utility>

#include "base/metrics.h"
#include "base/settings.h"

namespace btx {
namespace {

// Reading a reply of n bytes costs up to about this many times n beside the reply: the parser's index of the
// reply's structure (about n for short cells), the re-encoded elements of a reply read whole (n and an
// eighth reserved, twice that when escapes outgrow it, and both while the buffer grows). Measured: a 22 MB
// reply of short cells with escaped characters, read whole, raised the peak RSS by 4.4 times the reply, the
// reply included.
constexpr std::int64_t kReadingBytesPerReplyByte = 4;

thread_local RequestMemory* current_account = nullptr;

}  // namespace

RequestMemory::RequestMemory(MemoryBudget& budget, std::chrono::milliseconds wait,
                             std::function<bool()> client_gone)
    : budget_(budget), wait_(wait), client_gone_(std::move(client_gone)), outer_(current_account) {
  current_account = this;
}

RequestMemory::~RequestMemory() {
  budget_.release(lease_);
  current_account = outer_;
}

MemoryGrant RequestMemory::wait_for_admission(std::int64_t entry_bytes) {
  entry_ = entry_bytes;
  return wait_for(entry_bytes) ? MemoryGrant::granted : *refused_;
}

bool RequestMemory::wait_for(std::int64_t bytes) {
  if (refused_) return false;
  if (bytes <= lease_.held) return true;
  const metrics::WaitingExport waiting;  // counted while it may wait, for the metrics and readiness
  const MemoryGrant grant = budget_.raise(lease_, bytes - lease_.held, wait_, client_gone_);
  if (grant != MemoryGrant::granted) refused_ = grant;
  return grant == MemoryGrant::granted;
}

std::int64_t reply_memory_bytes(std::int64_t reply_capacity) {
  return reply_capacity * (1 + kReadingBytesPerReplyByte);
}

bool wait_for_reply_memory(std::int64_t reply_capacity) {
  return current_account == nullptr || current_account->wait_for(reply_memory_bytes(reply_capacity));
}

bool charge_window_memory(std::int64_t bytes) {
  return current_account == nullptr || current_account->wait_for(current_account->entry_ + bytes);
}

void throw_if_request_memory_refused() {
  if (current_account != nullptr && current_account->refused_) {
    throw MemoryRefused{*current_account->refused_ == MemoryGrant::client_gone};
  }
}

MemoryBudget& process_memory_budget() {
  // Settings that were never loaded (tests, tools) leave the limit at 0: take the default then.
  const std::int64_t limit_mb =
      settings().memory_limit_mb > 0 ? settings().memory_limit_mb : default_memory_limit_mb();
  static MemoryBudget budget(limit_mb * 1024 * 1024, steady_budget_clock());
  return budget;
}

}  // namespace btx
