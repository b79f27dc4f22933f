// The process-wide pool of libcurl handles, each holding at most one kept-alive portal connection.
//
// libcurl keeps a connection inside each easy handle, and sharing one connection cache between threads is
// not supported by this libcurl, so the pool keeps idle easy handles instead, filed under the origin
// (portal/url.h) they last talked to. A call takes a handle of its origin (or a fresh one) and gives it back
// when done; the pool keeps it while that origin has fewer than 2 idle handles and the pool fewer than 100,
// and a reaper thread closes handles idle longer than the pool's idle time (BTXGATE_POOL_IDLE_MS). DNS
// answers and TLS sessions are shared between all handles through one share object. Every function here is
// safe to call from any request thread.
#pragma once

#include <curl/curl.h>

#include <string>

namespace btx {

// A handle for `origin`: an idle one that last talked to it (its connection may be reused), or a new one;
// nullptr when libcurl cannot make one. The caller resets its options before use.
CURL* take_handle(const std::string& origin);

// Returns a handle after a call that went well; it stays if the pool has room for it, else it is closed.
// A handle whose call failed is closed by the caller instead (curl_easy_cleanup): its connection is suspect.
void give_back_handle(CURL* easy, const std::string& origin);

// The share object (DNS cache, TLS sessions) every handle of the pool uses.
CURLSH* shared_caches();

}  // namespace btx
