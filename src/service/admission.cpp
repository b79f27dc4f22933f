#include "service/admission.h"

#include <string>

#include "base/abandon.h"
#include "base/log.h"
#include "base/request_context.h"
#include "base/request_memory.h"
#include "base/settings.h"
#include "json/error_envelope.h"

namespace btx {
namespace {

// Passes the body through and remembers whether any of it was written, which decides how a refusal in the
// middle of an export is answered.
class WrittenWatch final : public BodyWriter {
 public:
  explicit WrittenWatch(BodyWriter& body) : body_(body) {}
  void write(std::string_view bytes) override {
    written_ = written_ || !bytes.empty();
    body_.write(bytes);
  }
  bool flush_and_check_client_gone() override { return body_.flush_and_check_client_gone(); }
  bool client_gone() override { return body_.client_gone(); }
  bool written() const { return written_; }

 private:
  BodyWriter& body_;
  bool written_ = false;
};

}  // namespace

void run_admitted_export(BodyWriter& w, std::string_view table,
                         const std::function<void(BodyWriter&)>& run_export) {
  const auto log_refusal = [table](const char* when) {
    log_event(std::string("btxgate: export refused ") + when + ": no room under the memory limit (table \"" +
              loggable(table) + "\")");
  };
  RequestMemory account(process_memory_budget(), settings().admission_wait, [] { return client_gone_now(); });
  switch (account.wait_for_admission(kExportEntryBytes)) {
    case MemoryGrant::granted:
      break;
    case MemoryGrant::no_room:
      log_refusal("before it started");
      write_error_envelope(w, kOverloadMessage);
      return;
    case MemoryGrant::client_gone:
      return;
  }
  WrittenWatch body(w);
  try {
    run_export(body);
  } catch (const MemoryRefused& refused) {
    if (refused.client_gone) return;
    if (!body.written()) {
      log_refusal("before its first byte");
      write_error_envelope(w, kOverloadMessage);
      return;
    }
    abandon_request("no room under the memory limit for the export to go on");
  }
}

}  // namespace btx
