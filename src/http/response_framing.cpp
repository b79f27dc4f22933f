#include "http/response_framing.h"

#include <cstdio>
#include <utility>

#include "http/gzip_stream.h"

namespace btx::http {

std::string no_sniff_line() {
  std::string line(kNoSniffName);
  line.append(": ").append(kNoSniffValue).append("\r\n");
  return line;
}

ResponseFraming::ResponseFraming(Transport& transport, FramingOptions options, std::string date)
    : transport_(transport), options_(options), date_(std::move(date)) {
  held_.reserve(kHeldBytes);
}

ResponseFraming::~ResponseFraming() = default;

void ResponseFraming::choose_content_type(std::string_view content_type) {
  if (!committed_ && held_.empty()) content_type_.assign(content_type);
}

namespace {

// The reason phrases of the statuses a handler chooses; any other status goes out with an empty one, which
// the protocol allows.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
  }
  return "";
}

// Whether `text` may go into a header line as it is.
bool header_safe(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

void ResponseFraming::choose_status(int status) {
  if (committed_ || !held_.empty() || status < 100 || status > 999) return;
  status_ = status;
}

void ResponseFraming::add_header(std::string_view name, std::string_view value) {
  if (committed_ || !held_.empty() || name.empty() || !header_safe(name) || !header_safe(value)) return;
  if (name.find(':') != std::string_view::npos) return;
  extra_headers_.append(name).append(": ").append(value).append("\r\n");
}

void ResponseFraming::choose_attachment_name(std::string_view file_name) {
  if (committed_ || !held_.empty()) return;
  // The name goes into a quoted header value as it is: anything that would need quoting there is refused.
  for (char c : file_name) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return;
  }
  attachment_name_.assign(file_name);
}

bool ResponseFraming::take_back_unsent() {
  if (committed_ || failed_) return false;
  held_.clear();
  written_ = false;
  status_ = 200;
  extra_headers_.clear();
  return true;
}

void ResponseFraming::write(std::string_view bytes) {
  write_pieces(std::span<const std::string_view>(&bytes, 1));
}

// The pieces as one write of them joined: held while the body fits what is held, then gathered until a
// chunk's worth, then sent with what was gathered as one chunk (one compressed, flushed piece).
void ResponseFraming::write_pieces(std::span<const std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  if (size == 0) return;
  written_ = true;
  if (failed_) return;
  if (!committed_) {
    if (held_.size() + size <= kHeldBytes) {
      for (std::string_view piece : pieces) held_.append(piece);
      return;
    }
    commit_streaming();
    pending_.swap(held_);
  }
  if (pending_.size() + size < kChunkBytes) {
    for (std::string_view piece : pieces) pending_.append(piece);
    return;
  }
  send_body_and_pieces(pieces, size);
  pending_.clear();
}

// Called by the exporters before every portal call and pause, so it is also the moment to send what has
// gathered: the client gets each page's rows before the service starts waiting.
bool ResponseFraming::flush_and_check_client_gone() {
  if (committed_ && !pending_.empty()) {
    send_body(pending_);
    pending_.clear();
  }
  return client_gone();
}

bool ResponseFraming::client_gone() {
  if (!failed_ && transport_.peer_gone()) failed_ = true;
  return failed_;
}

void ResponseFraming::abandon() {
  if (committed_ && pending_.size() > kHeldBytes) {
    send_body(std::string_view(pending_).substr(0, pending_.size() - kHeldBytes));
  }
  failed_ = true;
}

bool ResponseFraming::finish() {
  if (failed_) return false;
  if (options_.head && !written_) {
    // HEAD without an export: the headers of a body whose length is unknown, and no body.
    std::string head = status_and_common_headers(false);
    if (options_.http10) {
      if (options_.keep_alive) head += "Connection: keep-alive\r\n";
    } else if (!options_.keep_alive) {
      head += "Connection: close\r\n";
    }
    head += "\r\n";
    send({head});
    return !failed_ && options_.keep_alive;
  }
  if (!committed_) {
    // A short answer goes out whole, compressed whole when the client takes gzip (an empty one as it is).
    std::string compressed;
    if (options_.gzip_level > 0 && !held_.empty()) compressed = gzip_whole(held_, options_.gzip_level);
    const std::string_view body = compressed.empty() ? std::string_view(held_) : std::string_view(compressed);
    std::string head = status_and_common_headers(held_.empty());
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (options_.http10 && options_.keep_alive) head += "Connection: keep-alive\r\n";
    if (!options_.http10 && !options_.keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    send({head, options_.head ? std::string_view() : body});
    return !failed_ && options_.keep_alive;
  }
  if (gzip_) {
    gzip_->compress_and_finish(pending_, [this](std::string_view out) { send_chunk(out); });
  } else if (!pending_.empty()) {
    send_chunk(pending_);
  }
  if (!options_.http10 && !options_.head) send({"0\r\n\r\n"});
  return !failed_ && options_.keep_alive && !options_.http10;
}

std::string ResponseFraming::status_and_common_headers(bool empty_body) const {
  std::string head = options_.http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head.append(std::to_string(status_)).append(" ").append(reason_phrase(status_)).append("\r\n");
  head += "Date: " + date_ + "\r\n";
  if (!empty_body) head += "Content-Type: " + content_type_ + "\r\n" + no_sniff_line();
  const bool gzip = options_.gzip_level > 0 && !empty_body;
  if (gzip) head += "Content-Encoding: gzip\r\n";
  if (!attachment_name_.empty()) {
    head.append("Content-Disposition: attachment; filename=\"").append(attachment_name_).append("\"\r\n");
  }
  head += extra_headers_;
  if (!options_.allow_origin.empty()) {
    head.append("Access-Control-Allow-Origin: ").append(options_.allow_origin).append("\r\n");
  }
  const bool vary_origin = !options_.allow_origin.empty() && options_.allow_origin != "*";
  if (gzip && vary_origin) {
    head += "Vary: Accept-Encoding, Origin\r\n";
  } else if (gzip) {
    head += "Vary: Accept-Encoding\r\n";
  } else if (vary_origin) {
    head += "Vary: Origin\r\n";
  }
  return head;
}

// The body outgrew what is held: send the headers now and stream the rest.
void ResponseFraming::commit_streaming() {
  committed_ = true;
  if (options_.gzip_level > 0) gzip_ = std::make_unique<GzipStream>(options_.gzip_level);
  std::string head = status_and_common_headers(false);
  if (options_.http10) {
    options_.keep_alive = false;  // the body ends when the connection closes
  } else if (!options_.head) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  if (!options_.http10 && !options_.keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  send({head});
}

void ResponseFraming::send_chunk(std::string_view piece) {
  if (piece.empty() || options_.head) return;
  if (options_.http10) {
    send({piece});
    return;
  }
  char size_line[32];
  const int length = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  send({std::string_view(size_line, static_cast<std::size_t>(length)), piece, "\r\n"});
}

// A piece of the body as the client takes it: as it is, or compressed and flushed so that the client can
// read all of it now.
void ResponseFraming::send_body(std::string_view piece) {
  if (!gzip_) {
    send_chunk(piece);
    return;
  }
  if (piece.empty()) return;
  gzip_->compress_and_flush(piece, std::string_view(), [this](std::string_view out) { send_chunk(out); });
}

// What is gathered and then the pieces (`size` bytes), as one piece: one chunk, or one compressed and
// flushed piece. The pieces go to the transport one by one, inside the chunk's framing.
void ResponseFraming::send_body_and_pieces(std::span<const std::string_view> pieces, std::size_t size) {
  if (gzip_) {
    gzip_->compress_and_flush(pending_, pieces, [this](std::string_view out) { send_chunk(out); });
    return;
  }
  if (options_.head) return;
  char size_line[32];
  std::string_view size_text, chunk_end;  // HTTP/1.0: no framing
  if (!options_.http10) {
    const int length = std::snprintf(size_line, sizeof size_line, "%zx\r\n", pending_.size() + size);
    size_text = std::string_view(size_line, static_cast<std::size_t>(length));
    chunk_end = "\r\n";
  }
  // The size line goes with the first piece and the chunk's end with the last: one send for a single piece.
  const std::size_t last = pieces.size() - 1;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i == 0 && i == last) {
      send({size_text, pending_, pieces[i], chunk_end});
    } else if (i == 0) {
      send({size_text, pending_, pieces[i]});
    } else if (i == last) {
      send({pieces[i], chunk_end});
    } else if (!pieces[i].empty()) {
      send({pieces[i]});
    }
  }
}

// One gathered write; a failure marks the client gone for good.
void ResponseFraming::send(std::initializer_list<std::string_view> pieces) {
  if (failed_) return;
  if (!transport_.send(pieces)) failed_ = true;
}

}  // namespace btx::http
