#include "base/request_memory.h"

#include <algorithm>
#include <utility>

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
thread_local ChargeRepliesTo* current_reply_charge = nullptr;

}  // namespace

RequestMemory::RequestMemory(MemoryBudget& budget, std::chrono::milliseconds wait,
                             std::function<bool()> client_gone, AdmissionKeys keys)
    : budget_(budget), wait_(wait), client_gone_(std::move(client_gone)), outer_(current_account) {
  lease_.keys = std::move(keys);
  current_account = this;
}

RequestMemory::~RequestMemory() {
  budget_.release(lease_);
  current_account = outer_;
}

MemoryGrant RequestMemory::wait_for_admission(std::int64_t entry_bytes) {
  entry_ = entry_bytes;
  return wait_for(entry_bytes) ? MemoryGrant::granted : *refusal();
}

bool RequestMemory::wait_for(std::int64_t bytes) {
  if (refusal()) return false;
  if (bytes <= own_) return true;
  if (!raise(bytes - own_)) return false;
  own_ = bytes;
  return true;
}

bool RequestMemory::raise(std::int64_t bytes) {
  const MemoryGrant grant = budget_.raise(lease_, bytes, wait_, client_gone_);
  if (grant != MemoryGrant::granted) refuse(grant);
  return grant == MemoryGrant::granted;
}

void RequestMemory::refuse(MemoryGrant grant) {
  int none = -1;
  refused_.compare_exchange_strong(none, static_cast<int>(grant));  // the first refusal is the cause
}

std::optional<MemoryGrant> RequestMemory::refusal() const {
  const int refused = refused_.load();
  if (refused < 0) return std::nullopt;
  return static_cast<MemoryGrant>(refused);
}

MemoryPart::MemoryPart(MemoryPart&& other) noexcept
    : account_(std::exchange(other.account_, nullptr)), held_(std::exchange(other.held_, 0)) {}

MemoryPart& MemoryPart::operator=(MemoryPart&& other) noexcept {
  if (this != &other) {
    lower_to(0);
    account_ = std::exchange(other.account_, nullptr);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

bool MemoryPart::raise_to(std::int64_t bytes) {
  if (bytes <= held_) return true;
  if (account_ != nullptr) {
    if (account_->refusal()) return false;
    const MemoryGrant grant =
        account_->budget_.raise(account_->lease_, bytes - held_, account_->wait_, account_->client_gone_);
    if (grant != MemoryGrant::granted) {
      // A wait ended by the client (or a stopped export) refuses nothing: the request's thread sees why.
      if (grant == MemoryGrant::no_room) account_->refuse(grant);
      return false;
    }
  }
  held_ = bytes;
  return true;
}

bool MemoryPart::raise_from_spare_to(std::int64_t bytes) {
  if (bytes <= held_) return true;
  if (account_ != nullptr) {
    if (account_->refusal() || !account_->budget_.raise_from_spare(account_->lease_, bytes - held_)) {
      return false;
    }
  }
  held_ = bytes;
  return true;
}

void MemoryPart::lower_to(std::int64_t bytes) {
  if (bytes >= held_) return;
  if (account_ != nullptr) account_->budget_.lower(account_->lease_, held_ - bytes);
  held_ = std::max<std::int64_t>(bytes, 0);
}

void MemoryPart::hand_over(std::int64_t bytes, MemoryPart& other) {
  bytes = std::clamp<std::int64_t>(bytes, 0, held_);
  held_ -= bytes;
  other.held_ += bytes;
}

ChargeRepliesTo::ChargeRepliesTo(MemoryPart& part, std::int64_t bytes_per_reply_byte)
    : part_(part), bytes_per_reply_byte_(bytes_per_reply_byte), outer_(current_reply_charge) {
  current_reply_charge = this;
}

ChargeRepliesTo::~ChargeRepliesTo() { current_reply_charge = outer_; }

ChargeAsRequest::ChargeAsRequest(RequestMemory* account) : outer_(current_account) {
  current_account = account;
}

ChargeAsRequest::~ChargeAsRequest() { current_account = outer_; }

RequestMemory* current_request_memory() { return current_account; }

std::int64_t reply_memory_bytes(std::int64_t reply_capacity) {
  return reply_capacity * (1 + kReadingBytesPerReplyByte);
}

bool wait_for_reply_memory(std::int64_t reply_capacity) {
  if (current_reply_charge != nullptr) {
    return current_reply_charge->part_.raise_to(reply_capacity * current_reply_charge->bytes_per_reply_byte_);
  }
  return current_account == nullptr || current_account->wait_for(reply_memory_bytes(reply_capacity));
}

bool charge_window_memory(std::int64_t bytes) {
  return current_account == nullptr || current_account->wait_for(current_account->entry_ + bytes);
}

void throw_if_request_memory_refused() {
  if (current_account == nullptr) return;
  if (const std::optional<MemoryGrant> refused = current_account->refusal()) {
    throw MemoryRefused{*refused == MemoryGrant::client_gone};
  }
}

MemoryBudget& process_memory_budget() {
  // Settings that were never loaded (tests, tools) leave the limit at 0: take the default then.
  const std::int64_t limit_mb =
      settings().memory_limit_mb > 0 ? settings().memory_limit_mb : default_memory_limit_mb();
  const std::int64_t limit_bytes = limit_mb * 1024 * 1024;
  const AdmissionLimits limits{.exports_per_portal = settings().exports_per_portal,
                               .portal_memory_bytes = limit_bytes * settings().portal_memory_share / 100,
                               .exports_per_client = settings().exports_per_client};
  static MemoryBudget budget(limit_bytes, steady_budget_clock(), limits);
  return budget;
}

}  // namespace btx
