// One BI window's reply, taken piece by piece while the transfer delivers it.
//
// The reply's first bytes tell a portal error body from rows (portal/error_body.h). An error body is kept
// whole, to be relayed once the call has ended. Anything else goes to the table writer as it arrives, which
// encodes the rows as they complete and holds them encoded until the reply is known to be whole and to
// decode (table_writer.h): then they are written; otherwise they are dropped, and nothing of the window is
// written, as when the reply was read whole. What the window holds is charged to the request's memory
// account as it grows (base/request_memory.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "portal/http_client.h"
#include "table/table_writer.h"

namespace btx {

class WindowReply final : public BodySink {
 public:
  // Starts a window of `w`: what the writer held of the last one is dropped.
  explicit WindowReply(TableWriter& w);
  ~WindowReply() override;
  WindowReply(const WindowReply&) = delete;
  WindowReply& operator=(const WindowReply&) = delete;

  // The reply begins: when the portal announced its length, what the window will hold is charged at once, so
  // that an export waits for room before it holds any of the window rather than half-way through it.
  bool begin(std::int64_t announced_length) override;
  // Takes the next piece of the reply; false when the memory to hold it was refused.
  bool take(std::string_view piece) override;

  // The call has ended with the whole reply taken: a reply that is a portal error body is kept for
  // `error_body`; otherwise the writer learns the end of the rows, and `rows_decoded` says whether they
  // decoded (and are held, ready for write_reply_rows). Throws MemoryRefused when the memory to read what
  // is not encoded yet is refused.
  void end();

  bool is_portal_error() const { return portal_error_; }
  const std::string& error_body() const { return error_body_; }
  bool rows_decoded() const { return rows_decoded_; }

 private:
  void start_rows();
  bool charge(std::size_t held);

  TableWriter& w_;
  bool decided_ = false;       // the first bytes have told an error body from rows
  bool portal_error_ = false;  // the reply is a portal error body, kept in error_body_
  bool rows_decoded_ = false;
  std::string error_body_;  // the first bytes until decided, then the whole error body
  std::size_t charged_ = 0;
};

}  // namespace btx
