#include "service/admission.h"

#include <optional>
#include <string>

#include "base/abandon.h"
#include "base/client_address.h"
#include "base/host_list.h"
#include "base/log.h"
#include "base/metrics.h"
#include "base/request_memory.h"
#include "base/settings.h"
#include "service/intake.h"
#include "table/error_envelope.h"

namespace btx {
namespace {

// What the line logged for a refusal before the start says held the export back.
std::string_view refusal_cause(std::string_view wait_reason) {
  if (wait_reason == metrics::wait_reason::kPortalExports) return "its portal runs its most exports";
  if (wait_reason == metrics::wait_reason::kPortalMemory) {
    return "its portal holds its share of the memory limit";
  }
  if (wait_reason == metrics::wait_reason::kClientExports) return "its client runs its most exports";
  return "no room under the memory limit";
}

}  // namespace

std::string portal_admission_key(std::string_view address) {
  // An address that makes no URL gets no call: its text, as hosts are compared, keys it all the same.
  return address_host(address).value_or(normal_host(address));
}

std::string client_admission_key(const RequestPeer& peer, const std::vector<IpNetwork>& trusted_proxies) {
  const std::optional<IpAddress> client = client_address(peer.address, peer.forwarded_for, trusted_proxies);
  if (!client) return peer.address;
  return std::string(client->bytes.begin(), client->bytes.end());
}

void run_admitted_export(BodyWriter& w, std::string_view table, std::string_view address,
                         const std::function<void()>& run_export) {
  const auto answer_overload = [&w, table](const char* when, std::string_view cause) {
    log_event(std::string("btxgate: export refused ") + when + ": " + std::string(cause) + " (table \"" +
              loggable(table) + "\")");
    set_request_outcome(RequestOutcome::overloaded);
    write_error_envelope(w, kOverloadMessage);
  };
  RequestMemory account(process_memory_budget(), settings().admission_wait, [] { return client_gone_now(); },
                        {.portal = portal_admission_key(address),
                         .client = client_admission_key(current_request_peer(), settings().trusted_proxies)});
  switch (account.wait_for_admission(kExportEntryBytes)) {
    case MemoryGrant::granted:
      break;
    case MemoryGrant::no_room:
      answer_overload("before it started", refusal_cause(account.refused_for()));
      return;
    case MemoryGrant::client_gone:
      return;
  }
  try {
    run_export();
  } catch (const MemoryRefused& refused) {
    if (refused.client_gone) return;
    // Whether anything was written decides how a refusal in the middle of an export is answered.
    if (!w.anything_written()) {
      answer_overload("before its first byte", refusal_cause(account.refused_for()));
      return;
    }
    abandon_request("no room under the memory limit for the export to go on");
  }
}

}  // namespace btx
