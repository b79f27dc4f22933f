// The request-head parser keeps the header fields the front door acts on, each within its bound, and the
// facts its framing is judged by.
// Beast's parser is instantiated in this file; with sanitizers, GCC 12 warns about an optional in it that is
// always set before use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "http/request_head.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <string>

namespace {

using btx::http::kHeaderValueLimit;
using btx::http::RequestHeadParser;

void parse(RequestHeadParser& parser, const std::string& head) {
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(parser.is_header_done());
}

TEST(RequestHead, KeepsTheFieldsItActsOnAndJoinsRepeatedLines) {
  RequestHeadParser parser;
  parse(parser,
        "OPTIONS /?a=1 HTTP/1.1\r\nHost: h\r\naccept-encoding: gzip\r\nOrigin: https://a.example\r\n"
        "X-Other: y\r\nAccept-Encoding: br;q=0.5\r\nAccess-Control-Request-Method: GET\r\n\r\n");
  EXPECT_EQ(parser.target(), "/?a=1");
  EXPECT_EQ(parser.accept_encoding().usable(), "gzip, br;q=0.5");
  EXPECT_EQ(parser.origin().usable(), "https://a.example");
  EXPECT_TRUE(parser.access_control_request_method().usable_present());
  EXPECT_EQ(parser.access_control_request_method().usable(), "GET");
}

TEST(RequestHead, AbsentFieldsAreNotPresent) {
  RequestHeadParser parser;
  parse(parser, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_FALSE(parser.accept_encoding().usable_present());
  EXPECT_FALSE(parser.origin().usable_present());
  EXPECT_FALSE(parser.access_control_request_method().usable_present());
}

// A value over the bound, alone or joined, counts as absent, and nothing of it is kept.
TEST(RequestHead, AFieldOverItsBoundCountsAsAbsent) {
  const std::string at_limit(kHeaderValueLimit, 'a');
  const std::string over_limit(kHeaderValueLimit + 1, 'a');
  RequestHeadParser parser;
  parse(parser, "GET / HTTP/1.1\r\nOrigin: " + at_limit + "\r\nAccept-Encoding: " + over_limit +
                    "\r\nAccess-Control-Request-Method: " + std::string(kHeaderValueLimit - 3, 'G') +
                    "\r\nAccess-Control-Request-Method: GET\r\n\r\n");
  EXPECT_EQ(parser.origin().usable(), at_limit);
  EXPECT_FALSE(parser.accept_encoding().usable_present());
  EXPECT_TRUE(parser.accept_encoding().value.empty());
  EXPECT_FALSE(parser.access_control_request_method().usable_present());
}

// X-Forwarded-For keeps its end, where the nearest proxies write: whole entries within the bound.
TEST(RequestHead, ForwardedForKeepsItsLastEntries) {
  RequestHeadParser absent;
  parse(absent, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(absent.forwarded_for(), "");

  RequestHeadParser joined;
  parse(joined, "GET / HTTP/1.1\r\nx-forwarded-for: 1.1.1.1, 2.2.2.2\r\nX-Forwarded-For: 3.3.3.3\r\n\r\n");
  EXPECT_EQ(joined.forwarded_for(), "1.1.1.1, 2.2.2.2, 3.3.3.3");

  std::string many;
  for (int i = 0; i < 200; ++i) many += (i > 0 ? ", 10.0.0." : "10.0.0.") + std::to_string(i);
  RequestHeadParser long_list;
  parse(long_list, "GET / HTTP/1.1\r\nX-Forwarded-For: " + many + "\r\nX-Forwarded-For: 9.9.9.9\r\n\r\n");
  const std::string& kept = long_list.forwarded_for();
  EXPECT_LE(kept.size(), kHeaderValueLimit);
  EXPECT_GT(kept.size(), kHeaderValueLimit - 20);
  EXPECT_TRUE(kept.ends_with(", 9.9.9.9")) << kept;
  EXPECT_TRUE(many.ends_with(kept.substr(0, kept.size() - 9)));
  EXPECT_TRUE(kept.starts_with(" 10.0.0.")) << "cut at an entry";

  RequestHeadParser one_long_entry;
  parse(one_long_entry,
        "GET / HTTP/1.1\r\nX-Forwarded-For: " + std::string(kHeaderValueLimit + 1, 'a') + "\r\n\r\n");
  EXPECT_EQ(one_long_entry.forwarded_for(), "");
}

// The facts the framing is judged by: Transfer-Encoding lines joined, Host lines counted, and a folded line
// noticed in whichever piece of the head it came.
TEST(RequestHead, GathersTheFramingFacts) {
  RequestHeadParser parser;
  boost::system::error_code ec;
  const std::string first = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n";
  const std::string rest = "Host: b\r\nX-Long: a\r\n b\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string head = first;
  std::size_t used = parser.put_head(boost::asio::buffer(head), ec);
  ASSERT_EQ(ec, boost::beast::http::error::need_more);
  head = head.substr(used) + rest;
  used = parser.put_head(boost::asio::buffer(head), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(parser.is_header_done());
  const btx::http::FramingFacts facts = parser.framing_facts();
  EXPECT_EQ(facts.version, 11u);
  EXPECT_TRUE(facts.transfer_encoding);
  EXPECT_FALSE(facts.transfer_encoding_chunked_alone);  // "gzip, chunked"
  EXPECT_EQ(facts.host_lines, 2u);
  EXPECT_TRUE(facts.folded_line);

  RequestHeadParser plain;
  parse(plain, "GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_TRUE(plain.framing_facts().transfer_encoding_chunked_alone);
  EXPECT_FALSE(plain.framing_facts().folded_line);
}

}  // namespace
