#include "export_bi/probes.h"

#include "portal/methods.h"
#include "portal/rest_client.h"
#include "service/json.h"
#include "service/text.h"

namespace btx {
namespace {

constexpr std::string_view date_probe_query = "?start=-1&SORT=ID&ORDER=DESC&FILTER[<ID]=";

// List methods whose records stand in a member of the object `result` rather than in `result` itself.
struct NestedRecordList {
  std::string_view method;
  std::string_view member;
};
constexpr NestedRecordList nested_record_lists[] = {
    {methods::crm_item_list, "items"},
    {methods::crm_stagehistory_list, "items"},
    {methods::tasks_task_list, "tasks"},
};

// Abandon reasons name the probe and the shape met, never a query value.
[[noreturn]] void abandon_probe(std::string_view probe, std::string_view what) {
  std::string reason(probe);
  reason.append(": ");
  reason.append(what);
  abandon_request(std::move(reason));
}

json::Value decode_object(std::string_view reply, std::string_view probe) {
  std::optional<json::Value> decoded = json::decode(reply);
  if (!decoded || !decoded->is_object()) abandon_probe(probe, "reply is not a JSON object");
  return std::move(*decoded);
}

const json::Array& result_array(const json::Value& reply, std::string_view probe) {
  const json::Value* result = reply.find("result");
  if (result == nullptr || !result->is_array()) abandon_probe(probe, "result is not an array");
  return result->array();
}

const json::Array& record_list(const json::Value& reply, std::string_view method_b, std::string_view probe) {
  for (const NestedRecordList& nested : nested_record_lists) {
    if (method_b != nested.method) continue;
    const json::Value* result = reply.find("result");
    if (result == nullptr || !result->is_object()) abandon_probe(probe, "result is not an object");
    const json::Value* records = result->find(nested.member);
    if (records == nullptr || !records->is_array()) abandon_probe(probe, "record list is not an array");
    return records->array();
  }
  return result_array(reply, probe);
}

// The first member of `record` whose name, upper-cased, equals `alias_upper`.
const json::Value* find_member_ignoring_case(const json::Object& record, std::string_view alias_upper) {
  for (const auto& [name, value] : record) {
    if (unicode_upper(name) == alias_upper) return &value;
  }
  return nullptr;
}

}  // namespace

std::string max_id_from_reply(std::string_view reply, std::string_view method_b, std::string_view id_alias) {
  constexpr std::string_view probe = "identifier probe";
  json::Value decoded = decode_object(reply, probe);
  const std::string alias_upper = unicode_upper(id_alias);
  for (const json::Value& record : record_list(decoded, method_b, probe)) {
    if (!record.is_object()) abandon_probe(probe, "record is not an object");
    const json::Value* id = find_member_ignoring_case(record.object(), alias_upper);
    if (id == nullptr) continue;
    if (id->is_text()) return id->text();
    if (id->is_number()) return integer_text_truncated(id->number());
    abandon_probe(probe, "identifier is neither a text nor a number");
  }
  return std::string(probe_none);
}

std::string max_date_from_reply(std::string_view reply, std::string_view id_alias) {
  constexpr std::string_view probe = "date probe";
  json::Value decoded = decode_object(reply, probe);
  for (const json::Value& record : result_array(decoded, probe)) {
    if (!record.is_object()) abandon_probe(probe, "record is not an object");
    const json::Value* date = record.find(id_alias);
    if (date == nullptr) continue;
    if (!date->is_text()) abandon_probe(probe, "call date is not a text");
    return date->text();
  }
  return std::string(probe_none);
}

std::int64_t count_from_reply(std::string_view reply) {
  constexpr std::string_view probe = "count probe";
  json::Value decoded = decode_object(reply, probe);
  return static_cast<std::int64_t>(result_array(decoded, probe).size());
}

std::string btx_get_max_id(std::string_view webhook_b, std::string_view method_b, std::string_view id_alias,
                           std::string_view filter_b, Response& w) {
  std::string reply = get_result_REST(webhook_b, method_b, filter_b);
  if (is_portal_error_body(reply)) {
    relay_portal_error(w, reply, RelayForm::full);
    return std::string(max_id_error);
  }
  return max_id_from_reply(reply, method_b, id_alias);
}

std::string btx_get_max_date_telephony(std::string_view webhook_b, std::string_view method_b,
                                       std::string_view id_alias, std::string_view max_ID_tmp) {
  std::string query(date_probe_query);
  query.append(max_ID_tmp);
  // This probe does not look for a portal error body: an error reply has no `result` and abandons.
  return max_date_from_reply(get_result_REST(webhook_b, method_b, query), id_alias);
}

std::int64_t btx_get_count_rez(std::string_view webhook_b, std::string_view method_b,
                               std::string_view filter_b, Response& w) {
  std::string reply = get_result_REST(webhook_b, method_b, filter_b);
  if (is_portal_error_body(reply)) {
    relay_portal_error(w, reply, RelayForm::full);
    return count_error;
  }
  return count_from_reply(reply);
}

}  // namespace btx
