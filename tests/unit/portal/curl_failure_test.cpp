// What each of libcurl's result codes is reported as.
#include "portal/curl_failure.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using btx::CallFailure;

// The reason depends on three inputs together: the libcurl code, the system error and the guard's
// record. Most codes decide alone; `CURLE_COULDNT_CONNECT` needs the other two.
TEST(CurlFailure, SortsEachCodeIntoItsReason) {
  struct Case {
    CURLcode code;
    // An errno value, which splits a failed connection: ECONNREFUSED gives `connection_refused`,
    // ENETUNREACH gives `connect_failed`.
    long os_error;
    // True when the guard turned down every address. It outranks the system error: ECONNREFUSED
    // together with this flag is still `address_refused`.
    bool guard_refused_all;
    CallFailure failure;
  };
  // Each row spells out `Case` because a range-for cannot deduce the element type from bare nested
  // braces.
  for (const Case c : {
           Case{CURLE_OK, 0, false, CallFailure::none},
           Case{CURLE_URL_MALFORMAT, 0, false, CallFailure::unusable_url},
           Case{CURLE_COULDNT_RESOLVE_HOST, 0, false, CallFailure::name_not_resolved},
           Case{CURLE_COULDNT_RESOLVE_PROXY, 0, false, CallFailure::name_not_resolved},
           // A failed connection: refused by the host, failed otherwise, or never tried past the guard.
           Case{CURLE_COULDNT_CONNECT, ECONNREFUSED, false, CallFailure::connection_refused},
           Case{CURLE_COULDNT_CONNECT, ENETUNREACH, false, CallFailure::connect_failed},
           Case{CURLE_COULDNT_CONNECT, 0, true, CallFailure::address_refused},
           Case{CURLE_COULDNT_CONNECT, ECONNREFUSED, true, CallFailure::address_refused},
           Case{CURLE_OPERATION_TIMEDOUT, 0, false, CallFailure::connect_timed_out},
           Case{CURLE_PEER_FAILED_VERIFICATION, 0, false, CallFailure::tls_untrusted},
           Case{CURLE_SSL_CONNECT_ERROR, 0, false, CallFailure::tls_failed},
           Case{CURLE_SSL_CACERT_BADFILE, 0, false, CallFailure::tls_failed},
           Case{CURLE_RECV_ERROR, 0, false, CallFailure::connection_broken},
           Case{CURLE_GOT_NOTHING, 0, false, CallFailure::connection_broken},
           Case{CURLE_PARTIAL_FILE, 0, false, CallFailure::connection_broken},
           Case{CURLE_HTTP2_STREAM, 0, false, CallFailure::connection_broken},
           Case{CURLE_BAD_CONTENT_ENCODING, 0, false, CallFailure::undecodable_body},
           Case{CURLE_WEIRD_SERVER_REPLY, 0, false, CallFailure::not_http},
           Case{CURLE_UNSUPPORTED_PROTOCOL, 0, false, CallFailure::not_http},
           Case{CURLE_OUT_OF_MEMORY, 0, false, CallFailure::other},
           // The guard's record speaks only for a failed connection.
           Case{CURLE_RECV_ERROR, 0, true, CallFailure::connection_broken},
       }) {
    // The code alone does not identify a row, as `CURLE_COULDNT_CONNECT` stands in four of them
    // and `CURLE_RECV_ERROR` in two, so the message prints all three inputs.
    EXPECT_EQ(btx::failure_of_curl_code(c.code, c.os_error, c.guard_refused_all), c.failure)
        << curl_easy_strerror(c.code) << " " << c.os_error << " " << c.guard_refused_all;
  }
}

}  // namespace
