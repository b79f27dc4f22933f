// The metrics and health listener: a second, separate port (BTXGATE_ADMIN_PORT, bound to
// BTXGATE_ADMIN_ADDRESS, loopback by default) for monitoring, so the service port keeps answering every path
// the same way.
//
//   GET /metrics  the counters of base/metrics.h in the Prometheus text exposition format
//   GET /healthz  200 "ok": the process serves
//   GET /readyz   200 "ready", or 503 "stopping" during a graceful stop, or 503 "overloaded" while exports
//                 wait for room under the memory limit
// Anything else gets 404, a method other than GET or HEAD 405. Each answer closes its connection; a client
// that sends no complete request head within a few seconds is dropped.
#pragma once

#include <boost/asio.hpp>
#include <memory>
#include <string>

namespace btx::http {

class AdminListener;

// Starts listening on `address`:`port` on the io_context's thread; nullptr with `error` set when it cannot
// (an address that is not an IP address, a port taken). The listener lives as long as the returned pointer.
std::shared_ptr<AdminListener> start_admin_listener(boost::asio::io_context& io, const std::string& address,
                                                    unsigned short port, std::string& error);

}  // namespace btx::http
