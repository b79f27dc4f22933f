// Response framing: how the body an exporter writes becomes the bytes of one HTTP/1.x response.
//
// The first 2048 bytes of a body are held, so that a short answer goes out whole with a Content-Length. A
// body that outgrows them commits the status line and headers and streams in chunks (to an HTTP/1.0 client:
// unframed, ended by closing the connection). A HEAD request gets the headers alone; when its handler wrote
// nothing (the export was not run), they are the headers an export starts with, with no length, since the
// body's length is not known. An abandoned response
// sends what was gathered but for the last bytes held and ends without its last chunk, so the client sees a
// failed transfer.
//
// For a client that accepts gzip the body is compressed: an answer that fits what is held goes out
// compressed whole with its Content-Length; a longer one streams compressed chunks, each ended by a sync
// flush, so that every piece the service sends can be read at once. The status is 200 unless the handler
// chose another before the first byte, with any header lines it added then (a feed's statuses and its
// protocol headers). The framing knows nothing of sockets: it sends through a `Transport`, which the
// connection implements on its socket and tests implement in memory.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/body_writer.h"

namespace btx::http {

// Bytes held back before the response is committed to streaming.
inline constexpr std::size_t kHeldBytes = 2048;
// Once streaming, pieces are gathered into chunks of about this size before they are sent.
inline constexpr std::size_t kChunkBytes = 32 * 1024;

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the pieces in order, blocking until they are sent; false when the connection failed.
  virtual bool send(std::initializer_list<std::string_view> pieces) = 0;
  // Whether the peer has closed or reset the connection, as it shows right now; never blocks.
  virtual bool peer_gone() = 0;
};

struct FramingOptions {
  bool http10 = false;     // the request was HTTP/1.0
  bool keep_alive = true;  // the client asked to keep the connection
  bool head = false;       // HEAD: headers only
  int gzip_level = 0;      // zlib level of a gzip body; 0: the body as written
  // Access-Control-Allow-Origin of the answer; empty: none. Vary: Origin goes with any value but "*". The
  // text it views (the settings) outlives the response.
  std::string_view allow_origin{};
};

// The default Content-Type of a non-empty body.
inline constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

// Goes with every Content-Type the service sends: a browser must take a body as the type says, never guess
// HTML or script from its bytes (cells and messages carry whatever the portal or the query held).
inline constexpr std::string_view kNoSniffName = "X-Content-Type-Options";
inline constexpr std::string_view kNoSniffValue = "nosniff";
// The header line of the two, as the front door writes it.
std::string no_sniff_line();

class GzipStream;

class ResponseFraming final : public BodyWriter {
 public:
  // `date` is the value of the Date header (the clock is the caller's).
  ResponseFraming(Transport& transport, FramingOptions options, std::string date);
  ~ResponseFraming() override;

  void write(std::string_view bytes) override;
  void write_pieces(std::span<const std::string_view> pieces) override;
  bool flush_and_check_client_gone() override;
  bool client_gone() override;
  void choose_content_type(std::string_view content_type) override;
  bool anything_written() const override { return written_; }
  void choose_attachment_name(std::string_view file_name) override;
  bool take_back_unsent() override;
  bool headers_only() const override { return options_.head; }
  void choose_status(int status) override;
  void add_header(std::string_view name, std::string_view value) override;

  // The answer's status.
  int status() const { return status_; }

  // The request was abandoned: what was gathered goes out but for the last bytes held, and nothing more; the
  // caller closes the connection without the last chunk.
  void abandon();

  // Completes the response after the handler returned. False when the connection must close.
  bool finish();

  // Whether the status line went out (the body outgrew what is held).
  bool committed() const { return committed_; }

 private:
  std::string status_and_common_headers(bool empty_body) const;
  void commit_streaming();
  void send_chunk(std::string_view piece);
  void send_body(std::string_view piece);
  void send_body_and_pieces(std::span<const std::string_view> pieces, std::size_t size);
  void send(std::initializer_list<std::string_view> pieces);

  Transport& transport_;
  FramingOptions options_;
  std::string date_;
  bool committed_ = false;
  bool failed_ = false;
  bool written_ = false;  // a write() brought bytes, whether they were held, sent or dropped
  std::string held_;
  std::string pending_;
  std::string content_type_{kDefaultContentType};
  std::string attachment_name_;  // empty: no Content-Disposition
  int status_ = 200;
  std::string extra_headers_;         // header lines added by the handler, each ended by CRLF
  std::unique_ptr<GzipStream> gzip_;  // while a gzip body streams
};

}  // namespace btx::http
