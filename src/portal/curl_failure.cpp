/*
 * Sorts libcurl's result codes into failure reasons by a pure switch, with no state. The two extra
 * arguments count only for CURLE_COULDNT_CONNECT, where the code alone is ambiguous. Reasons such
 * as stalled, too_slow or client_gone are never returned here, since no code is mapped to them.
 */
#include "portal/curl_failure.h"

#include <cerrno>

namespace btx {

CallFailure failure_of_curl_code(CURLcode code, long os_error, bool guard_refused_all) {
  switch (code) {
    case CURLE_OK:
      return CallFailure::none;
    case CURLE_URL_MALFORMAT:
      return CallFailure::unusable_url;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return CallFailure::name_not_resolved;
    case CURLE_COULDNT_CONNECT:
      // Tested before os_error because a socket refused by the guard also ends in this code,
      // without the host having been contacted.
      if (guard_refused_all) return CallFailure::address_refused;
      return os_error == ECONNREFUSED ? CallFailure::connection_refused : CallFailure::connect_failed;
    case CURLE_OPERATION_TIMEDOUT:  // the only time limit libcurl applies here is the set-up limit
      return CallFailure::connect_timed_out;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return CallFailure::tls_untrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    // An unreadable CA file is a local set-up problem and says nothing about the portal's
    // certificate, hence not tls_untrusted.
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return CallFailure::tls_failed;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return CallFailure::connection_broken;
    case CURLE_BAD_CONTENT_ENCODING:
      return CallFailure::undecodable_body;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme was checked before; this is an HTTP/0.9 answer
      return CallFailure::not_http;
    // Includes CURLE_ABORTED_BY_CALLBACK, which does not tell why a callback stopped the transfer.
    default:
      return CallFailure::other;
  }
}

}  // namespace btx
