// Decoding portal replies and re-encoding rows: the service's JSON reader and cell encoding.
//
// The reader is lenient where portals are sloppy and strict where JSON is: a text holding bytes that are not
// valid UTF-8, or a lone surrogate escape, still decodes (each becomes U+FFFD); anything else that is not one
// JSON value with only white space around it does not decode, and neither does a value nested deeper than
// 1024 levels. Every number decodes to a double.
//
// The writer produces the exact bytes of the cell encoding: no white space, numbers in shortest round-trip
// form, texts escaped by the table in json_escape.h, object members in ascending byte order of their names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace btx::json {

struct Value;
using Array = std::vector<Value>;
// Members in the reply's order; names are unique (a repeated name keeps its first position and takes the
// last value).
using Object = std::vector<std::pair<std::string, Value>>;

struct Value {
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> data{nullptr};

  // Copying and destroying walk the tree with a list of their own, not by recursion, so that a value nested
  // 1024 levels deep costs no more stack than a flat one.
  Value() noexcept {}
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Value> && std::is_constructible_v<decltype(data), T&&>)
      Value(T&& x)
      : data(std::forward<T>(x)) {}
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
  bool is_bool() const { return std::holds_alternative<bool>(data); }
  bool is_number() const { return std::holds_alternative<double>(data); }
  bool is_text() const { return std::holds_alternative<std::string>(data); }
  bool is_array() const { return std::holds_alternative<Array>(data); }
  bool is_object() const { return std::holds_alternative<Object>(data); }
  double number() const { return std::get<double>(data); }
  const std::string& text() const { return std::get<std::string>(data); }
  const Array& array() const { return std::get<Array>(data); }
  const Object& object() const { return std::get<Object>(data); }
  Array& array() { return std::get<Array>(data); }
  Object& object() { return std::get<Object>(data); }

  // The member named `name` byte for byte, or nullptr (also when this is not an object).
  const Value* find(std::string_view name) const;
};

// Deepest nesting a reply may have and still decode.
inline constexpr int max_depth = 1024;

// Decodes `text` as one JSON value; nullopt when it does not decode. The std::string form reads the text in
// place when its capacity leaves 64 spare bytes after it (the HTTP client's bodies do); otherwise the text is
// copied once into a buffer the thread keeps.
std::optional<Value> decode(std::string_view text);
std::optional<Value> decode(const std::string& text);
std::optional<Value> decode(const char* text);

// Appends the cell encoding of `value` to `out`. Never fails; never recurses deeper than the value's
// nesting, which `decode` bounds.
void encode(const Value& value, std::string& out);

// Appends a double in the cell encoding's number form (shortest round-trip digits; plain for
// 1e-6 <= |x| < 1e21 and for zero, exponent form otherwise: 1e-7, 1e+21; negative zero is -0).
void append_number(double x, std::string& out);

// The elements of a decoded array reply, each already in the cell encoding, in one buffer and separated by
// "," as in the array itself, so that any run of them can be sent as one piece.
struct EncodedElements {
  std::string bytes;              // element 0, ",", element 1, ",", ... element n-1
  std::vector<std::size_t> ends;  // element i is bytes[ends[i-1] + 1 (or 0) .. ends[i])
  std::size_t size() const { return ends.size(); }
  std::string_view operator[](std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : ends[i - 1] + 1;
    return std::string_view(bytes).substr(begin, ends[i] - begin);
  }
  // Elements i to the last, each preceded by its ",": what follows element i - 1 in the array (i >= 1).
  std::string_view separated_from(std::size_t i) const { return std::string_view(bytes).substr(ends[i - 1]); }
};

// The hot path of BI windows: decodes `reply` as a JSON array (JSON null counts as an empty array) and
// re-encodes each element into `out` (cleared first; its buffers are reused). Returns false, with `out`
// empty, when the reply does not decode as an array; nothing of such a reply is ever emitted.
bool encode_array_elements(std::string_view reply, EncodedElements& out);
bool encode_array_elements(const std::string& reply, EncodedElements& out);
bool encode_array_elements(const char* reply, EncodedElements& out);

}  // namespace btx::json
