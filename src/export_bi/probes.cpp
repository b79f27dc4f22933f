#include "export_bi/probes.h"

#include "base/abandon.h"
#include "base/text.h"
#include "json/decode.h"
#include "portal/error_body.h"
#include "portal/record_lists.h"
#include "portal/rest_client.h"

namespace btx {
namespace {

constexpr std::string_view date_probe_query = "?start=-1&SORT=ID&ORDER=DESC&FILTER[<ID]=";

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
  const json::Value* result = reply.find(kResultMember);
  if (result == nullptr || !result->is_array()) abandon_probe(probe, "result is not an array");
  return result->array();
}

const json::Array& record_list(const json::Value& reply, std::string_view list_method,
                               std::string_view probe) {
  const std::string_view holder = record_list_shape(list_method).records_member;
  if (holder.empty()) return result_array(reply, probe);
  const json::Value* result = reply.find(kResultMember);
  if (result == nullptr || !result->is_object()) abandon_probe(probe, "result is not an object");
  const json::Value* records = result->find(holder);
  if (records == nullptr || !records->is_array()) abandon_probe(probe, "record list is not an array");
  return records->array();
}

// The first member of `record` whose name, upper-cased, equals `upper_name`.
const json::Value* find_member_ignoring_case(const json::Object& record, std::string_view upper_name) {
  for (const auto& [name, value] : record) {
    if (equals_upper_cased(name, upper_name)) return &value;
  }
  return nullptr;
}

}  // namespace

std::string greatest_id_from_reply(std::string_view reply, std::string_view list_method,
                                   std::string_view id_field) {
  constexpr std::string_view probe = "identifier probe";
  json::Value decoded = decode_object(reply, probe);
  const std::string upper_id_field = unicode_upper(id_field);
  for (const json::Value& record : record_list(decoded, list_method, probe)) {
    if (!record.is_object()) abandon_probe(probe, "record is not an object");
    const json::Value* id = find_member_ignoring_case(record.object(), upper_id_field);
    if (id == nullptr) continue;
    if (id->is_text()) return id->text();
    if (id->is_number()) return integer_text_truncated(id->number());
    abandon_probe(probe, "identifier is neither a text nor a number");
  }
  return std::string(kProbeFoundNone);
}

std::string newest_date_from_reply(std::string_view reply, std::string_view date_member) {
  constexpr std::string_view probe = "date probe";
  json::Value decoded = decode_object(reply, probe);
  for (const json::Value& record : result_array(decoded, probe)) {
    if (!record.is_object()) abandon_probe(probe, "record is not an object");
    const json::Value* date = record.find(date_member);
    if (date == nullptr) continue;
    if (!date->is_text()) abandon_probe(probe, "call date is not a text");
    return date->text();
  }
  return std::string(kProbeFoundNone);
}

std::int64_t count_from_reply(std::string_view reply) {
  constexpr std::string_view probe = "count probe";
  json::Value decoded = decode_object(reply, probe);
  return static_cast<std::int64_t>(result_array(decoded, probe).size());
}

std::optional<std::string> probe_greatest_id(std::string_view webhook, std::string_view list_method,
                                             std::string_view id_field, std::string_view query,
                                             BodyWriter& w) {
  std::string reply = rest_call(webhook, list_method, query);
  if (is_portal_error_body(reply)) {
    relay_portal_error(w, reply, RelayForm::full);
    return std::nullopt;
  }
  return greatest_id_from_reply(reply, list_method, id_field);
}

std::string probe_newest_call_date(std::string_view webhook, std::string_view list_method,
                                   std::string_view date_member, std::string_view id_bound) {
  std::string query(date_probe_query);
  query.append(id_bound);
  // This probe does not look for a portal error body: an error reply has no `result` and abandons.
  return newest_date_from_reply(rest_call(webhook, list_method, query), date_member);
}

std::optional<std::int64_t> probe_record_count(std::string_view webhook, std::string_view list_method,
                                               std::string_view query, BodyWriter& w) {
  std::string reply = rest_call(webhook, list_method, query);
  if (is_portal_error_body(reply)) {
    relay_portal_error(w, reply, RelayForm::full);
    return std::nullopt;
  }
  return count_from_reply(reply);
}

}  // namespace btx
