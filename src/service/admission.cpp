#include "service/admission.h"

#include "base/abandon.h"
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

void run_admitted_export(BodyWriter& w, const std::function<void(BodyWriter&)>& run_export) {
  RequestMemory account(process_memory_budget(), settings().admission_wait, [] { return client_gone_now(); });
  switch (account.wait_for_admission(kExportEntryBytes)) {
    case MemoryGrant::granted:
      break;
    case MemoryGrant::no_room:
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
      write_error_envelope(w, kOverloadMessage);
      return;
    }
    abandon_request("no room under the memory limit for the export to go on");
  }
}

}  // namespace btx
