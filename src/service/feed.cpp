#include "service/feed.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/abandon.h"
#include "base/request_context.h"
#include "base/settings.h"
#include "export_bi/windowed_exporter.h"
#include "odata/answers.h"
#include "odata/credentials.h"
#include "odata/entity_set_writer.h"
#include "odata/filter_bounds.h"
#include "odata/metadata.h"
#include "odata/query_options.h"
#include "portal/list_methods.h"
#include "service/catalogue.h"
#include "service/dispatch.h"
#include "service/feed_cache.h"
#include "service/feed_tables.h"
#include "service/incremental.h"

namespace btx {
namespace {

constexpr std::string_view kMetadataResource = "$metadata";
constexpr std::string_view kCountSuffix = "/$count";
// The connector's date range applies to the creation date, which its tables name so.
constexpr std::string_view kConnectorCreatedColumn = "DATE_CREATE";
// A $skiptoken that resumes at a window opens so, which tells it from a count of rows or a key.
constexpr std::string_view kWindowTokenHead = "window-";

// The protocol's headers every answer carries, with its status.
void start_answer(BodyWriter& w, int status, std::string_view content_type) {
  w.choose_status(status);
  w.choose_content_type(content_type);
  w.add_header(odata::kVersionHeader, odata::kVersionValue);
}

void answer_failure(BodyWriter& w, odata::Failure failure, std::string_view message) {
  const odata::ErrorAnswer answer = odata::error_answer(failure, message);
  start_answer(w, answer.status, odata::kJsonContentType);
  if (answer.challenge) w.add_header(odata::kChallengeHeader, odata::kChallengeValue);
  if (answer.retry_after_seconds > 0) w.add_header("Retry-After", std::to_string(answer.retry_after_seconds));
  // The message may hold what the query or the portal said: the log names the status alone.
  switch (failure) {
    case odata::Failure::portal:
      set_request_outcome(RequestOutcome::portal_error);
      break;
    case odata::Failure::overloaded:
      set_request_outcome(RequestOutcome::overloaded);
      break;
    default:
      set_request_outcome(RequestOutcome::refused, std::to_string(answer.status));
  }
  w.write(answer.body);
}

void answer_export_failure(BodyWriter& w, const FeedExport& failed) {
  answer_failure(w, failed.failure, failed.message);
}

// A query value as a link repeats it: every byte but the unreserved ones percent-encoded.
std::string link_encoded(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    }
  }
  return out;
}

// The next link of an entity set: the same selection and filter, and $skiptoken. Resumed after a key or at
// a window, the link carries what remains of $top and no $skip (the first page passed over those rows);
// otherwise $top and $skip as they were.
std::string next_link(const FeedPath& path, std::string_view table, const odata::QueryOptions& options,
                      odata::Resumption resumption, std::string_view skiptoken, std::int64_t rows_sent) {
  const bool resumed = resumption != odata::Resumption::rows_passed;
  std::string link(kFeedPathStart);
  link.append(path.host).append("/").append(table).append("?");
  const auto add = [&link](std::string_view name, std::string_view value) {
    link.append(name).append("=").append(link_encoded(value)).append("&");
  };
  if (!options.select_text.empty()) add("$select", options.select_text);
  if (!options.filter_text.empty()) add("$filter", options.filter_text);
  if (options.top) add("$top", std::to_string(resumed ? *options.top - rows_sent : *options.top));
  if (options.skip > 0 && !resumed) add("$skip", std::to_string(options.skip));
  const std::string token = resumption == odata::Resumption::at_window
                                ? std::string(kWindowTokenHead).append(skiptoken)
                                : std::string(skiptoken);
  link.append("$skiptoken=").append(link_encoded(token));
  return link;
}

// How a next page resumes: above the last key sent for a table read in pages by its identifier, which is
// the entity's integer key; at the next window for a BI table keyed by a column of its own (a generated key
// numbers the rows from the table's start, which a page begun at a window does not see); else by passing
// over the rows sent.
odata::Resumption resumption_of(const odata::EntityType& type, std::string_view table) {
  if (type.generated_key()) return odata::Resumption::rows_passed;
  const NormalisedTable normalised = normalise_table_name(table);
  if (const RestCatalogueRow* row = find_rest_row(normalised.lookup_name)) {
    const bool by_key =
        row->form == ListForm::ordered && type.properties[type.key].type == odata::EdmType::int64;
    return by_key ? odata::Resumption::after_key : odata::Resumption::rows_passed;
  }
  return find_bi_row(normalised.lookup_name) ? odata::Resumption::at_window : odata::Resumption::rows_passed;
}

// Where a page begins, read from its $skiptoken as the table resumes: the rows passed over or the key read
// above (`number`), or the start of the first window (`window`).
struct PageStart {
  std::int64_t number = 0;
  std::string window;
};

// nullopt for a token none of the table's next links could hold.
std::optional<PageStart> read_skiptoken(std::string_view token, odata::Resumption resumption,
                                        std::string_view table) {
  if (resumption != odata::Resumption::at_window) {
    const std::optional<std::int64_t> number = odata::non_negative_integer(token);
    if (!number) return std::nullopt;
    return PageStart{.number = *number, .window = {}};
  }
  if (!token.starts_with(kWindowTokenHead)) return std::nullopt;
  const std::string_view start = token.substr(kWindowTokenHead.size());
  const BiCatalogueRow* row = find_bi_row(normalise_table_name(table).lookup_name);
  if (row == nullptr || !window_start_reads(row->extent, start)) return std::nullopt;
  return PageStart{.number = 0, .window = std::string(start)};
}

// A next page that resumes above `key`: the portal reads above it (or above the filter's own bound, when
// that is higher).
void read_above(IncrementalKeys& keys, std::int64_t key) {
  if (keys.since_id && *keys.since_id >= key) return;
  if (!keys.since_id) keys.used.insert(keys.used.begin(), incremental_key::kSinceId);
  keys.since_id = key;
}

std::optional<std::size_t> property_with_code(const odata::EntityType& type, std::string_view code) {
  if (code.empty()) return std::nullopt;
  for (std::size_t i = 0; i < type.properties.size(); ++i) {
    if (type.properties[i].column && type.properties[i].code == code) return i;
  }
  return std::nullopt;
}

bool is_date_type(odata::EdmType type) {
  return type == odata::EdmType::date || type == odata::EdmType::date_time_offset;
}

// The properties the portal can narrow the table's reading by.
odata::BoundProperties bound_properties(const odata::EntityType& type, std::string_view table) {
  odata::BoundProperties properties;
  if (!type.generated_key() && type.properties[type.key].type == odata::EdmType::int64) {
    properties.key = type.key;
  }
  const NormalisedTable normalised = normalise_table_name(table);
  std::string_view created = kConnectorCreatedColumn;
  std::string_view modified;
  if (const RestCatalogueRow* row = find_rest_row(normalised.lookup_name)) {
    const ListMethod& method = list_method_facts(row->list_method);
    created = method.created_field;
    modified = method.modified_field;
  }
  properties.created = property_with_code(type, created);
  properties.modified = property_with_code(type, modified);
  if (properties.created && !is_date_type(type.properties[*properties.created].type)) properties.created = {};
  if (properties.modified && !is_date_type(type.properties[*properties.modified].type)) {
    properties.modified = {};
  }
  return properties;
}

void drop_key(IncrementalKeys& keys, std::string_view key) {
  if (key == incremental_key::kSinceId) keys.since_id.reset();
  if (key == incremental_key::kCreatedFrom) keys.created_from.reset();
  if (key == incremental_key::kCreatedTo) keys.created_to.reset();
  if (key == incremental_key::kModifiedFrom) keys.modified_from.reset();
  if (key == incremental_key::kModifiedTo) keys.modified_to.reset();
  std::erase(keys.used, key);
}

// A range end with a time of day, widened to whole days: a lower end to its day, an upper (excluded) end to
// the day after.
void widen_to_days(std::optional<RangeDate>& date, bool upper) {
  if (!date || date->whole_day) return;
  std::chrono::year_month_day day = date->day;
  if (upper) day = std::chrono::year_month_day{std::chrono::sys_days{day} + std::chrono::days(1)};
  date = parse_range_date(day_text(day));
}

// The keys the table honours, of those the filter implies: a table that takes days has its ends widened to
// days, and a key the table does not take is left to the filter alone.
IncrementalKeys honoured_keys(IncrementalKeys keys, std::string_view table) {
  const NormalisedTable normalised = normalise_table_name(table);
  const RestCatalogueRow* rest = find_rest_row(normalised.lookup_name);
  const BiCatalogueRow* bi = rest ? nullptr : find_bi_row(normalised.lookup_name);
  if (!rest && !bi) return {};
  for (std::size_t guard = 0; guard <= incremental_key::kAll.size(); ++guard) {
    const KeyRefusal refusal = rest ? rest_key_refused(*rest, keys) : bi_key_refused(*bi, table, keys);
    if (refusal.key.empty()) return keys;
    if (refusal.reason == KeyRefusal::Reason::whole_days_only) {
      widen_to_days(keys.created_from, false);
      widen_to_days(keys.created_to, true);
      continue;
    }
    drop_key(keys, refusal.key);
  }
  return {};
}

// The codes of the columns the export must read: those selected, those the filter reads, and the key.
std::vector<std::string> portal_selection(const odata::EntityType& type, const odata::QueryOptions& options) {
  if (options.select.empty()) return {};
  std::vector<std::size_t> properties = options.select;
  if (options.filter) odata::filter_properties(*options.filter, properties);
  properties.push_back(type.key);
  std::vector<std::string> codes;
  for (const std::size_t index : properties) {
    const odata::Property& property = type.properties[index];
    if (!property.column) continue;
    if (std::find(codes.begin(), codes.end(), property.code) == codes.end()) codes.push_back(property.code);
  }
  // Every property read is the generated key alone: the export still needs one column.
  if (codes.empty())
    codes.push_back(type.properties[type.key == 0 && type.properties.size() > 1 ? 1 : 0].code);
  return codes;
}

const odata::FeedTable* find_feed_table(const FeedTables& tables, std::string_view table) {
  for (const odata::FeedTable& feed_table : tables) {
    if (feed_table.type.table == table) return &feed_table;
  }
  return nullptr;
}

// A body that keeps nothing: the rows a count reads are counted, not sent.
class CountedBody final : public BodyWriter {
 public:
  explicit CountedBody(BodyWriter& client) : client_(client) {}
  void write(std::string_view bytes) override { written_ = written_ || !bytes.empty(); }
  bool flush_and_check_client_gone() override { return client_.client_gone(); }
  bool client_gone() override { return client_.client_gone(); }
  bool anything_written() const override { return written_; }
  bool take_back_unsent() override { return true; }

 private:
  BodyWriter& client_;
  bool written_ = false;
};

// `/TABLE/$count`: the number of rows the filter keeps, reading the whole table; $top and $skip do not
// count, as the protocol has it.
void serve_count(BodyWriter& w, const odata::EntityType& type, odata::QueryOptions options,
                 const RequestValues& values) {
  options.select.clear();
  options.top.reset();
  options.skip = 0;
  options.skiptoken.reset();
  CountedBody counted(w);
  bool failed = false;
  odata::EntitySetWriter writer(
      counted, type, options,
      {.context = {}, .next_link = {}, .page_rows = 0, .resumption = {}, .rows_before = 0},
      [&w, &failed](std::string_view message) {
        failed = true;
        answer_failure(w, feed_failure(message, current_request_stats().outcome), message);
      });
  dispatch_table(writer, values);
  if (failed || w.client_gone()) return;
  if (!writer.closed()) abandon_request("the export stopped before the table ended");
  start_answer(w, 200, odata::kTextContentType);
  set_request_outcome(RequestOutcome::complete);
  w.write(std::to_string(writer.rows_written()));
}

void serve_entity_set(BodyWriter& w, const IncomingRequest& request, const FeedPath& path,
                      const RequestValues& base, const std::string& cache_key, bool count) {
  const std::string table(count ? path.resource.substr(0, path.resource.size() - kCountSuffix.size())
                                : path.resource);
  current_request_stats().table = table;
  if (!feed_has_table(table)) return answer_failure(w, odata::Failure::not_found, "no table " + table);
  // The type from the kept metadata when there is one, else from this table's description alone.
  std::optional<odata::FeedTable> described;
  const std::shared_ptr<const FeedTables> kept = kept_feed_tables(cache_key);
  const odata::FeedTable* feed_table = kept ? find_feed_table(*kept, table) : nullptr;
  if (feed_table == nullptr) {
    FeedExport failed;
    described = describe_feed_table(base, table, "", w, failed);
    if (!described) return answer_export_failure(w, failed);
    feed_table = &*described;
  }
  const odata::EntityType& type = feed_table->type;
  const odata::QueryOptionsRead read = odata::read_query_options(request.query, type);
  if (!read.ok) return answer_failure(w, read.failure, read.message);
  const odata::QueryOptions& options = read.options;

  RequestValues values = base;
  values.table = table;
  values.types = true;  // the cells as the metadata types them
  values.select_list = portal_selection(type, options);
  for (const std::string& code : values.select_list) {
    values.select += values.select.empty() ? code : "," + code;
  }
  if (options.filter) {
    values.incremental =
        honoured_keys(odata::portal_bounds(*options.filter, bound_properties(type, table)), table);
  }
  const odata::Resumption resumption = resumption_of(type, table);
  PageStart start;
  if (options.skiptoken) {
    const std::optional<PageStart> read = read_skiptoken(*options.skiptoken, resumption, table);
    if (!read) {
      return answer_failure(w, odata::Failure::malformed, "$skiptoken is none of this feed's next links");
    }
    start = *read;
  }
  if (count) return serve_count(w, type, options, values);
  if (resumption == odata::Resumption::after_key && options.skiptoken) {
    read_above(values.incremental, start.number);
  }
  values.first_window = start.window;
  const std::int64_t rows_before = resumption == odata::Resumption::rows_passed ? start.number : 0;
  current_request_stats().incremental_keys = values.incremental.used;
  if (options.top && *options.top <= rows_before) {
    start_answer(w, 200, odata::kJsonContentType);
    set_request_outcome(RequestOutcome::complete);
    w.write("{\"@odata.context\":\"$metadata#" + type.name + "\",\"value\":[]}");
    return;
  }
  start_answer(w, 200, odata::kJsonContentType);
  if (w.headers_only()) {
    set_request_outcome(RequestOutcome::complete);
    return;
  }
  odata::EntitySetPage page{
      .context = "$metadata#" + type.name,
      .next_link =
          [&path, &table, &options, resumption](std::string_view token, std::int64_t sent) {
            return next_link(path, table, options, resumption, token, sent);
          },
      .page_rows = settings().odata_page_rows,
      .resumption = resumption,
      .rows_before = rows_before};
  odata::EntitySetWriter writer(w, type, options, std::move(page), [&w](std::string_view message) {
    const odata::Failure failure = feed_failure(message, current_request_stats().outcome);
    if (w.take_back_unsent()) return answer_failure(w, failure, message);
    abandon_request("the export failed after rows were sent");
  });
  try {
    dispatch_table(writer, values);
  } catch (const odata::EnoughRows&) {
    set_request_outcome(RequestOutcome::complete);
  }
  current_request_stats().rows = writer.rows_written();
  if (!writer.closed() && !w.client_gone()) abandon_request("the export stopped before the table ended");
}

}  // namespace

std::optional<FeedPath> read_feed_path(std::string_view path) {
  if (!path.starts_with(kFeedPathStart)) return std::nullopt;
  const std::string_view rest = path.substr(kFeedPathStart.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return FeedPath{.host = rest.substr(0, slash), .resource = rest.substr(slash + 1)};
}

void serve_feed(BodyWriter& body, const IncomingRequest& request, const FeedPath& path) {
  current_request_stats().table = std::string(path.resource);
  if (request.method != "GET" && request.method != "HEAD") {
    return answer_failure(body, odata::Failure::not_implemented,
                          "the method " + std::string(request.method) + " (the feed is read-only)");
  }
  const std::optional<odata::Credentials> credentials =
      odata::read_basic_credentials(request.authorization, path.host);
  if (!credentials) {
    return answer_failure(body, odata::Failure::unauthorized,
                          "the portal's webhook and BI key are needed as the user name and password");
  }
  if (!webhook_belongs_to_address(credentials->webhook, path.host)) {
    return answer_failure(body, odata::Failure::unauthorized,
                          "the webhook is not one of the portal " + std::string(path.host));
  }
  RequestValues base;
  base.address = std::string(path.host);
  base.webhook = credentials->webhook;
  base.key = credentials->key;
  const std::string cache_key = feed_cache_key(path.host, *credentials);
  const bool documents = path.resource.empty() || path.resource == kMetadataResource;
  if (!documents) {
    const bool count = path.resource.ends_with(kCountSuffix);
    const std::string_view table =
        count ? path.resource.substr(0, path.resource.size() - kCountSuffix.size()) : path.resource;
    if (table.find('/') != std::string_view::npos || table.find('(') != std::string_view::npos) {
      return answer_failure(body, odata::Failure::not_found, "no such resource");
    }
    try {
      serve_entity_set(body, request, path, base, cache_key, count);
    } catch (RequestAbandoned& abandoned) {
      abandoned.table = std::string(path.resource);
      throw;
    }
    return;
  }
  FeedExport failed;
  const std::shared_ptr<const FeedTables> tables =
      feed_tables_for(cache_key, [&]() { return read_feed_tables(base, body, failed); });
  if (!tables) {
    if (body.client_gone()) return;
    if (failed.message.empty()) failed.message = "the portal's tables could not be read";
    return answer_export_failure(body, failed);
  }
  set_request_outcome(RequestOutcome::complete);
  if (path.resource.empty()) {
    start_answer(body, 200, odata::kJsonContentType);
    body.write(odata::service_document(*tables));
  } else {
    start_answer(body, 200, odata::kXmlContentType);
    body.write(odata::metadata_document(*tables));
  }
}

}  // namespace btx
