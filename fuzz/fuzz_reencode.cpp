// Fuzz target: decoding a connector reply and re-encoding its elements. Whatever the bytes, the fast
// element encoder and the general decoder must agree (both accept or both refuse, and every element
// encodes to the same bytes), and the encoding must be stable: encoding what it decodes to gives it back.
// The in-place visit of a reply, whole or in pieces, must accept what the decoder accepts and encode it to
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/array_elements.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/reply_visit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  btx::json::EncodedElements elements;
  bool fast = btx::json::encode_array_elements(reply, elements);
  auto decoded = btx::json::decode(reply);
  bool general = decoded && (decoded->is_array() || decoded->is_null());
  if (fast != general) std::abort();
  std::string visited;
  const bool visit =
      btx::json::visit_reply(reply, [&](btx::json::ReplyValue& root) { root.append_cell(visited); });
  if (visit != decoded.has_value()) std::abort();
  // Read in pieces of a few bytes, as the visit reads large replies.
  std::string in_pieces;
  const bool pieces = btx::json::detail::visit_reply_in_pieces(
      reply, 7, [&](btx::json::ReplyValue& root) { root.append_cell(in_pieces); });
  if (pieces != visit || in_pieces != visited) std::abort();
  if (!decoded) return 0;

  std::string once;
  btx::json::encode(*decoded, once);
  auto again = btx::json::decode(once);
  if (!again) std::abort();
  std::string twice;
  btx::json::encode(*again, twice);
  if (once != twice) std::abort();
  if (visited != once) std::abort();

  if (fast && decoded->is_array()) {
    const auto& array = decoded->array();
    if (array.size() != elements.size()) std::abort();
    for (std::size_t i = 0; i < array.size(); ++i) {
      std::string element;
      btx::json::encode(array[i], element);
      if (element != elements[i]) std::abort();
    }
  }
  return 0;
}
