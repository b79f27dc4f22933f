// Copying and destroying a tree without recursion, and looking up a member.
#include "json/value.h"

namespace btx::json {
namespace {

bool has_elements(const Value& value) {
  if (const Array* array = std::get_if<Array>(&value.data)) return !array->empty();
  if (const Object* object = std::get_if<Object>(&value.data)) return !object->empty();
  return false;
}

// Moves the children of `value` that have children of their own to `pending`; what stays behind is
// destroyed without recursion.
void take_nested_children(Value& value, std::vector<Value>& pending) {
  // A child moved out leaves an empty container in its place, so destroying `value` afterwards
  // goes only one level down.
  if (Array* array = std::get_if<Array>(&value.data)) {
    for (Value& element : *array)
      if (has_elements(element)) pending.push_back(std::move(element));
  } else if (Object* object = std::get_if<Object>(&value.data)) {
    for (auto& member : *object)
      if (has_elements(member.second)) pending.push_back(std::move(member.second));
  }
}

}  // namespace

// For [[[1]]] the list receives [[1]], then [1]; each is emptied of nested children before it is
// destroyed, so the nested destructor calls find nothing more to queue.
Value::~Value() {
  std::vector<Value> pending;
  take_nested_children(*this, pending);
  while (!pending.empty()) {
    // Moved out before the pop, because the next call may grow `pending` and would invalidate a
    // reference into it.
    Value last = std::move(pending.back());
    pending.pop_back();
    take_nested_children(last, pending);
  }
}

Value::Value(const Value& other) {
  // Plain assignment is kept for values without children; with children it would call this
  // constructor again for each level.
  if (!has_elements(other)) {
    data = other.data;
    return;
  }
  std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    if (const Array* array = std::get_if<Array>(&from->data)) {
      // Created at full size and not resized later, so the pointers to its slots stay valid while
      // they wait in `pending`.
      Array& copy = to->data.emplace<Array>(array->size());
      for (std::size_t i = 0; i < array->size(); ++i) pending.push_back({&(*array)[i], &copy[i]});
    } else if (const Object* object = std::get_if<Object>(&from->data)) {
      Object& copy = to->data.emplace<Object>();
      copy.reserve(object->size());
      // All members are placed with null values before any pointer to them is taken in the next
      // loop.
      for (const auto& member : *object) copy.emplace_back(member.first, Value{});
      for (std::size_t i = 0; i < object->size(); ++i)
        pending.push_back({&(*object)[i].second, &copy[i].second});
    } else {
      to->data = from->data;
    }
  }
}

Value& Value::operator=(const Value& other) {
  // The copy is complete before the old tree goes, so a value can be assigned from its own
  // descendant, and a copy that throws leaves the target unchanged.
  if (this != &other) *this = Value(other);
  return *this;
}

const Value* Value::find(std::string_view name) const {
  const Object* members = std::get_if<Object>(&data);
  if (members == nullptr) return nullptr;
  for (const auto& [member_name, value] : *members)
    if (member_name == name) return &value;
  return nullptr;
}

}  // namespace btx::json
