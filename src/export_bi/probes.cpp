/*
 * Asks the portal's REST API for one fact per call and reduces the reply to an identifier, a date
 * or a count. Each probe makes its call, leaves early when the call failed, and hands the body to
 * a parser that needs no network or writer. The parsers walk the JSON through nested visitors that
 * fill a local variable, and a shape they cannot read ends the request through abandon_probe.
 * Callers must keep two results apart: nullopt means stop, while "0" from the identifier and date
 * probes is an ordinary answer.
 */
#include "export_bi/probes.h"

#include <utility>

#include "base/abandon.h"
#include "base/text.h"
#include "json/reply_visit.h"
#include "portal/error_body.h"
#include "portal/list_methods.h"
#include "portal/list_query.h"
#include "portal/pacing.h"
#include "portal/vocabulary.h"

namespace btx {
namespace {

// Abandon reasons name the probe and the shape met, never a query value.
[[noreturn]] void abandon_probe(std::string_view probe, std::string_view what) {
  std::string reason(probe);
  reason.append(": ");
  reason.append(what);
  abandon_request(std::move(reason));
}

// Visits the reply's root, which must be a JSON object.
void visit_object_reply(std::string_view reply, std::string_view probe, const json::ValueVisit& visit) {
  const bool decoded = json::visit_reply(reply, [&](json::ReplyValue& root) {
    if (!root.is_object()) abandon_probe(probe, "reply is not a JSON object");
    visit(root);
  });
  // Text that does not decode gets the same reason as a root of another type. Since abandon_probe
  // never returns, whatever `visit` had gathered by then cannot reach a caller as an answer.
  if (!decoded) abandon_probe(probe, "reply is not a JSON object");
}

// Visits the reply's `result`, which must be an array.
void visit_result_array(json::ReplyValue& reply, std::string_view probe, const json::ValueVisit& visit) {
  const bool found = reply.visit_member(reply_member::kResult, [&](json::ReplyValue& result) {
    if (!result.is_array()) abandon_probe(probe, "result is not an array");
    visit(result);
  });
  // A missing `result` is treated like one of the wrong type, so callers never mistake it for an
  // empty list.
  if (!found) abandon_probe(probe, "result is not an array");
}

// Visits each record of a list reply of `list_method`.
void for_each_probed_record(json::ReplyValue& reply, std::string_view list_method, std::string_view probe,
                            const json::ValueVisit& visit) {
  for_each_record(reply, list_method_facts(list_method), visit, [&](RecordListFault fault) {
    // The cases need no break because abandon_probe does not return. A new fault without a case
    // here would pass silently back to for_each_record.
    switch (fault) {
      case RecordListFault::result_not_array:
        abandon_probe(probe, "result is not an array");
      case RecordListFault::result_not_object:
        abandon_probe(probe, "result is not an object");
      case RecordListFault::records_not_an_array:
        abandon_probe(probe, "record list is not an array");
    }
  });
}

// What a record's member gave, of the name a probe looks for: its last member's value counts.
struct Found {
  // Tells a member that is present with a null value from one that is absent, which `type` alone
  // cannot do as it starts out as null.
  bool any = false;
  json::Type type = json::Type::null;
  std::string text;
  double number = 0;

  // A repeated member overwrites `type` but may leave the other field stale: after "5" and then 7,
  // `text` still holds "5" while `type` is number. Readers must therefore check `type` before
  // choosing a field.
  void take(json::ReplyValue& value) {
    any = true;
    type = value.type();
    if (type == json::Type::text) text = value.text();
    if (type == json::Type::number) number = value.number();
  }
};

}  // namespace

// No identifiers are compared here. The first one found is the greatest only because the query
// sorts descending; probe_created_ids sends an ascending query through the same code to get the
// lowest.
std::string greatest_id_from_reply(std::string_view reply, std::string_view list_method,
                                   std::string_view id_field) {
  constexpr std::string_view kProbe = "identifier probe";
  const std::string upper_id_field = unicode_upper(id_field);
  std::optional<std::string> answer;
  visit_object_reply(reply, kProbe, [&](json::ReplyValue& root) {
    for_each_probed_record(root, list_method, kProbe, [&](json::ReplyValue& record) {
      // This leaves only the current record's visit; later records still arrive here but are no
      // longer checked for shape.
      if (answer) return;  // the first record that has the identifier answers
      if (!record.is_object()) abandon_probe(kProbe, "record is not an object");
      // The first name whose upper case matches, with the value of its last member.
      std::string matched_name;
      Found id;
      record.for_each_member([&](std::string_view name, json::ReplyValue& value) {
        // Once a name has matched, only that exact spelling counts. With `id_field` "ID", the
        // members "id":1, "ID":2, "id":3 give 3: "id" matches first, "ID" is then passed over, and
        // the last "id" wins.
        if (id.any ? name == matched_name : equals_upper_cased(name, upper_id_field)) {
          matched_name = name;
          id.take(value);
        }
      });
      // A record without the identifier is skipped, whereas one that has it as null goes on to the
      // type checks and abandons.
      if (!id.any) return;
      if (id.type == json::Type::text) {
        answer = std::move(id.text);
      } else if (id.type == json::Type::number) {
        answer = integer_text_truncated(id.number);
      } else {
        abandon_probe(kProbe, "identifier is neither a text nor a number");
      }
    });
  });
  return answer ? *answer : std::string(kProbeFoundNone);
}

std::string newest_date_from_reply(std::string_view reply, std::string_view date_member) {
  constexpr std::string_view kProbe = "date probe";
  std::optional<std::string> answer;
  visit_object_reply(reply, kProbe, [&](json::ReplyValue& root) {
    visit_result_array(root, kProbe, [&](json::ReplyValue& records) {
      records.for_each_element([&](json::ReplyValue& record) {
        if (answer) return;  // the first record that has the date answers
        if (!record.is_object()) abandon_probe(kProbe, "record is not an object");
        Found date;
        record.for_each_member([&](std::string_view name, json::ReplyValue& value) {
          // The name must match exactly here, without the upper-casing of the identifier probe; a
          // repeated member again gives its last value.
          if (name == date_member) date.take(value);
        });
        if (!date.any) return;
        if (date.type != json::Type::text) abandon_probe(kProbe, "call date is not a text");
        answer = std::move(date.text);
      });
    });
  });
  return answer ? *answer : std::string(kProbeFoundNone);
}

std::int64_t count_from_reply(std::string_view reply) {
  constexpr std::string_view kProbe = "count probe";
  std::int64_t count = 0;
  visit_object_reply(reply, kProbe, [&](json::ReplyValue& root) {
    visit_result_array(root, kProbe, [&](json::ReplyValue& result) {
      // The elements themselves are not looked at, so their types do not matter, and an empty
      // array counts as 0.
      count = static_cast<std::int64_t>(result.count_elements());
    });
  });
  return count;
}

std::optional<std::string> probe_greatest_id(std::string_view webhook, std::string_view list_method,
                                             std::string_view id_field, std::string_view query,
                                             BodyWriter& w) {
  const std::optional<std::string> reply = call_rest_answering_failure(webhook, list_method, query, w);
  if (!reply) return std::nullopt;
  // Checked before parsing, since the parser would abandon the request over an error body instead
  // of relaying the portal's error to the client.
  if (is_portal_error_body(*reply)) {
    relay_portal_error(w, *reply, RelayForm::full);
    return std::nullopt;
  }
  return greatest_id_from_reply(*reply, list_method, id_field);
}

std::optional<std::string> probe_newest_call_date(std::string_view webhook, std::string_view list_method,
                                                  std::string_view date_member, std::string_view id_bound,
                                                  BodyWriter& w) {
  // The parser takes the first dated record, so this query has to put the newest call first.
  const std::string query = newest_calls_query(id_bound);
  const std::optional<std::string> reply = call_rest_answering_failure(webhook, list_method, query, w);
  if (!reply) return std::nullopt;
  // This probe does not look for a portal error body: an error reply has no `result` and abandons.
  return newest_date_from_reply(*reply, date_member);
}

std::optional<std::int64_t> probe_record_count(std::string_view webhook, std::string_view list_method,
                                               std::string_view query, BodyWriter& w) {
  const std::optional<std::string> reply = call_rest_answering_failure(webhook, list_method, query, w);
  if (!reply) return std::nullopt;
  // Relayed before counting for the same reason as in probe_greatest_id: count_from_reply abandons
  // on a reply without a `result` array.
  if (is_portal_error_body(*reply)) {
    relay_portal_error(w, *reply, RelayForm::full);
    return std::nullopt;
  }
  return count_from_reply(*reply);
}

}  // namespace btx
