// The decoded form of a reply: a tree of JSON values.
//
// Replies small enough to hold whole (and tests) are read into this tree; large list replies are read as
// they stand instead (reply_visit.h). A tree keeps the reply's member order, with one member per name.
#pragma once

#include <cstddef>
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

}  // namespace btx::json
