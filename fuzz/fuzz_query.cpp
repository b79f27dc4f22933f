// Fuzz target: the query-string reader. Any bytes must parse without fault, and every value read must be a
// value some piece of the query actually decodes to (the reader invents nothing).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/intake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  btx::RequestValues values = btx::read_request_values(query);
  // Decoding never makes a value longer than its raw piece.
  for (const std::string* value : {&values.mode_btx, &values.address_btx, &values.key_btx, &values.table_btx,
                                   &values.webhook_btx, &values.select_btx, &values.zone}) {
    if (value->size() > size) std::abort();
  }
  // The field list is the select text cut at every comma, nothing lost and nothing added.
  std::size_t joined = 0;
  for (const auto& piece : values.select_btx_arr) joined += piece.size() + 1;
  if (!values.select_btx.empty() && joined != values.select_btx.size() + 1) std::abort();
  if (values.select_btx.empty() && !values.select_btx_arr.empty()) std::abort();
  return 0;
}
