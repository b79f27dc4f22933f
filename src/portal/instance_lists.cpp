/*
 * Turns a list method's JSON reply into the numbered, titled instances of a table family. Both
 * public readers descend to the record array through nested visitor callbacks, each checking the
 * type of its level, and pass the array to one shared helper that appends to the reader's own
 * vector. A flag set on reaching the array tells a reply of another shape (nullopt) from a portal
 * that has no instances (an empty vector).
 */
#include "portal/instance_lists.h"

#include "json/reply_visit.h"
#include "portal/vocabulary.h"

namespace btx {
namespace {

constexpr std::string_view kTypesMember = "types";
constexpr std::string_view kEntityTypeIdMember = "entityTypeId";
constexpr std::string_view kTypeTitleMember = "title";
constexpr std::string_view kListIdMember = "ID";
constexpr std::string_view kListNameMember = "NAME";

// A text as it stands, a number in its cell encoding (a whole number's digits); empty for any other type.
std::string number_or_text(json::ReplyValue& value) {
  std::string out;
  if (value.type() == json::Type::text) {
    out = value.text();
  } else if (value.type() == json::Type::number) {
    value.append_cell(out);
  }
  return out;
}

// The instances of an array of objects, each numbered by `number_member` and titled by `title_member`.
void read_instances(json::ReplyValue& records, std::string_view number_member, std::string_view title_member,
                    std::vector<FamilyInstance>& instances) {
  records.for_each_element([&](json::ReplyValue& record) {
    // An element that is not an object is passed over; the elements after it are still read.
    if (!record.is_object()) return;
    FamilyInstance instance;
    record.for_each_kept_member([&](std::string_view name, json::ReplyValue& value) {
      if (name == number_member) instance.number = number_or_text(value);
      if (name == title_member && value.type() == json::Type::text) instance.title = value.text();
    });
    // The number is what identifies an instance, so a record without a usable one is dropped. A
    // missing or non-text title does not drop it: the title stays empty.
    if (!instance.number.empty()) instances.push_back(std::move(instance));
  });
}

}  // namespace

std::optional<std::vector<FamilyInstance>> read_smart_process_types(std::string_view reply) {
  std::vector<FamilyInstance> instances;
  bool shaped = false;
  json::visit_reply(reply, [&](json::ReplyValue& root) {
    if (!root.is_object()) return;
    root.visit_member(reply_member::kResult, [&](json::ReplyValue& result) {
      if (!result.is_object()) return;
      result.visit_member(kTypesMember, [&](json::ReplyValue& types) {
        if (!types.is_array()) return;
        // Set before the elements are read: `{"result":{"types":[]}}` gives an empty vector,
        // `{"result":[]}` gives nullopt.
        shaped = true;
        read_instances(types, kEntityTypeIdMember, kTypeTitleMember, instances);
      });
    });
  });
  if (!shaped) return std::nullopt;
  return instances;
}

std::optional<std::vector<FamilyInstance>> read_lists(std::string_view reply) {
  std::vector<FamilyInstance> instances;
  bool shaped = false;
  json::visit_reply(reply, [&](json::ReplyValue& root) {
    if (!root.is_object()) return;
    root.visit_member(reply_member::kResult, [&](json::ReplyValue& result) {
      if (!result.is_array()) return;
      shaped = true;
      read_instances(result, kListIdMember, kListNameMember, instances);
    });
  });
  if (!shaped) return std::nullopt;
  return instances;
}

}  // namespace btx
