// The response body as every writer of the service sees it.
//
// `BodyWriter` is what the request handler and every exporter write to: pieces of the body, in order, from
// the request's own thread. The HTTP front door's implementation holds, frames and sends them; tests use
// `StringBodyWriter`. Writers never see a write fail: before they spend a portal call or a pause they call
// `flush_and_check_client_gone()`, which sends what has gathered and says whether the client has left;
// `client_gone()` only answers, for checks made while a portal call runs. `anything_written()` tells a step
// whether it may still answer in a body of its own (the error envelope) instead of the one it began, and
// `take_back_unsent()` lets it do so after all while nothing of the body has left the service.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace btx {

class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Appends bytes to the body. Failures are remembered, not reported.
  virtual void write(std::string_view bytes) = 0;
  // Appends the pieces as one write of them joined would: framed, compressed and flushed as one piece,
  // without joining them first.
  virtual void write_pieces(std::span<const std::string_view> pieces) {
    for (std::string_view piece : pieces) write(piece);
  }
  // Sends the bytes gathered so far (so the client gets each page before the service waits; this may block
  // while the client reads), then answers whether the client is known to be gone: a write failed, or the
  // connection showed end-of-stream or a reset. Bytes of a pipelined next request do not count as a close.
  virtual bool flush_and_check_client_gone() = 0;
  // Whether the client is known to be gone, from what the connection shows right now. Sends nothing and never
  // blocks, so it may be asked while a portal call is running on the request's thread.
  virtual bool client_gone() = 0;
  // Chooses the Content-Type of a non-empty body; it counts when chosen before the first byte is written.
  // Writers that send no headers ignore it.
  virtual void choose_content_type(std::string_view /*content_type*/) {}
  // Whether any byte of the body has been written so far, whether it is still held, sent or was dropped.
  virtual bool anything_written() const = 0;
  // Names the file a browser saves the body as (an attachment); it counts when chosen before the first byte
  // is written. The name must be printable ASCII without `"` or `\`. Writers that send no headers ignore it.
  virtual void choose_attachment_name(std::string_view /*file_name*/) {}
  // Chooses the answer's status (200 unless chosen) and adds a header line to it; both count when chosen
  // before the first byte is written. The name and value must be printable ASCII without CR or LF. Writers
  // that send no headers ignore them.
  virtual void choose_status(int /*status*/) {}
  virtual void add_header(std::string_view /*name*/, std::string_view /*value*/) {}
  // Drops every byte written so far when none of them has been sent yet, so that the body starts again
  // (nothing counts as written); false, dropping nothing, once bytes have gone out.
  virtual bool take_back_unsent() { return false; }
  // Whether the client asked for the headers alone (HEAD): the body will not be sent, so an export need not
  // run; a short answer written anyway (a refusal) still gives its exact length.
  virtual bool headers_only() const { return false; }
  // A body that is a table's (table/table_writer.h) writes the error envelope with `message` in the table's
  // format and answers true; any other answers false, writing nothing.
  virtual bool write_error_in_table_format(std::string_view /*message*/) { return false; }
};

// A body kept in memory (tests, benchmarks).
class StringBodyWriter final : public BodyWriter {
 public:
  void write(std::string_view bytes) override { body.append(bytes); }
  bool flush_and_check_client_gone() override { return gone; }
  bool client_gone() override { return gone; }
  bool anything_written() const override { return !body.empty(); }
  std::string body;
  bool gone = false;
};

}  // namespace btx
