/*
 * Runs one request's handler on the calling thread and turns what happened into a single outcome,
 * log line and count. The handler writes into a framing over the socket; its return or exception
 * fills a HandlerEnding, which is then settled against the stats its steps left in the request
 * scope. Recording comes last, because it needs the settled outcome and the final byte count.
 */
#include "http/request_run.h"

#include <exception>

#include "base/abandon.h"
#include "base/log.h"
#include "base/metrics.h"
#include "base/settings.h"
#include "http/socket_writer.h"

namespace btx::http {

void settle_outcome(RequestStats& stats, const HandlerEnding& ending) {
  if (ending.cut) {
    stats.outcome = RequestOutcome::abandoned;
    stats.outcome_detail = kCutByStop;
  } else if (!ending.abandon_reason.empty()) {
    stats.outcome = RequestOutcome::abandoned;
    stats.outcome_detail = ending.abandon_reason;
  } else if (ending.client_gone) {
    stats.outcome = RequestOutcome::client_gone;
    // A detail left by the handler's steps would otherwise be logged beside an outcome it doesn't
    // explain.
    stats.outcome_detail.clear();
  } else if (stats.outcome == RequestOutcome::none) {
    stats.outcome = RequestOutcome::stopped_early;
  }
}

void record_request_end(const AccessRecord& record, const RequestStats& stats) {
  metrics::count_request(stats.kind, stats.outcome);
  if (settings().access_log) log_access(access_log_line(record, stats));
}

bool run_request(const RequestHandler& handler, SocketWriter& transport, const RequestToRun& request,
                 const std::atomic<bool>& cut) {
  ResponseFraming response(transport, request.framing, request.date);
  bool keep_open = false;
  const metrics::RunningExport running;
  RequestScope scope(response, {.address = std::string(request.record.client),
                                .forwarded_for = std::string(request.forwarded_for)});
  HandlerEnding ending;
  try {
    handler(response, {.method = request.record.method,
                       .path = request.record.path,
                       .query = request.query,
                       .authorization = request.authorization});
    // Finishing inside the try means a throw here also abandons the response, and keep_open stays
    // false.
    keep_open = response.finish();
  } catch (const RequestAbandoned& abandoned) {
    // A body still held, at most 2048 bytes, is dropped here, so the client gets not even a status
    // line.
    response.abandon();
    ending.abandon_reason = abandoned.reason;
    log_event("btxgate: request abandoned (table \"" + loggable(abandoned.table) +
              "\"): " + abandoned.reason);
  } catch (const std::exception& failure) {
    response.abandon();
    ending.abandon_reason = failure.what();
    log_event(std::string("btxgate: request abandoned: ") + failure.what());
  } catch (...) {
    response.abandon();
    log_event("btxgate: request abandoned: an unexpected failure");
  }
  // Both flags are read after finish, whose last send may be the one that fails.
  ending.cut = cut;
  ending.client_gone = transport.gone_seen();
  settle_outcome(scope.stats(), ending);
  AccessRecord record = request.record;
  // The framing's status starts at 200, so with nothing sent 0 is logged instead.
  record.status = transport.bytes_sent() > 0 ? response.status() : 0;
  record.bytes_sent = transport.bytes_sent();
  record.duration = std::chrono::steady_clock::now() - request.head_clock;
  record_request_end(record, scope.stats());
  return keep_open;
}

}  // namespace btx::http
