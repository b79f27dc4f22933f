#include "service/feed_tables.h"

#include <array>
#include <utility>

#include "base/request_context.h"
#include "json/decode.h"
#include "odata/entity_model.h"
#include "portal/list_methods.h"
#include "service/admission.h"
#include "service/catalogue.h"
#include "service/dispatch.h"
#include "service/table_list.h"
#include "table/description_table.h"
#include "table/table_writer.h"

namespace btx {
namespace {

constexpr std::string_view kErrorHeader = "error_query";

// The portal's error codes that say the webhook's token or the BI key is not accepted: the tool should ask
// for other credentials rather than report a failing portal.
constexpr std::array<std::string_view, 6> kCredentialCodes = {
    "invalid_token", "expired_token", "NO_AUTH_FOUND", "INVALID_CREDENTIALS", "WRONG_AUTH_TYPE", "WRONG_KEY"};

// The portal's error codes that refuse one table for as long as the credentials and the portal stay as they
// are: a scope or an access the webhook or the key lacks, a method or a table the portal does not have.
constexpr std::array<std::string_view, 5> kLastingRefusalCodes = {
    "insufficient_scope", "ACCESS_DENIED", "ERROR_METHOD_NOT_FOUND", "NOT_FOUND", "ERROR_NOT_FOUND"};

// Whether the relayed message begins with the error code `code` (alone, or followed by its description).
bool names_code(std::string_view message, std::string_view code) {
  return message.starts_with(code) && (message.size() == code.size() || message[code.size()] == ' ');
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

}  // namespace

odata::Failure feed_failure(std::string_view message, RequestOutcome outcome) {
  if (outcome == RequestOutcome::overloaded || message == kOverloadMessage) return odata::Failure::overloaded;
  if (message.starts_with(kNoRowMessage)) return odata::Failure::not_found;
  for (const std::string_view code : kCredentialCodes) {
    if (names_code(message, code)) return odata::Failure::unauthorized;
  }
  return odata::Failure::portal;
}

bool refused_for_good(const FeedExport& failed) {
  if (failed.outcome != RequestOutcome::portal_error) return false;
  for (const std::string_view code : kLastingRefusalCodes) {
    if (names_code(failed.message, code)) return true;
  }
  return false;
}

FeedExport run_feed_export(const RequestValues& values, BodyWriter& client) {
  CollectedBody collected(client);
  JsonTableWriter w(collected);
  RequestStats& stats = current_request_stats();
  stats.outcome = RequestOutcome::none;
  dispatch_table(w, values);
  w.finish();
  const RequestOutcome outcome = stats.outcome;
  stats.outcome = RequestOutcome::none;
  stats.outcome_detail.clear();
  FeedExport answer;
  answer.outcome = outcome;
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
    answer.failure = feed_failure(answer.message, outcome);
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
  odata::FeedTable feed_table;
  feed_table.type = odata::entity_type_of(table, descriptions_of(described.rows), identifier_code(table));
  feed_table.title = std::string(title);
  return feed_table;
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
  FeedBuild build;
  for (std::size_t i = 1; i < list.rows.size(); ++i) {
    const json::Array& cells = list.rows[i].array();
    if (cells.empty()) continue;
    const std::string table = text_of(cells[0]);
    const std::string title = cells.size() > 2 ? text_of(cells[2]) : std::string();
    FeedExport refused;
    std::optional<odata::FeedTable> feed_table = describe_feed_table(base, table, title, client, refused);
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
