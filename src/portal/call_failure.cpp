/*
 * Turns a CallFailure into fixed wording and into the two things done with it, a log line and an
 * error envelope. One switch holds both texts of a failure, and the two accessors each take one
 * half, so log and answer cannot disagree about which failure occurred. Logging and answering are
 * independent steps: counted_portal_call logs as soon as the call ends, whatever the step that
 * made the call can still send to the client.
 */
#include "portal/call_failure.h"

#include <string>

#include "base/log.h"
#include "base/request_context.h"
#include "table/error_envelope.h"

namespace btx {
namespace {

// Both views point at string literals, so they stay valid after the temporary struct an accessor
// reads them from is gone.
struct FailureTexts {
  std::string_view cause;   // standard error
  std::string_view reason;  // the client's answer
};

// The switch has no default, which lets a compiler that checks enum switches report an enumerator
// added without texts.
FailureTexts texts_of(CallFailure failure) {
  switch (failure) {
    case CallFailure::none:
      return {"no failure", ""};
    case CallFailure::unusable_url:
      return {"URL cannot be used", "адрес портала непригоден"};
    case CallFailure::name_not_resolved:
      return {"name not resolved", "имя портала не найдено"};
    case CallFailure::connection_refused:
      return {"connection refused", "соединение отклонено"};
    case CallFailure::connect_failed:
      return {"connection failed", "соединение не установлено"};
    case CallFailure::connect_timed_out:
      return {"connection set-up timed out", "истекло время установления соединения"};
    case CallFailure::tls_untrusted:
      return {"TLS certificate not trusted", "сертификат портала не прошёл проверку"};
    case CallFailure::tls_timed_out:
      return {"TLS handshake timed out", "истекло время согласования TLS"};
    case CallFailure::tls_failed:
      return {"TLS failure", "ошибка TLS"};
    case CallFailure::stalled:
      return {"no byte within the stall limit", "портал не отвечает"};
    // The client reads the same words for this and for stalled; only the log and the failure
    // metric tell the two apart.
    case CallFailure::too_slow:
      return {"reply slower than BTXGATE_PORTAL_MIN_RATE_BPS", "портал не отвечает"};
    case CallFailure::redirect_refused:
      return {"redirect refused", "перенаправление отклонено"};
    case CallFailure::too_many_redirects:
      return {"too many redirects", "слишком много перенаправлений"};
    case CallFailure::reply_too_large:
      return {"reply over the size limit", "ответ портала слишком велик"};
    case CallFailure::connection_broken:
      return {"connection broken", "соединение прервано"};
    case CallFailure::undecodable_body:
      return {"reply body does not decode", "ответ портала не распаковывается"};
    case CallFailure::not_http:
      return {"reply is not HTTP", "ответ портала не по протоколу HTTP"};
    // The empty reason never reaches an envelope, because answer_failed_call_if_nothing_written
    // returns before it asks for the text.
    case CallFailure::client_gone:
      return {"the client left", ""};
    case CallFailure::address_refused:
      return {"destination address not allowed (not public, not in BTXGATE_PORTAL_NETWORKS)",
              "адрес портала не разрешён"};
    case CallFailure::host_refused:
      return {"host not in BTXGATE_PORTAL_HOSTS", "имя портала не разрешено"};
    case CallFailure::proxy_refused:
      return {"the proxy refused the tunnel to the portal", "прокси отказал в соединении"};
    case CallFailure::other:
      break;
  }
  // Reached by `other` and by a value outside the enumerators, so the function returns texts in
  // every case.
  return {"transfer failed", "ошибка соединения"};
}

}  // namespace

// The phrase also serves as a metric label in call_metrics.cpp, so rewording one renames its
// label, and per-call data in it would multiply the labels.
std::string_view call_failure_cause(CallFailure failure) { return texts_of(failure).cause; }

std::string_view call_failure_reason_text(CallFailure failure) { return texts_of(failure).reason; }

void log_failed_call(CallFailure failure) {
  if (failure == CallFailure::none) return;
  std::string line = "btxgate: portal call failed (table \"";
  line += loggable(current_request_stats().table);
  line += "\"): ";
  line += call_failure_cause(failure);
  log_event(std::move(line));
}

// The order of the tests matters: client_gone is settled before anything_written, so it ends the
// request even in mid-body. For connection_refused with nothing written, the envelope reads
// "Портал недоступен: соединение отклонено" and the result is true; after the first byte the
// result is false.
bool answer_failed_call_if_nothing_written(BodyWriter& w, CallFailure failure) {
  if (failure == CallFailure::none) return false;
  if (failure == CallFailure::client_gone) return true;
  if (w.anything_written()) return false;
  std::string message(kPortalUnreachableMessage);
  message += call_failure_reason_text(failure);
  write_error_envelope(w, message);
  return true;
}

}  // namespace btx
