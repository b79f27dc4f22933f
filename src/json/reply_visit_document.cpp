// The containers of a visited reply that simdjson reads as a document: each visit walks simdjson's iterator
// of the object or array, rewound when a visit asks again. Member names are read from their raw bytes and
// decoded here, so that simdjson never unescapes a text twice: its string buffer is sized for one pass over
// the reply, and an object searched twice (visit_member) would otherwise fill it twice.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/cell_sink.h"
#include "json/reply_visit_containers.h"
#include "json/walk.h"

namespace btx::json::detail {
namespace {

// The decoded name of a member (valid until `buffer` changes).
std::string_view member_name(od::field& field, std::string& buffer) {
  return decode_checked_string(field.key().raw(), buffer);
}

// Calls `step(index, field)` for each member of `object` from its start, until `step` returns false.
template <class Step>
void walk_members(od::object& object, Step&& step) {
  std::size_t index = 0;
  for (auto member : object) {
    od::field field;
    expect_read(std::move(member).get(field));
    if (!step(index++, field)) return;
  }
}

// Visits the member at `index` of `object` (which is rewound first).
void visit_member_at(ReplyValue::Visit& shared, od::object& object, std::size_t index, std::size_t depth,
                     const MemberVisit& visit) {
  bool ignored;
  expect_read(object.reset().get(ignored));
  std::string buffer;
  walk_members(object, [&](std::size_t i, od::field& field) {
    if (i < index) return true;
    const std::string_view name = member_name(field, buffer);
    visit_value(shared, field.value(), depth + 1, [&](ReplyValue& value) { visit(name, value); });
    return false;
  });
}

}  // namespace

Type type_of(od::json_type type) {
  switch (type) {
    case od::json_type::array:
      return Type::array;
    case od::json_type::object:
      return Type::object;
    case od::json_type::number:
      return Type::number;
    case od::json_type::string:
      return Type::text;
    case od::json_type::boolean:
      return Type::boolean;
    case od::json_type::null:
      break;
  }
  return Type::null;
}

void visit_value(ReplyValue::Visit& shared, od::value& value, std::size_t depth, const ValueVisit& visit) {
  od::json_type type{};
  expect_read(value.type().get(type));
  if (type == od::json_type::array || type == od::json_type::object) {
    ReplyValue reply_value(shared, &value, type_of(type), value.raw_json_token(), depth);
    visit(reply_value);
  } else {
    ReplyValue reply_value(shared, nullptr, type_of(type), token_of(value), depth);
    visit(reply_value);
  }
}

void for_each_document_member(ReplyValue::Visit& shared, od::object& object, std::size_t depth,
                              const MemberVisit& visit) {
  std::string buffer;
  walk_members(object, [&](std::size_t, od::field& field) {
    const std::string_view name = member_name(field, buffer);
    visit_value(shared, field.value(), depth + 1, [&](ReplyValue& value) { visit(name, value); });
    return true;
  });
}

void for_each_kept_document_member(ReplyValue::Visit& shared, od::object& object, std::size_t depth,
                                   const MemberVisit& visit) {
  // First the names: where each first stands and where its last member is.
  std::vector<std::string> names;
  std::unordered_map<std::string_view, std::size_t> kept_of;  // name -> index into `last`
  std::vector<std::size_t> last;                              // in the order of the names' first members
  std::string buffer;
  walk_members(object, [&](std::size_t, od::field& field) {
    names.emplace_back(member_name(field, buffer));
    return true;
  });
  kept_of.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto [entry, added] = kept_of.try_emplace(names[i], last.size());
    if (added) {
      last.push_back(i);
    } else {
      last[entry->second] = i;
    }
  }
  if (last.size() == names.size()) {  // no name repeated: the members as they come
    bool ignored;
    expect_read(object.reset().get(ignored));
    for_each_document_member(shared, object, depth, visit);
    return;
  }
  // A repeated name: each kept member is found from the object's start. Portals repeat names rarely, and
  // never in large objects.
  for (std::size_t index : last) visit_member_at(shared, object, index, depth, visit);
}

bool visit_document_member(ReplyValue::Visit& shared, od::object& object, std::size_t depth,
                           std::string_view name, const ValueVisit& visit) {
  std::size_t found = 0;
  bool any = false;
  std::string buffer;
  walk_members(object, [&](std::size_t index, od::field& field) {
    if (member_name(field, buffer) == name) {
      found = index;
      any = true;
    }
    return true;
  });
  if (!any) return false;
  visit_member_at(shared, object, found, depth, [&](std::string_view, ReplyValue& value) { visit(value); });
  return true;
}

void for_each_document_element(ReplyValue::Visit& shared, od::array& array, std::size_t depth,
                               const ValueVisit& visit) {
  for (auto element : array) {
    od::value value;
    expect_read(std::move(element).get(value));
    visit_value(shared, value, depth + 1, visit);
  }
}

std::size_t count_document_elements(od::array& array) {
  std::size_t count = 0;
  expect_read(array.count_elements().get(count));
  return count;
}

void append_document_cell(ReplyValue::Visit& shared, od::value& value, std::string_view token,
                          std::size_t depth, std::string& out) {
  expect_read(append_cell(value, depth, out, reader_state()));
  const char* end = nullptr;
  if (shared.document->current_location().get(end) != simdjson::SUCCESS) end = token.data() + 1;
  shared.encoded_up_to = end;
}

}  // namespace btx::json::detail
