#include "export_rest/paged_exporter.h"

#include <optional>

#include "base/abandon.h"
#include "base/metrics.h"
#include "base/pause.h"
#include "base/request_context.h"
#include "base/settings.h"
#include "export_rest/batch_reader.h"
#include "export_rest/list_paging.h"
#include "export_rest/record_rows.h"
#include "json/reply_visit.h"
#include "portal/error_body.h"
#include "portal/field_descriptions.h"
#include "portal/list_methods.h"
#include "portal/list_pages.h"
#include "portal/pacing.h"
#include "portal/rest_client.h"
#include "table/description_table.h"
#include "table/error_envelope.h"

namespace btx {
namespace {

constexpr std::string_view kAbandonNoRecords = "list reply without result";

// Visits each record of a list reply of `method`. A reply without them abandons the request.
void for_each_list_record(json::ReplyValue& reply, const ListMethod& method, const json::ValueVisit& visit) {
  for_each_record(reply, method, visit,
                  [](RecordListFault) { abandon_request(std::string(kAbandonNoRecords)); });
}

void write_header(TableWriter& table, const std::vector<std::string>& header, const ValueLabels* labels,
                  bool titles) {
  std::vector<std::string> label_names;
  if (labels != nullptr) {
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (labels->has_labels(i)) label_names.push_back(label_header(header[i], titles));
    }
  }
  std::vector<std::string_view> names;
  names.reserve(header.size() + label_names.size());
  std::size_t next_label = 0;
  for (std::size_t i = 0; i < header.size(); ++i) {
    names.emplace_back(header[i]);
    if (labels != nullptr && labels->has_labels(i)) names.emplace_back(label_names[next_label++]);
  }
  table.write_header(names);
}

// The types of a row's cells by position: each column's, and text for the label column after it.
std::vector<ColumnType> row_cell_types(const std::vector<ColumnDescription>& descriptions,
                                       const ValueLabels* labels) {
  std::vector<ColumnType> types;
  types.reserve(descriptions.size());
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    types.push_back(descriptions[i].type);
    if (labels != nullptr && labels->has_labels(i)) types.push_back(ColumnType::text);
  }
  return types;
}

std::vector<std::string> column_names(const std::vector<Column>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const Column& column : columns) names.push_back(column.name);
  return names;
}

// The header row: the column names, or with header=title the columns' titles.
std::vector<std::string> header_cells(const RestExportSettings& settings, const ColumnListResult& built) {
  std::vector<std::string> names = column_names(built.columns);
  if (settings.header == HeaderNames::title) return titled_header(names, built.descriptions);
  return names;
}

// A multiple field is described as json, with its own type text beside: typed cells type its elements by
// that text, as a single value of the field would be.
std::vector<ColumnDescription> with_element_types(std::vector<ColumnDescription> descriptions,
                                                  std::string_view fields_method) {
  const FieldDialect dialect = field_dialect(fields_method);
  for (ColumnDescription& description : descriptions) {
    if (description.multiple && description.type == ColumnType::json) {
      description.type = field_column_type(dialect, description.source_type);
    }
  }
  return descriptions;
}

// Notes the status entities a page's records meet, so that their maps are read before the page's rows are
// written (a map cannot be read while the page is). Records of another shape are passed over: the rows'
// own reading decides what becomes of them.
void note_page_entities(const std::string& reply, const ListMethod& method, const RecordRows& rows,
                        ValueLabels& labels) {
  json::visit_reply(reply, [&](json::ReplyValue& root) {
    if (!root.is_object()) return;
    for_each_record(
        root, method,
        [&](json::ReplyValue& record) {
          if (!record.is_object()) return;
          record.for_each_member([&](std::string_view name, json::ReplyValue& value) {
            const auto column = rows.index.find(name);
            if (column != rows.index.end()) labels.note_entities(column->second, value);
          });
        },
        [](RecordListFault) {});
  });
}

}  // namespace

ListQuery page_query(const RestExportSettings& settings, std::string_view select, IdBounds bounds) {
  const bool ordered = settings.form == ListForm::ordered;
  return {.form = settings.form,
          .order_field = ordered ? std::string_view(settings.id_field) : std::string_view(),
          .direction = SortDirection::ascending,
          .bounds = ordered ? std::optional<IdBounds>(bounds) : std::nullopt,
          .filter = settings.filter,
          .select = select};
}

void stream_rest_table(TableWriter& w, const RestExportSettings& settings, const std::vector<Column>& columns,
                       const RestPortal& portal) {
  stream_rest_table(w, settings, columns, column_names(columns), portal);
}

void stream_rest_table(TableWriter& w, const RestExportSettings& settings, const std::vector<Column>& columns,
                       const std::vector<std::string>& header, const RestPortal& portal,
                       const std::vector<ColumnDescription>& descriptions) {
  const std::string select = select_text(settings.select);
  const bool described = descriptions.size() == columns.size();
  std::unique_ptr<ValueLabels> labels;
  if (settings.labels && described) {
    // A map's later pages take the pause a page of the table takes.
    labels = std::make_unique<ValueLabels>(descriptions, portal.label_call,
                                           [&portal] { portal.pause(btx::settings().page_pause); });
    bool any = false;
    for (std::size_t i = 0; i < columns.size(); ++i) any = any || labels->has_labels(i);
    if (!any) labels.reset();
  }
  write_header(w, header, labels.get(), settings.header == HeaderNames::title);
  if (settings.types && described) w.type_row_cells(row_cell_types(descriptions, labels.get()));

  const IdRangeEnds range = id_range_ends(settings.id_range);
  // The greatest identifier seen so far: the next page asks for identifiers above it.
  std::string lower_bound = range.lower;

  const ListMethod& method = list_method_facts(settings.method);
  RecordRows rows = record_rows(columns, settings.id_field, settings.method);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    rows.writing[i].style = w.cell_style();
    if (settings.types && described) rows.writing[i].typed = &descriptions[i];
  }
  rows.labels = labels.get();
  // The users' map, when a column needs it, before the first page.
  if (labels) labels->read_noted_maps();
  const bool paged = settings.form == ListForm::ordered;
  const Settings& pauses = btx::settings();

  bool more = true;
  while (more) {
    const ListQuery query = page_query(settings, select, {lower_bound, range.upper});
    if (!paged) more = false;

    RestReply reply;
    for (;;) {
      if (w.flush_and_check_client_gone()) return;
      reply = portal.list_call(settings.method, query);
      if (!is_portal_error_body(reply.body)) break;
      // Only a rate-limit refusal is repeated; every other error body (one that does not decode included)
      // goes to the client through the relay.
      if (portal_refusal(reply.body) != PortalRefusal::request_rate) {
        relay_portal_error(w, reply.body, RelayForm::full);
        return;
      }
      // Rate limited: the same query again after the wait, for as long as the portal asks.
      if (w.flush_and_check_client_gone()) return;
      ++current_request_stats().rate_limit_waits;
      metrics::count_rate_limit_wait();
      portal.pause(pauses.rate_limit_pause);
    }

    if (w.flush_and_check_client_gone()) return;
    portal.pause(pauses.page_pause);
    if (!reply.ok()) return;  // a failed call: a silent stop, no "]"

    if (labels && labels->uses_statuses()) {
      note_page_entities(reply.body, method, rows, *labels);
      labels->read_noted_maps();
    }

    const std::string bound_before = lower_bound;
    std::size_t records_in_page = 0;
    bool other_shape = false;
    const bool decoded = json::visit_reply(reply.body, [&](json::ReplyValue& root) {
      if (!(root.is_object() || root.type() == json::Type::null)) {
        other_shape = true;
        return;
      }
      for_each_list_record(root, method, [&](json::ReplyValue& record) {
        write_record(w, rows, record, lower_bound);
        ++records_in_page;
      });
    });
    if (!decoded || other_shape) return;  // silent stop, no "]"
    if (records_in_page < kPageSize) {
      more = false;
    } else if (paged && lower_bound == bound_before) {
      // A full page that does not move the bound would be asked for again and again.
      const std::string message = std::string(kStalledPagingMessage) + settings.id_field;
      set_request_outcome(RequestOutcome::stopped_early, message);
      write_error_envelope(w, message);
      return;
    }
  }
  w.end_table();
  set_request_outcome(RequestOutcome::complete);
}

void export_rest_table(TableWriter& w, const RestExportSettings& settings) {
  const ColumnListResult built =
      build_column_list(settings.webhook, settings.fields_method, settings.method, settings.select, w);
  if (built.outcome != ColumnListResult::Outcome::built) return;
  if (settings.describe) {
    write_description_table(w, built.descriptions);
    current_request_stats().rows += static_cast<std::int64_t>(built.descriptions.size());
    set_request_outcome(RequestOutcome::complete);
    return;
  }
  const std::vector<std::string> header = header_cells(settings, built);
  const std::vector<ColumnDescription> descriptions =
      settings.types ? with_element_types(built.descriptions, settings.fields_method) : built.descriptions;
  // Label maps are read as every short list is: through the bucket when it paces, a rate-limit refusal
  // waited out and repeated.
  LabelCall label_call = [&settings, &w](std::string_view method, std::string_view query) {
    return paced_list_call(settings.webhook, method, query, w);
  };
  RestPortal portal{
      [&settings](std::string_view method, const ListQuery& query) {
        return rest_call(settings.webhook, method, list_query_text(query));
      },
      [&w](std::chrono::milliseconds length) { pause_unless_client_leaves(w, length); },
      label_call,
  };
  if (bucket_pacing()) {
    // The shared bucket paces every call and repeats refused ones itself, so no fixed pause is taken.
    portal = {[&settings](std::string_view method, const ListQuery& query) {
                PacedReply paced = call_through_bucket(settings.webhook, method, list_query_text(query));
                return RestReply{std::move(paced.body), paced.failure};
              },
              [](std::chrono::milliseconds) {}, label_call};
    if (btx::settings().rest_batch && batch_reading_applies(settings)) {
      BatchReader reader(settings, rest_batch_ports(settings), btx::settings().batch_hold_mb << 20);
      RestPortal batch_portal = reader.portal();
      batch_portal.label_call = label_call;
      stream_rest_table(w, settings, built.columns, header, batch_portal, descriptions);
      return;
    }
  }
  stream_rest_table(w, settings, built.columns, header, portal, descriptions);
}

}  // namespace btx
