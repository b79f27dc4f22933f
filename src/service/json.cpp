/*
 * Gives each JSON call a fixed result: lookup and decoding yield nothing, the writers leave `out`
 * untouched, and splitting an array empties `out` and returns false.
 */
#include "service/json.h"
namespace btx::json {
const Value* Value::find(std::string_view) const { return nullptr; }
std::optional<Value> decode(std::string_view) { return std::nullopt; }
void encode(const Value&, std::string&) {}
void append_number(double, std::string&) {}
bool encode_array_elements(std::string_view, EncodedElements& out) { out = {}; return false; }
}  // namespace btx::json
