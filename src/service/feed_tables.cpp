#include "service/feed_tables.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "base/request_context.h"
#include "export_rest/column_list.h"
#include "json/decode.h"
#include "odata/entity_model.h"
#include "portal/batch_call.h"
#include "portal/error_body.h"
#include "portal/list_methods.h"
#include "portal/methods.h"
#include "portal/vocabulary.h"
#include "service/admission.h"
#include "service/catalogue.h"
#include "service/dispatch.h"
#include "service/table_list.h"
#include "table/description_table.h"
#include "table/table_writer.h"

namespace btx {
namespace {

constexpr std::string_view kErrorHeader = "error_query";

// Whether the relayed message begins with the error code `code` (alone, or followed by its description).
bool names_code(std::string_view message, std::string_view code) {
  return message.starts_with(code) && (message.size() == code.size() || message[code.size()] == ' ');
}

// What an export run for the feed set in the request's counters: the feed judges it, and the request's own
// outcome is the feed's answer, so it is taken out and cleared.
struct InnerOutcome {
  RequestOutcome outcome = RequestOutcome::none;
  bool left_out_for_now = false;
};

InnerOutcome take_inner_outcome() {
  RequestStats& stats = current_request_stats();
  const InnerOutcome taken{stats.outcome, stats.left_out_for_now};
  stats.outcome = RequestOutcome::none;
  stats.outcome_detail.clear();
  stats.left_out_for_now = false;
  return taken;
}

// A body kept in memory that sees the client of the request it works for.
class CollectedBody final : public BodyWriter {
 public:
  explicit CollectedBody(BodyWriter& client) : client_(client) {}
  void write(std::string_view bytes) override { body.append(bytes); }
  bool flush_and_check_client_gone() override { return client_.client_gone(); }
  bool client_gone() override { return client_.client_gone(); }
  bool anything_written() const override { return !body.empty(); }
  bool take_back_unsent() override {
    body.clear();
    return true;
  }
  std::string body;

 private:
  BodyWriter& client_;
};

std::string text_of(const json::Value& cell) { return cell.is_text() ? cell.text() : std::string(); }

std::optional<ColumnType> column_type_named(std::string_view name) {
  for (const ColumnType type : {ColumnType::integer, ColumnType::number, ColumnType::boolean,
                                ColumnType::date, ColumnType::datetime, ColumnType::text, ColumnType::json}) {
    if (column_type_name(type) == name) return type;
  }
  return std::nullopt;
}

// The description answer's rows (column, title, type, multiple, ...) read back into descriptions.
std::vector<ColumnDescription> descriptions_of(const std::vector<json::Value>& rows) {
  std::vector<ColumnDescription> columns;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const json::Array& cells = rows[i].array();
    if (cells.size() < 4) continue;
    ColumnDescription column;
    column.code = text_of(cells[0]);
    column.title = text_of(cells[1]);
    column.type = column_type_named(text_of(cells[2])).value_or(ColumnType::text);
    column.multiple = cells[3].is_bool() && std::get<bool>(cells[3].data);
    columns.push_back(std::move(column));
  }
  return columns;
}

// What the portal's batch answered for one table's fields call.
struct BatchedDescription {
  bool described = false;
  std::vector<ColumnDescription> columns;  // when described
  FeedExport failure;                      // else: the portal's error for the call
};

// A REST table whose description is one fields call (not a fixed list), and that call.
struct FieldsCall {
  std::string table;
  std::string fields_method;  // with its query: the batch command
  std::string list_method;
};

std::optional<FieldsCall> fields_call_of(const RequestValues& base, std::string_view table) {
  const NormalisedTable normalised = normalise_table_name(table);
  const RestCatalogueRow* row = find_rest_row(normalised.lookup_name);
  if (row == nullptr) return std::nullopt;
  RequestValues values = base;
  values.table = std::string(table);
  const RestExportSettings settings = rest_settings(*row, values, normalised);
  if (settings.fields_method == methods::kListsFields ||
      settings.fields_method == methods::kListsFieldFields) {
    return std::nullopt;
  }
  return FieldsCall{values.table, settings.fields_method, settings.method};
}

// What one command of a batch reply says about its table; nullopt when the table is to be described alone
// (no answer for it, or a refusal for a limit, which the call made alone waits out).
std::optional<BatchedDescription> batched_description(const FieldsCall& call, const CommandOutcome& outcome,
                                                      BodyWriter& client) {
  BatchedDescription answer;
  if (outcome.kind == CommandOutcome::Kind::error) {
    if (portal_refusal(outcome.error_body) != PortalRefusal::none) return std::nullopt;
    answer.failure.outcome = RequestOutcome::portal_error;
    answer.failure.message = relay_text(outcome.error_body, RelayForm::full);
    answer.failure.failure = feed_failure(answer.failure.message, answer.failure.outcome);
    return answer;
  }
  if (outcome.kind != CommandOutcome::Kind::result) return std::nullopt;
  // The command's result, as the fields call made alone would have answered it.
  std::string reply = "{\"";
  reply += reply_member::kResult;
  reply += "\":";
  reply += outcome.result;
  reply += '}';
  CollectedBody unused(client);
  ColumnListResult built = columns_from_fields_reply(reply, call.fields_method, call.list_method, {}, unused);
  if (built.outcome != ColumnListResult::Outcome::built) return std::nullopt;
  answer.described = true;
  answer.columns = std::move(built.descriptions);
  return answer;
}

// One batch of fields calls, made as an export is (admitted under the memory limit, paced by the bucket)
// and read while its reply is charged: the tables it answers for. None when it was refused room, failed or
// did not read as a batch reply.
void read_batch_of_fields_calls(const RequestValues& base, const std::vector<FieldsCall>& calls,
                                BodyWriter& client, std::map<std::string, BatchedDescription>& described) {
  std::vector<std::string> commands;
  for (const FieldsCall& call : calls) commands.push_back(call.fields_method);
  CollectedBody refusal(client);
  run_admitted_export(refusal, kBatchMethod, base.address, [&] {
    const std::string reply = call_batch_paced(base.webhook, batch_form_body(commands), {});
    const std::optional<std::vector<CommandOutcome>> outcomes =
        reply.empty() ? std::nullopt : read_batch_reply(reply, calls.size());
    if (!outcomes) return;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (std::optional<BatchedDescription> one = batched_description(calls[i], (*outcomes)[i], client)) {
        described.emplace(calls[i].table, std::move(*one));
      }
    }
  });
  take_inner_outcome();
}

// The descriptions of those of `tables` that are REST tables described by a fields call, read through the
// portal's `batch` method, up to kBatchMostCommands calls in one: one portal call instead of one a table.
// A table the batches leave out (the batch call failed or did not read, or its command got no answer) is
// not in the map, and is described alone.
std::map<std::string, BatchedDescription> read_batched_descriptions(const RequestValues& base,
                                                                    const std::vector<std::string>& tables,
                                                                    BodyWriter& client) {
  std::vector<FieldsCall> calls;
  for (const std::string& table : tables) {
    if (std::optional<FieldsCall> call = fields_call_of(base, table)) calls.push_back(std::move(*call));
  }
  std::map<std::string, BatchedDescription> described;
  for (std::size_t first = 0; first < calls.size(); first += kBatchMostCommands) {
    if (client.client_gone()) break;
    const std::vector<FieldsCall> batch(
        calls.begin() + static_cast<std::ptrdiff_t>(first),
        calls.begin() + static_cast<std::ptrdiff_t>(std::min(calls.size(), first + kBatchMostCommands)));
    read_batch_of_fields_calls(base, batch, client, described);
  }
  return described;
}

}  // namespace

odata::Failure feed_failure(std::string_view message, RequestOutcome outcome) {
  if (outcome == RequestOutcome::overloaded || message == kOverloadMessage) return odata::Failure::overloaded;
  if (message.starts_with(kNoRowMessage)) return odata::Failure::not_found;
  // Credentials the portal does not accept: the tool should ask for others rather than report a failing
  // portal.
  for (const std::string_view code : portal_error_code::kCredentialRefusals) {
    if (names_code(message, code)) return odata::Failure::unauthorized;
  }
  return odata::Failure::portal;
}

bool refused_for_good(const FeedExport& failed) {
  if (failed.outcome != RequestOutcome::portal_error) return false;
  for (const std::string_view code : portal_error_code::kLastingRefusals) {
    if (names_code(failed.message, code)) return true;
  }
  return false;
}

FeedExport run_feed_export(const RequestValues& values, BodyWriter& client) {
  CollectedBody collected(client);
  JsonTableWriter w(collected);
  current_request_stats().outcome = RequestOutcome::none;
  dispatch_table(w, values);
  w.finish();
  const InnerOutcome inner = take_inner_outcome();
  FeedExport answer;
  answer.outcome = inner.outcome;
  answer.left_out_for_now = inner.left_out_for_now;
  std::optional<json::Value> rows = json::decode(collected.body);
  if (!rows || !rows->is_array()) {
    answer.message = client.client_gone() ? "the client left" : "the portal's answer ended early";
    return answer;
  }
  for (json::Value& row : rows->array()) {
    if (!row.is_array()) return answer;
    answer.rows.push_back(std::move(row));
  }
  const bool envelope = answer.rows.size() == 2 && answer.rows[0].array().size() == 1 &&
                        text_of(answer.rows[0].array()[0]) == kErrorHeader &&
                        answer.rows[1].array().size() == 1;
  if (envelope) {
    answer.message = text_of(answer.rows[1].array()[0]);
    answer.failure = feed_failure(answer.message, answer.outcome);
    answer.rows.clear();
    return answer;
  }
  answer.ok = true;
  return answer;
}

std::string identifier_code(std::string_view table) {
  const NormalisedTable normalised = normalise_table_name(table);
  if (const RestCatalogueRow* row = find_rest_row(normalised.lookup_name)) {
    return std::string(list_method_facts(row->list_method).id_field);
  }
  if (const BiCatalogueRow* row = find_bi_row(normalised.lookup_name)) return std::string(row->id_field);
  return {};
}

bool feed_has_table(std::string_view table) {
  if (table == kTableListName) return true;
  const NormalisedTable normalised = normalise_table_name(table);
  if (is_family_name(normalised.lookup_name) && normalised.lookup_name == table) return false;
  return find_rest_row(normalised.lookup_name) != nullptr || find_bi_row(normalised.lookup_name) != nullptr;
}

odata::FeedTable feed_table_of(std::string_view table, std::string_view title,
                               const std::vector<ColumnDescription>& columns) {
  odata::FeedTable feed_table;
  feed_table.type = odata::entity_type_of(table, columns, identifier_code(table));
  feed_table.title = std::string(title);
  return feed_table;
}

std::optional<odata::FeedTable> describe_feed_table(const RequestValues& base, std::string_view table,
                                                    std::string_view title, BodyWriter& client,
                                                    FeedExport& failure) {
  RequestValues values = base;
  values.table = std::string(table);
  values.describe = true;
  FeedExport described = run_feed_export(values, client);
  if (!described.ok) {
    failure = std::move(described);
    return std::nullopt;
  }
  return feed_table_of(table, title, descriptions_of(described.rows));
}

std::optional<FeedBuild> read_feed_tables(const RequestValues& base, BodyWriter& client,
                                          FeedExport& failure) {
  RequestValues values = base;
  values.table = std::string(kTableListName);
  FeedExport list = run_feed_export(values, client);
  if (!list.ok) {
    failure = std::move(list);
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> listed;  // table, title
  for (std::size_t i = 1; i < list.rows.size(); ++i) {
    const json::Array& cells = list.rows[i].array();
    if (cells.empty()) continue;
    listed.emplace_back(text_of(cells[0]), cells.size() > 2 ? text_of(cells[2]) : std::string());
  }
  std::vector<std::string> names;
  for (const auto& [table, title] : listed) names.push_back(table);
  std::map<std::string, BatchedDescription> batched = read_batched_descriptions(base, names, client);
  FeedBuild build;
  // Tables the list itself missed for a passing reason (a source whose call failed) come back later.
  build.complete = !list.left_out_for_now;
  for (const auto& [table, title] : listed) {
    FeedExport refused;
    std::optional<odata::FeedTable> feed_table;
    const auto found = batched.find(table);
    if (found == batched.end()) {
      feed_table = describe_feed_table(base, table, title, client, refused);
    } else if (found->second.described) {
      feed_table = feed_table_of(table, title, found->second.columns);
    } else {
      refused = std::move(found->second.failure);
    }
    if (feed_table) {
      build.tables.push_back(std::move(*feed_table));
      continue;
    }
    if (refused.failure == odata::Failure::unauthorized || refused.failure == odata::Failure::overloaded ||
        client.client_gone()) {
      failure = std::move(refused);
      return std::nullopt;
    }
    if (!refused_for_good(refused)) build.complete = false;
  }
  return build;
}

}  // namespace btx
