/*
 * Holds what is known of each REST list method and finds the records in a reply by those facts. A
 * caller looks a method up by name and passes the row on to one of two readers: one visits the
 * records of a parsed reply, the other cuts the record array's bytes out of the text of `result`.
 * The visiting reader reports a wrong shape through the caller's callback, the cutting one returns
 * nullopt when the nesting object cannot be read.
 */
#include "portal/list_methods.h"

#include <array>

#include "json/spans.h"
#include "portal/vocabulary.h"

namespace btx {
namespace {

// Each row is one method's facts in the order of ListMethod's members. "DATE_CREATE" on the crm lists the
// BI tables probe is the field their creation ranges have always been asked by.
// clang-format off
constexpr std::array<ListMethod, 17> kListMethods = {{
// method                   records      values fields in  id    bound  created          modified
  {"crm.item.list",          "items",      false, "fields",  "id", true,  "createdTime",   "updatedTime"},
  {"crm.category.list",      "categories", false, "fields",  "ID", false, "",              ""},
  {"crm.stagehistory.list",  "items",      false, "",        "ID", true,  "DATE_CREATE",   ""},
  {"tasks.task.list",        "tasks",      false, "fields",  "ID", true,  "CREATED_DATE",  "CHANGED_DATE"},
  {"catalog.catalog.list",   "catalogs",   false, "catalog", "ID", true,  "",              ""},
  {"lists.field.get",        "",           true,  "",        "ID", true,  "",              ""},
  {"lists.element.get",      "",           false, "",        "ID", true,  "DATE_CREATE",   ""},
  {"user.get",               "",           false, "",        "ID", true,  "DATE_REGISTER", "TIMESTAMP_X"},
  {"crm.quote.list",         "",           false, "",        "ID", true,  "DATE_CREATE",   "DATE_MODIFY"},
  {"crm.product.list",       "",           false, "",        "ID", true,  "DATE_CREATE",   "TIMESTAMP_X"},
  {"crm.invoice.list",       "",           false, "",        "ID", true,  "DATE_INSERT",   "DATE_UPDATE"},
  {"crm.deal.list",          "",           false, "",        "ID", true,  "DATE_CREATE",   ""},
  {"crm.lead.list",          "",           false, "",        "ID", true,  "DATE_CREATE",   ""},
  {"crm.company.list",       "",           false, "",        "ID", true,  "DATE_CREATE",   ""},
  {"crm.contact.list",       "",           false, "",        "ID", true,  "DATE_CREATE",   ""},
  {"crm.activity.list",      "",           false, "",        "ID", true,  "DATE_CREATE",   ""},
  {"",                       "",           false, "",        "ID", true,  "",              ""},
}};
// clang-format on
// The last row holds the defaults, for every method the table does not name.
static_assert(kListMethods.back().name.empty());

}  // namespace

// Searches the rows in order and compares whole names, case included. The reference points into
// the constant table, so it stays valid for the life of the program.
const ListMethod& list_method_facts(std::string_view name) {
  for (const ListMethod& method : kListMethods) {
    if (method.name == name) return method;
  }
  return kListMethods.back();
}

void for_each_record(json::ReplyValue& reply, const ListMethod& method, const json::ValueVisit& visit,
                     const std::function<void(RecordListFault)>& fault) {
  // The fault names what `result` had to be: an array for crm.deal.list, an object for
  // tasks.task.list (records nested) and for lists.field.get (records as values). It serves both a
  // missing `result` and one of the wrong type.
  const RecordListFault missing = method.records_member.empty() && !method.records_are_object_values
                                      ? RecordListFault::result_not_array
                                      : RecordListFault::result_not_object;
  const bool has_result =
      reply.is_object() && reply.visit_member(reply_member::kResult, [&](json::ReplyValue& result) {
        // Tested before the empty `records_member`, because lists.field.get has that empty too and
        // would otherwise be taken for a method whose `result` is the array.
        if (method.records_are_object_values) {
          if (!result.is_object()) return fault(missing);
          result.for_each_kept_member([&](std::string_view, json::ReplyValue& record) { visit(record); });
        } else if (method.records_member.empty()) {
          if (!result.is_array()) return fault(missing);
          result.for_each_element(visit);
        } else {
          if (!result.is_object()) return fault(missing);
          const bool listed = result.visit_member(method.records_member, [&](json::ReplyValue& records) {
            if (!records.is_array()) return fault(RecordListFault::records_not_an_array);
            records.for_each_element(visit);
          });
          // Reached without the member only; a member of the wrong type was already reported
          // inside the visitor, so one reply gives one fault.
          if (!listed) fault(RecordListFault::records_not_an_array);
        }
      });
  // Covers a root that is not an object as well as a missing `result`.
  if (!has_result) fault(missing);
}

std::optional<std::string_view> record_array_text(std::string_view result_text, const ListMethod& method) {
  // Nothing is parsed here, so the text may be something other than an array. For lists.field.get
  // it is the whole object.
  if (method.records_member.empty()) return result_text;
  const auto members = json::member_spans(result_text);
  if (!members) return std::nullopt;
  return json::member_span(*members, method.records_member);
}

}  // namespace btx
