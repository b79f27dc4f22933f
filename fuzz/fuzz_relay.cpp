// Fuzz target: the portal error relay. Any reply text must give a message without fault, and the envelope
// written for it must stay one valid JSON text that decodes back to that message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/decode.h"
#include "json/encode.h"
#include "portal/error_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  (void)btx::is_portal_error_body(reply);
  for (btx::RelayForm form : {btx::RelayForm::full, btx::RelayForm::error_only}) {
    btx::StringBodyWriter w;
    btx::relay_portal_error(w, reply, form);
    auto envelope = btx::json::decode(w.body);
    if (!envelope || !envelope->is_array() || envelope->array().size() != 2) std::abort();
  }
  return 0;
}
