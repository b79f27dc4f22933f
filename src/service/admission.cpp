#include "service/admission.h"

#include <string>

#include "base/abandon.h"
#include "base/log.h"
#include "base/request_context.h"
#include "base/request_memory.h"
#include "base/settings.h"
#include "table/error_envelope.h"

namespace btx {

void run_admitted_export(BodyWriter& w, std::string_view table, const std::function<void()>& run_export) {
  const auto answer_overload = [&w, table](const char* when) {
    log_event(std::string("btxgate: export refused ") + when + ": no room under the memory limit (table \"" +
              loggable(table) + "\")");
    set_request_outcome(RequestOutcome::overloaded);
    write_error_envelope(w, kOverloadMessage);
  };
  RequestMemory account(process_memory_budget(), settings().admission_wait, [] { return client_gone_now(); });
  switch (account.wait_for_admission(kExportEntryBytes)) {
    case MemoryGrant::granted:
      break;
    case MemoryGrant::no_room:
      answer_overload("before it started");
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
      answer_overload("before its first byte");
      return;
    }
    abandon_request("no room under the memory limit for the export to go on");
  }
}

}  // namespace btx
