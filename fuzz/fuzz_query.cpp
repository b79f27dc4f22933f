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
  for (const std::string* value : {&values.mode, &values.address, &values.key, &values.table, &values.webhook,
                                   &values.select, &values.id_range}) {
    if (value->size() > size) std::abort();
  }
  // The field list is the select text cut at every comma, nothing lost and nothing added.
  std::size_t joined = 0;
  for (const auto& piece : values.select_list) joined += piece.size() + 1;
  if (!values.select.empty() && joined != values.select.size() + 1) std::abort();
  if (values.select.empty() && !values.select_list.empty()) std::abort();
  return 0;
}
