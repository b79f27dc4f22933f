// The bytes of a response, as the framing sends them, for every way a body can end.
#include "http/response_framing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/gunzip.h"

namespace {

using btx::http::FramingOptions;
using btx::http::kHeldBytes;
using btx::http::ResponseFraming;
using btx::testing::gunzip;

// Passed to each framing in place of the current time, so that whole heads can be compared byte
// for byte.
constexpr const char* kDate = "Wed, 16 Dec 2026 05:00:00 GMT";

// Stands in for the connection: it records what the framing sends and lets a test switch on a
// failing send or a departed peer halfway through. The framing under test holds a reference to it,
// so a test declares the transport first and it outlives the framing.
class FakeTransport final : public btx::http::Transport {
 public:
  bool send(std::initializer_list<std::string_view> pieces) override {
    // Counted before the failure check, so a refused attempt counts as well; the test of failed
    // sends relies on this to show that no further attempt is made.
    ++sends;
    // A failed send leaves `wire` as it was, so the wire holds only the bytes of sends that
    // succeeded.
    if (fail_sends) return false;
    for (std::string_view piece : pieces) wire.append(piece);
    return true;
  }
  bool peer_gone() override { return gone; }

  std::string wire;
  int sends = 0;
  bool fail_sends = false;
  bool gone = false;
};

// The head keeps its closing blank line, hence the 4 added for "\r\n\r\n", and the body starts
// right after it. Both helpers need a wire that already holds a complete head: with none, find
// returns npos and the sum wraps round to 3. Tests that expect nothing sent compare `wire` itself
// instead.
std::string head_of(const std::string& wire) { return wire.substr(0, wire.find("\r\n\r\n") + 4); }
std::string body_of(const std::string& wire) { return wire.substr(wire.find("\r\n\r\n") + 4); }

// The payload of a chunked body; `complete` tells whether the last chunk was there.
std::string dechunk(std::string body, bool& complete) {
  // Walks the body chunk by chunk, cutting each one off the front. For "5\r\nhello\r\n0\r\n\r\n"
  // the size line ends at 1 and the size is 5, so 1 + 2 + 5 + 2 = 10 characters go and "0\r\n\r\n"
  // remains.
  std::string payload;
  complete = false;
  while (!body.empty()) {
    const std::size_t line_end = body.find("\r\n");
    // Chunk sizes are hexadecimal, so "10" means 16 bytes. A size line that is not a number makes
    // stoul throw, which fails the test.
    const std::size_t size = std::stoul(body.substr(0, line_end), nullptr, 16);
    if (size == 0) {
      // The zero chunk has to be followed by exactly one empty line and then nothing, so stray
      // bytes after the end of the response also count as incomplete.
      complete = body.substr(line_end) == "\r\n\r\n";
      return payload;
    }
    payload += body.substr(line_end + 2, size);
    EXPECT_EQ(body.substr(line_end + 2 + size, 2), "\r\n");
    body.erase(0, line_end + 2 + size + 2);
  }
  // The bytes ran out at a chunk boundary without a zero chunk. This is the normal result for a
  // response still being streamed or one that was abandoned, and `complete` stays false.
  return payload;
}

// The alphabet over and over, so a lost, doubled or moved byte shows up in a comparison unless the
// shift is a multiple of 26. A shorter text is always the start of a longer one, and the
// repetition compresses very well, which the size check in the gzip streaming test depends on.
std::string text_of(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// One answer small enough to be held until the end. `keep_open` is what finish() must return, and
// `body_sent` is false where the head announces a length but no body may follow it.
struct ShortCase {
  const char* what;
  FramingOptions options;
  std::string body;
  std::string expected_head;
  bool keep_open;
  bool body_sent;
};

TEST(ResponseFraming, AnswerThatFitsTheHeldBytesGoesOutWholeWithItsLength) {
  // The largest body still sent with a length; one byte more is streamed, as the next test shows.
  const std::string fits(kHeldBytes, 'x');
  // A Connection header appears only where the choice differs from the version's default: HTTP/1.1
  // names "close" and HTTP/1.0 names "keep-alive", while the other two combinations stay silent.
  // Because the length is known in every row, finish() can return the keep-alive option unchanged.
  const std::vector<ShortCase> cases = {
      {"HTTP/1.1 keep-alive",
       {},
       "[[1]]",
       "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
           "nosniff\r\nContent-Length: 5\r\n\r\n",
       true,
       true},
      {"empty body has no content type",
       {},
       "",
       "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) + "\r\nContent-Length: 0\r\n\r\n",
       true,
       true},
      {"exactly the held bytes",
       {},
       fits,
       "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
           "nosniff\r\nContent-Length: 2048\r\n\r\n",
       true,
       true},
      {"HTTP/1.1 close",
       {.http10 = false, .keep_alive = false, .head = false},
       "[]",
       "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
           "nosniff\r\nContent-Length: 2\r\nConnection: close\r\n\r\n",
       false,
       true},
      {"HTTP/1.0 keep-alive",
       {.http10 = true, .keep_alive = true, .head = false},
       "[]",
       "HTTP/1.0 200 OK\r\nDate: " + std::string(kDate) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
           "nosniff\r\nContent-Length: 2\r\nConnection: "
           "keep-alive\r\n\r\n",
       true,
       true},
      {"HTTP/1.0 close",
       {.http10 = true, .keep_alive = false, .head = false},
       "[]",
       "HTTP/1.0 200 OK\r\nDate: " + std::string(kDate) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
           "nosniff\r\nContent-Length: 2\r\n\r\n",
       false,
       true},
      {"HEAD: the length of the body that a GET gets, no body",
       {.http10 = false, .keep_alive = true, .head = true},
       "[[1]]",
       "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
           "nosniff\r\nContent-Length: 5\r\n\r\n",
       true,
       false},
  };
  for (const ShortCase& c : cases) {
    FakeTransport transport;
    ResponseFraming framing(transport, c.options, kDate);
    // Written in small pieces: holding joins them.
    for (std::size_t at = 0; at < c.body.size(); at += 7)
      framing.write(std::string_view(c.body).substr(at, 7));
    // Nothing may leave before finish(), because the length that goes into the head is not known
    // until the last write.
    EXPECT_EQ(transport.sends, 0) << c.what;
    EXPECT_EQ(framing.finish(), c.keep_open) << c.what;
    // Head and body leave in a single send, not one after the other.
    EXPECT_EQ(transport.sends, 1) << c.what;
    EXPECT_EQ(head_of(transport.wire), c.expected_head) << c.what;
    EXPECT_EQ(body_of(transport.wire), c.body_sent ? c.body : "") << c.what;
  }
}

// The first size is the smallest that no longer fits. Its writes of 1000, 1000 and 49 bytes reach
// 2049, so the last of them commits the response before finish() is called. With no length known
// by then, the head announces chunks instead.
TEST(ResponseFraming, LongerBodyStreamsInChunksEndedByTheLastChunk) {
  for (std::size_t size : {kHeldBytes + 1, std::size_t{100000}, std::size_t{1} << 20}) {
    const std::string body = text_of(size);
    FakeTransport transport;
    ResponseFraming framing(transport, {}, kDate);
    for (std::size_t at = 0; at < body.size(); at += 1000)
      framing.write(std::string_view(body).substr(at, 1000));
    EXPECT_TRUE(framing.committed());
    EXPECT_TRUE(framing.finish());
    EXPECT_EQ(head_of(transport.wire),
              "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n")
        << size;
    // Starts as the opposite of what is expected, so the check cannot pass on a leftover value.
    bool complete = false;
    EXPECT_EQ(dechunk(body_of(transport.wire), complete), body) << size;
    EXPECT_TRUE(complete) << size;
  }
}

// HTTP/1.0 has no chunked coding, and 5000 bytes are too many to hold for a length, so only the
// end of the connection can mark the end of the body. finish() therefore returns false although
// keep-alive was asked for, and the head does not promise it either.
TEST(ResponseFraming, LongerBodyToHttp10IsUnframedAndClosesTheConnection) {
  const std::string body = text_of(5000);
  FakeTransport transport;
  ResponseFraming framing(transport, {.http10 = true, .keep_alive = true, .head = false}, kDate);
  framing.write(body);
  EXPECT_FALSE(framing.finish());
  EXPECT_EQ(head_of(transport.wire),
            "HTTP/1.0 200 OK\r\nDate: " + std::string(kDate) +
                "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n\r\n");
  EXPECT_EQ(body_of(transport.wire), body);
}

// Once the body outgrows the held bytes its length is unknown, so the head carries neither a
// length nor a transfer coding. The connection may still stay open, because a HEAD answer ends at
// its blank line whatever the headers say.
TEST(ResponseFraming, LongerBodyToHeadSendsHeadersAlone) {
  FakeTransport transport;
  ResponseFraming framing(transport, {.http10 = false, .keep_alive = true, .head = true}, kDate);
  framing.write(text_of(5000));
  EXPECT_TRUE(framing.finish());
  EXPECT_EQ(transport.wire,
            "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) +
                "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n\r\n");
}

// A flush of a committed response also releases the bytes normally kept back: all 3000 arrive, not
// just 3000 - 2048 = 952. What is written afterwards continues the same chunked body, and only
// finish() adds the last chunk.
TEST(ResponseFraming, FlushSendsWhatHasGatheredAsOneChunk) {
  FakeTransport transport;
  ResponseFraming framing(transport, {}, kDate);
  const std::string first = text_of(3000);
  framing.write(first);
  EXPECT_FALSE(framing.flush_and_check_client_gone());
  bool complete = true;
  EXPECT_EQ(dechunk(body_of(transport.wire), complete), first);
  EXPECT_FALSE(complete);
  framing.write("tail");
  EXPECT_FALSE(framing.flush_and_check_client_gone());
  EXPECT_TRUE(framing.finish());
  EXPECT_EQ(dechunk(body_of(transport.wire), complete), first + "tail");
  EXPECT_TRUE(complete);
}

// A flush does not force a commit. While the body is still small enough to be held, sending early
// would give up both the Content-Length and the chance to take the body back.
TEST(ResponseFraming, FlushBeforeTheBodyOutgrowsTheHeldBytesSendsNothing) {
  FakeTransport transport;
  ResponseFraming framing(transport, {}, kDate);
  framing.write("[[\"ID\"]");
  EXPECT_FALSE(framing.flush_and_check_client_gone());
  EXPECT_EQ(transport.sends, 0);
}

// The missing last chunk is how a client learns that a chunked body was cut short, so finish()
// must not add it after abandon(), and it returns false so that the connection is closed.
TEST(ResponseFraming, AbandonedBodyLosesTheHeldBytesAndTheLastChunk) {
  // Never committed: nothing at all goes out.
  {
    FakeTransport transport;
    ResponseFraming framing(transport, {}, kDate);
    framing.write("[[\"ID\"],[1]");
    framing.abandon();
    EXPECT_FALSE(framing.finish());
    EXPECT_EQ(transport.wire, "");
  }
  // Committed: all gathered bytes but the last 2048 go out, and no last chunk.
  {
    const std::string body = text_of(10000);
    FakeTransport transport;
    ResponseFraming framing(transport, {}, kDate);
    framing.write(body);
    framing.abandon();
    // Abandoning makes the framing report the client as gone, although the transport neither
    // failed nor lost its peer. A handler that polls this stops writing for either reason.
    EXPECT_TRUE(framing.client_gone());
    EXPECT_FALSE(framing.finish());
    bool complete = true;
    // Of 10000 bytes written, 10000 - 2048 = 7952 arrive. The held tail is dropped even though the
    // response was already committed.
    EXPECT_EQ(dechunk(body_of(transport.wire), complete), body.substr(0, body.size() - kHeldBytes));
    EXPECT_FALSE(complete);
  }
}

TEST(ResponseFraming, FailedSendOrDepartedPeerMarksTheClientGone) {
  {
    FakeTransport transport;
    ResponseFraming framing(transport, {}, kDate);
    transport.fail_sends = true;
    framing.write(text_of(5000));
    // The flush reports the failure to its caller through its return value; write() has no result
    // of its own here.
    EXPECT_TRUE(framing.flush_and_check_client_gone());
    // The number of attempts is remembered instead of assumed, since a write of this size may
    // reach the transport before the flush does.
    const int sends = transport.sends;
    framing.write(text_of(50000));
    EXPECT_FALSE(framing.finish());
    EXPECT_EQ(transport.sends, sends);  // nothing more is tried after a failure
  }
  {
    FakeTransport transport;
    ResponseFraming framing(transport, {}, kDate);
    framing.write("[");
    EXPECT_FALSE(framing.client_gone());
    // client_gone() asks the transport anew, so a departure is noticed even when nothing has been
    // sent. The same call returned false just before.
    transport.gone = true;
    EXPECT_TRUE(framing.client_gone());
    EXPECT_EQ(transport.sends, 0);
    EXPECT_FALSE(framing.finish());
  }
}

// ---- gzip, the content type and the CORS header

TEST(ResponseFraming, GzipAnswerThatFitsTheHeldBytesIsCompressedWholeWithItsLength) {
  // The smallest useful body and the largest held one. Even five bytes are compressed, though the
  // gzip header and trailer alone take 18, so the choice rests on the option and not on what it
  // saves. Content-Length counts the compressed bytes, which is why the expected head is built
  // from the wire.
  for (const std::string& body : {std::string("[[1]]"), text_of(kHeldBytes)}) {
    FakeTransport transport;
    ResponseFraming framing(transport, {.gzip_level = 1}, kDate);
    framing.write(body);
    EXPECT_TRUE(framing.finish());
    const std::string wire_body = body_of(transport.wire);
    EXPECT_EQ(head_of(transport.wire),
              "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                  "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n"
                  "Content-Length: " +
                  std::to_string(wire_body.size()) + "\r\n\r\n");
    bool ended = false;
    EXPECT_EQ(gunzip(wire_body, ended), body);
    EXPECT_TRUE(ended);
  }
}

// With no body there is nothing to encode, so the gzip option leaves no Content-Encoding or Vary
// behind and the head equals that of an uncompressed empty answer.
TEST(ResponseFraming, GzipEmptyBodyIsSentAsItIs) {
  FakeTransport transport;
  ResponseFraming framing(transport, {.gzip_level = 1}, kDate);
  EXPECT_TRUE(framing.finish());
  EXPECT_EQ(transport.wire,
            "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) + "\r\nContent-Length: 0\r\n\r\n");
}

// Every flush ends its chunk with a sync flush: what the client has by then decompresses to every byte
// written before it, so a slow export shows its progress.
TEST(ResponseFraming, GzipLongerBodyStreamsChunksThatDecompressAsTheyArrive) {
  // Level 1 is compressed by igzip and level 6 by zlib, and both must keep the same promise about
  // flushes.
  for (const int level : {1, 6}) {
    SCOPED_TRACE(level);
    FakeTransport transport;
    ResponseFraming framing(transport, {.gzip_level = level}, kDate);
    std::string written;
    for (int page = 0; page < 5; ++page) {
      // Pages of 1500, 21500, 41500, 61500 and 81500 bytes. The first fits the held bytes, so its
      // flush sends nothing and the checks are skipped; the second brings the total to 23000 and
      // commits the response.
      const std::string piece = text_of(1500 + page * 20000);
      framing.write(piece);
      written += piece;
      framing.flush_and_check_client_gone();
      if (!framing.committed()) continue;
      bool complete = true;
      bool ended = true;
      const std::string so_far = gunzip(dechunk(body_of(transport.wire), complete), ended);
      // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not two long texts.
      EXPECT_TRUE(so_far == written) << page << ": " << so_far.size() << " of " << written.size();
      EXPECT_FALSE(complete);
      // A flush must make the data readable without ending the gzip stream, otherwise later pages
      // could not continue it.
      EXPECT_FALSE(ended);
    }
    EXPECT_TRUE(framing.finish());
    EXPECT_NE(head_of(transport.wire).find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_NE(head_of(transport.wire).find("Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n"),
              std::string::npos);
    bool complete = false;
    bool ended = false;
    const std::string payload = dechunk(body_of(transport.wire), complete);
    EXPECT_TRUE(complete);
    EXPECT_TRUE(gunzip(payload, ended) == written);
    EXPECT_TRUE(ended);
    // 207500 bytes are written, so the payload must stay below 51875. This guards against flushes
    // or stored blocks that would undo the compression.
    EXPECT_LT(payload.size(), written.size() / 4);
  }
}

// The held bytes are counted before compression: 6144 written less 2048 held leaves 4096 that must
// decompress. They have to be readable although the stream never ends, so both the gzip end and
// the last chunk are missing.
TEST(ResponseFraming, GzipAbandonedBodyEndsWithoutTheLastChunkOrTheStreamEnd) {
  FakeTransport transport;
  ResponseFraming framing(transport, {.gzip_level = 1}, kDate);
  const std::string body = text_of(3 * kHeldBytes);
  framing.write(body);
  framing.abandon();
  EXPECT_FALSE(framing.finish());
  bool complete = true;
  bool ended = true;
  const std::string payload = dechunk(body_of(transport.wire), complete);
  EXPECT_FALSE(complete);
  EXPECT_TRUE(gunzip(payload, ended) == body.substr(0, body.size() - kHeldBytes));
  EXPECT_FALSE(ended);
}

TEST(ResponseFraming, ContentTypeIsChosenBeforeTheFirstByte) {
  FakeTransport transport;
  ResponseFraming framing(transport, {}, kDate);
  framing.choose_content_type("text/csv; charset=utf-8");
  framing.write("a,b\r\n");
  // The first write closes the choice, not the first send: these five bytes are still held and the
  // head has not gone out, yet the later type is ignored.
  framing.choose_content_type("too/late");
  EXPECT_TRUE(framing.finish());
  EXPECT_NE(
      transport.wire.find("\r\nContent-Type: text/csv; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"),
      std::string::npos);
}

// A fixed "*" is the same answer for every origin and needs no Vary, whereas a named origin makes
// the answer depend on the request and a cache has to know it. With gzip as well, both names share
// one Vary line.
TEST(ResponseFraming, AllowedOriginAddsItsHeaderAndVary) {
  struct Case {
    const char* allow_origin;
    int gzip_level;
    const char* expected;  // the headers after Content-Type and X-Content-Type-Options
  };
  const std::vector<Case> cases = {
      {"*", 0, "Access-Control-Allow-Origin: *\r\nContent-Length"},
      {"https://a.example", 0,
       "Access-Control-Allow-Origin: https://a.example\r\nVary: Origin\r\nContent-Length"},
      {"https://a.example", 1,
       "Content-Encoding: gzip\r\nAccess-Control-Allow-Origin: https://a.example\r\n"
       "Vary: Accept-Encoding, Origin\r\nContent-Length"},
  };
  for (const Case& c : cases) {
    FakeTransport transport;
    ResponseFraming framing(transport, {.gzip_level = c.gzip_level, .allow_origin = c.allow_origin}, kDate);
    framing.write("[]");
    framing.finish();
    const std::string head = head_of(transport.wire);
    // Skips the 9 characters of "nosniff\r\n" to land on the first optional header. The expected
    // text stops at "Content-Length" without a value, so the compressed size need not be known.
    const std::string after_type = head.substr(head.find("nosniff\r\n") + 9);
    EXPECT_EQ(after_type.substr(0, std::string_view(c.expected).size()), c.expected) << c.allow_origin;
  }
}

TEST(ResponseFraming, AttachmentNameIsChosenBeforeTheFirstByteAndOnlyWhenItNeedsNoQuoting) {
  struct Case {
    const char* name;
    bool before_first_byte;
    bool named;
  };
  // A name is taken as it stands or not at all: a quote, a backslash, a line break or a byte
  // outside ASCII drops the whole header, and the body is still sent as usual.
  const std::vector<Case> cases = {
      {"crm_deal.csv", true, true},  {"a-b_1.tsv", true, true},   {"late.csv", false, false},
      {"q\"uote.csv", true, false},  {"back\\.csv", true, false}, {"line\r\nX: y", true, false},
      {"\xd0\xb0.csv", true, false},
  };
  for (const Case& c : cases) {
    FakeTransport transport;
    ResponseFraming framing(transport, {}, kDate);
    if (!c.before_first_byte) framing.write("x");
    framing.choose_attachment_name(c.name);
    framing.write("a,b\r\n");
    EXPECT_TRUE(framing.finish());
    const std::string header =
        "\r\nContent-Disposition: attachment; filename=\"" + std::string(c.name) + "\"\r\n";
    EXPECT_EQ(head_of(transport.wire).find(header) != std::string::npos, c.named) << c.name;
    // Looks for the header under any value, so a refused name cannot slip through in an altered or
    // shortened form.
    EXPECT_EQ(head_of(transport.wire).find("Content-Disposition") != std::string::npos, c.named) << c.name;
  }
}

// A handler's status and header lines count before the first byte, go out with the status line's reason
// and beside the common headers, and are refused when they could break the head.
TEST(ResponseFraming, StatusAndHeadersAreChosenBeforeTheFirstByte) {
  struct Case {
    int status;
    const char* name;
    const char* value;
    bool before_first_byte;
    const char* status_line;
    bool header_sent;
  };
  // Status and header are judged separately: the row with 299 keeps its status while its header is
  // refused for the line break in the value. A status without a known reason still gets the space
  // after the number. In the row with the late choice neither counts, and the answer stays 200.
  const std::vector<Case> cases = {
      {401, "WWW-Authenticate", "Basic realm=\"x\"", true, "HTTP/1.1 401 Unauthorized\r\n", true},
      {501, "OData-Version", "4.0", true, "HTTP/1.1 501 Not Implemented\r\n", true},
      {503, "Retry-After", "1", false, "HTTP/1.1 200 OK\r\n", false},
      {299, "X-A", "line\r\nX-B: y", true, "HTTP/1.1 299 \r\n", false},
      {404, "X:A", "1", true, "HTTP/1.1 404 Not Found\r\n", false},
  };
  for (const Case& c : cases) {
    FakeTransport transport;
    ResponseFraming framing(transport, {}, kDate);
    if (!c.before_first_byte) framing.write("x");
    framing.choose_status(c.status);
    framing.add_header(c.name, c.value);
    framing.write("{}");
    EXPECT_TRUE(framing.finish());
    const std::string head = head_of(transport.wire);
    EXPECT_TRUE(head.starts_with(c.status_line)) << head;
    // The leading line break ties the match to the start of a header line, so a name occurring
    // inside a value does not count.
    EXPECT_EQ(head.find("\r\n" + std::string(c.name) + ": ") != std::string::npos, c.header_sent) << head;
    EXPECT_EQ(framing.status(), c.before_first_byte ? c.status : 200);
  }
  // Taking the body back takes its status and headers with it.
  FakeTransport transport;
  // Without this reset, a body begun anew would go out under the 404 and the header meant for the
  // discarded one.
  ResponseFraming framing(transport, {}, kDate);
  framing.choose_status(404);
  framing.add_header("X-A", "1");
  framing.write("a");
  EXPECT_TRUE(framing.take_back_unsent());
  framing.write("b");
  EXPECT_TRUE(framing.finish());
  EXPECT_TRUE(transport.wire.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(transport.wire.find("X-A"), std::string::npos);
}

// What is still held can be taken back and the body begun again; once bytes went out it cannot.
TEST(ResponseFraming, HeldBytesCanBeTakenBackUntilTheResponseIsCommitted) {
  FakeTransport transport;
  ResponseFraming framing(transport, {}, kDate);
  framing.write("ID\r\n1\r\n");
  EXPECT_TRUE(framing.take_back_unsent());
  // Taking back also clears this flag, so code that asks whether it may still answer with an error
  // body gets the same reply as before the first write.
  EXPECT_FALSE(framing.anything_written());
  framing.write("error_query\r\nE\r\n");
  EXPECT_TRUE(framing.finish());
  EXPECT_EQ(body_of(transport.wire), "error_query\r\nE\r\n");
  // The length counts the second body alone: 11 + 2 + 1 + 2 = 16. The 7 bytes taken back must
  // leave no trace in it.
  EXPECT_NE(head_of(transport.wire).find("Content-Length: 16\r\n"), std::string::npos);

  FakeTransport streamed;
  ResponseFraming committed(streamed, {}, kDate);
  // A single write of 2049 bytes commits by itself, without a flush. The refused attempt below
  // leaves everything in place, so the written flag stays set.
  committed.write(text_of(kHeldBytes + 1));
  EXPECT_FALSE(committed.take_back_unsent());
  EXPECT_TRUE(committed.anything_written());
}

// HEAD whose handler wrote nothing (no export ran): the headers an export starts with, no length, no body.
TEST(ResponseFraming, HeadWithoutABodyGetsTheHeadersAnExportStartsWith) {
  struct Case {
    const char* what;
    FramingOptions options;
    std::string expected;
    bool keep_open;
  };
  // Shared by the HTTP/1.1 rows; the HTTP/1.0 row spells out its own status line.
  const std::string date = "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) + "\r\n";
  const std::vector<Case> cases = {
      {"keep-alive",
       {.head = true},
       date + "Content-Type: text/csv; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n\r\n",
       true},
      {"close",
       {.keep_alive = false, .head = true},
       date + "Content-Type: text/csv; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nConnection: "
              "close\r\n\r\n",
       false},
      {"gzip",
       {.head = true, .gzip_level = 1},
       date + "Content-Type: text/csv; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nContent-Encoding: "
              "gzip\r\nVary: Accept-Encoding\r\n\r\n",
       true},
      {"HTTP/1.0 keep-alive",
       {.http10 = true, .keep_alive = true, .head = true},
       "HTTP/1.0 200 OK\r\nDate: " + std::string(kDate) +
           "\r\nContent-Type: text/csv; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nConnection: "
           "keep-alive\r\n\r\n",
       true},
  };
  for (const Case& c : cases) {
    FakeTransport transport;
    ResponseFraming framing(transport, c.options, kDate);
    // Already true before anything is chosen or written, so a handler can ask first and skip the
    // work of producing a body. It follows from the request being a HEAD, as the GET at the end
    // shows.
    EXPECT_TRUE(framing.headers_only());
    framing.choose_content_type("text/csv; charset=utf-8");
    // With no write, a GET would get "Content-Length: 0" and no type. A HEAD must not claim that
    // length, since the body it stands for was never produced.
    EXPECT_EQ(framing.finish(), c.keep_open) << c.what;
    EXPECT_EQ(transport.wire, c.expected) << c.what;
  }
  FakeTransport transport;
  ResponseFraming get(transport, {}, kDate);
  EXPECT_FALSE(get.headers_only());
}

// A step that failed before writing may still answer in a body of its own; one write of any size ends that,
// whether its bytes are held, streamed or dropped for a client that left.
TEST(ResponseFraming, AnythingWrittenCountsEveryWriteThatBroughtBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    bool peer_gone_first;
    bool written;
  };
  const std::vector<Case> cases = {
      {"nothing yet", {}, false, false},
      {"an empty write", {""}, false, false},
      {"one byte, held", {"["}, false, true},
      {"past the held bytes, streamed", {text_of(kHeldBytes + 1)}, false, true},
      {"after the client left, dropped", {"[[\"ID\"]"}, true, true},
  };
  for (const Case& c : cases) {
    FakeTransport transport;
    ResponseFraming framing(transport, {}, kDate);
    transport.gone = c.peer_gone_first;
    // Asking here lets the framing notice the departure before the write, so the write takes the
    // path that drops its bytes. The flag must be set all the same.
    if (c.peer_gone_first) {
      EXPECT_TRUE(framing.client_gone()) << c.name;
    }
    for (const std::string& bytes : c.writes) framing.write(bytes);
    EXPECT_EQ(framing.anything_written(), c.written) << c.name;
  }
  // The flag does not depend on what went out: a flush of held bytes sends nothing and keeps it set.
  FakeTransport transport;
  ResponseFraming framing(transport, {}, kDate);
  framing.write("[");
  EXPECT_FALSE(framing.flush_and_check_client_gone());
  EXPECT_EQ(transport.sends, 0);
  EXPECT_TRUE(framing.anything_written());
}

}  // namespace

// A body written as pieces goes out as the pieces joined and written at once: the same bytes and framing for
// every size against the held bytes and the chunk size, and with zlib (levels 2-9) the same compressed
// bytes. igzip (level 1) may match differently where one of its inputs ends, so there the pieces give the
// same body once decompressed.
TEST(ResponseFraming, PiecesGoOutAsTheirJoinedWrite) {
  // Mixed text that compresses unevenly, so a flush in a different place would show in the bytes; and bytes
  // that do not compress, so that the compressor's output buffer is carried full-ish from piece to piece.
  std::string text;
  // The multiplication and remainder vary the digits and the length of the numbers while staying
  // the same in every run, so a difference between wires comes from the framing and not from the
  // data.
  for (std::size_t i = 0; text.size() < 300000; ++i) text += std::to_string(i * 7919 % 100003) + ",\"cell\";";
  std::string noise;
  // A linear congruential generator with a fixed start. Unsigned 32-bit arithmetic wraps by
  // definition, and the top byte is taken because the low bits of such a generator repeat after
  // short periods.
  for (std::uint32_t x = 1; noise.size() < 300000;) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>(x >> 24);
  }
  // What happens once the body is in: a normal end, an abandonment, a transport that refuses every
  // send, or held bytes taken back and replaced.
  enum class Ending { finish, abandon, failed_sends, taken_back };
  struct Case {
    const char* name;
    std::size_t size;
    FramingOptions options;
    Ending ending = Ending::finish;
    const std::string* data = nullptr;  // the mixed text unless named
  };
  // The names describe the state when the body is written, not at the end: 5000 more bytes follow
  // in every case, so even the "held" rows finish as streamed responses.
  const Case cases[] = {
      {"held", 300, {}},
      {"held, taken back", 300, {}, Ending::taken_back},
      {"gathered", 20000, {}},
      {"one chunk", 300000, {}},
      {"one chunk, abandoned", 300000, {}, Ending::abandon},
      {"one chunk, failed sends", 300000, {}, Ending::failed_sends},
      {"http/1.0", 300000, {.http10 = true, .keep_alive = false}},
      {"head", 300000, {.head = true}},
      {"gzip 6", 300000, {.gzip_level = 6}},
      {"gzip 6, noise", 300000, {.gzip_level = 6}, Ending::finish, &noise},
      {"gzip 6, abandoned", 300000, {.gzip_level = 6}, Ending::abandon},
      {"gzip 1 held", 300, {.gzip_level = 1}},
      {"gzip 1", 300000, {.gzip_level = 1}},
      {"gzip 1, noise", 300000, {.gzip_level = 1}, Ending::finish, &noise},
      {"gzip 1, http/1.0", 300000, {.http10 = true, .keep_alive = false, .gzip_level = 1}},
  };
  for (const Case& c : cases) {
    const std::string_view body = std::string_view(c.data ? *c.data : text).substr(0, c.size);
    // Uneven cuts with an empty piece second. For 300000 the lengths are 42857, 0, 150000 and
    // 107143, for 300 they are 42, 0, 150 and 108; together they always cover the body exactly
    // once.
    const std::vector<std::string_view> pieces = {body.substr(0, c.size / 7), body.substr(c.size / 7, 0),
                                                  body.substr(c.size / 7, c.size / 2),
                                                  body.substr(c.size / 7 + c.size / 2)};
    std::string wires[2];
    // Round 0 writes the body at once and round 1 in pieces, each with a fresh transport and
    // framing so that nothing carries over.
    for (int pieced = 0; pieced < 2; ++pieced) {
      FakeTransport transport;
      transport.fail_sends = c.ending == Ending::failed_sends;
      ResponseFraming framing(transport, c.options, kDate);
      framing.write("[");  // a first byte gathered before the pieces, as the header row's bracket is
      if (pieced) {
        framing.write_pieces(pieces);
      } else {
        framing.write(body);
      }
      if (c.ending == Ending::taken_back) {
        // Only 1 + 300 bytes are held here, below the 2048 that would commit, so taking back must
        // succeed after either kind of write.
        EXPECT_TRUE(framing.take_back_unsent()) << c.name;
        framing.write("[]");
      }
      // An ordinary write afterwards shows that the pieces left the framing in the same state as
      // the joined write did. In the abandoned cases the dropped tail comes out of these bytes.
      framing.write(text_of(5000));
      if (c.ending == Ending::abandon) {
        framing.abandon();
      } else {
        // By now the body is too long to be held, so HTTP/1.0 has to close the connection and a
        // failed send does so as well; the other endings reached here keep it open.
        EXPECT_EQ(framing.finish(), c.ending != Ending::failed_sends && !c.options.http10) << c.name;
      }
      const bool gone = c.ending == Ending::failed_sends || c.ending == Ending::abandon;
      EXPECT_EQ(framing.client_gone(), gone) << c.name;
      wires[pieced] = transport.wire;
    }
    // The 300-byte igzip case stays out of this branch: its pieces are joined while held, before
    // the compressor sees them, so its bytes must match exactly like those of the other cases.
    if (c.options.gzip_level == 1 && c.size > kHeldBytes) {
      std::string unzipped[2];
      for (int pieced = 0; pieced < 2; ++pieced) {
        // `complete` begins as true because an HTTP/1.0 body has no chunks and never passes
        // through dechunk, which otherwise sets it.
        bool complete = true, ended = false;
        const std::string payload =
            c.options.http10 ? body_of(wires[pieced]) : dechunk(body_of(wires[pieced]), complete);
        unzipped[pieced] = gunzip(payload, ended);
        EXPECT_TRUE(complete && ended) << c.name;
      }
      // The heads can be compared exactly even if the compressed sizes differ, because a streamed
      // head carries no length.
      EXPECT_EQ(head_of(wires[1]), head_of(wires[0])) << c.name;
      EXPECT_EQ(unzipped[1], unzipped[0]) << c.name;
      continue;
    }
    EXPECT_EQ(wires[1], wires[0]) << c.name;
  }
}
