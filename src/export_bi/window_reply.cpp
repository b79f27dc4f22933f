#include "export_bi/window_reply.h"

#include <algorithm>
#include <cstdint>

#include "base/request_memory.h"
#include "json/array_stream.h"
#include "portal/error_body.h"

namespace btx {
namespace {

// The charge runs ahead of what the window holds by an eighth, and at least this much, so that a window is
// charged a few dozen times, not at every piece.
constexpr std::size_t kChargeStep = std::size_t{64} << 10;

}  // namespace

WindowReply::WindowReply(TableWriter& w) : w_(w) { w_.begin_reply_rows(); }

// A window that failed leaves nothing held for the next.
WindowReply::~WindowReply() {
  if (!rows_decoded_) w_.begin_reply_rows();
}

bool WindowReply::begin(std::int64_t announced_length) {
  if (announced_length <= 0) return true;
  return charge(json::array_stream_bytes_for(static_cast<std::size_t>(announced_length)));
}

// What the piece may take is charged before it is taken, so that the window holds no more than its charge
// but for the buffers one run may grow (a run's copy and its element ends, a little beyond a run's size),
// which the charge after the take follows.
bool WindowReply::take(std::string_view piece) {
  const bool into_error_body = !decided_ || portal_error_;  // error_body_ takes the piece, and may double
  const std::size_t error_growth = into_error_body ? 2 * (error_body_.size() + piece.size()) : 0;
  if (!charge(w_.held_reply_bytes(piece.size()) + error_body_.capacity() + error_growth)) return false;
  if (!decided_) {
    error_body_.append(piece);
    if (error_body_.size() >= kPortalErrorRuleBytes) {
      decided_ = true;
      portal_error_ = is_portal_error_body(error_body_);
      if (!portal_error_) start_rows();
    }
  } else if (portal_error_) {
    error_body_.append(piece);
  } else {
    w_.take_reply_bytes(piece);
  }
  return charge(w_.held_reply_bytes() + error_body_.capacity());
}

// The end reads what is not encoded yet (all of a reply that is no array), which is charged first.
void WindowReply::end() {
  if (!decided_) {  // a reply shorter than the error rule reads is no error body
    decided_ = true;
    start_rows();
  }
  if (portal_error_) return;
  if (!charge(w_.held_reply_bytes())) throw_if_request_memory_refused();  // a refused charge ends the export
  rows_decoded_ = w_.end_reply_rows();
}

// The bytes gathered to tell an error body from rows go to the writer first.
void WindowReply::start_rows() {
  w_.take_reply_bytes(error_body_);
  std::string().swap(error_body_);
}

bool WindowReply::charge(std::size_t held) {
  if (held <= charged_) return true;
  const std::size_t ahead = held + std::max(held / 8, kChargeStep);
  if (!charge_window_memory(static_cast<std::int64_t>(ahead))) return false;
  charged_ = ahead;
  return true;
}

}  // namespace btx
