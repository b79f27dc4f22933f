#include "export_rest/paged_exporter.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "base/abandon.h"
#include "base/metrics.h"
#include "base/pause.h"
#include "base/request_context.h"
#include "base/settings.h"
#include "base/text.h"
#include "export_rest/batch_reader.h"
#include "export_rest/list_paging.h"
#include "json/escape.h"
#include "json/reply_visit.h"
#include "portal/error_body.h"
#include "portal/field_descriptions.h"
#include "portal/methods.h"
#include "portal/pacing.h"
#include "portal/record_lists.h"
#include "portal/rest_client.h"
#include "table/description_table.h"
#include "table/error_envelope.h"

namespace btx {
namespace {

constexpr std::string_view kPropertyMarker = "PROPERTY_";
constexpr std::string_view kRateLimitMember = "error";
constexpr std::string_view kRateLimitError = "QUERY_LIMIT_EXCEEDED";

constexpr std::string_view kAbandonNoRecords = "list reply without result";
constexpr std::string_view kAbandonRecordShape = "list record is not an object";
constexpr std::string_view kAbandonPropertyShape = "PROPERTY_ value is not an object";
constexpr std::string_view kAbandonIdentifierType = "identifier of another type";

// Column index by exact name; the names live in the column list, which outlives the map.
using ColumnIndex = std::unordered_map<std::string_view, std::size_t>;

ColumnIndex index_columns(const std::vector<Column>& columns) {
  ColumnIndex index;
  index.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) index.emplace(columns[i].name, i);
  return index;
}

// Visits each record of a list reply, per list method; lists.field.get keeps them as the values of an
// object. A reply without them abandons the request.
void for_each_record(json::ReplyValue& reply, std::string_view list_method, const json::ValueVisit& visit) {
  auto each_element = [&](json::ReplyValue& records) {
    if (!records.is_array()) abandon_request(std::string(kAbandonNoRecords));
    records.for_each_element(visit);
  };
  const bool has_result =
      reply.is_object() && reply.visit_member(kResultMember, [&](json::ReplyValue& result) {
        const RecordListShape shape = record_list_shape(list_method);
        if (shape.records_are_object_values) {
          if (!result.is_object()) abandon_request(std::string(kAbandonNoRecords));
          result.for_each_kept_member([&](std::string_view, json::ReplyValue& record) { visit(record); });
        } else if (!shape.records_member.empty()) {
          if (!result.is_object() || !result.visit_member(shape.records_member, each_element)) {
            abandon_request(std::string(kAbandonNoRecords));
          }
        } else {
          each_element(result);
        }
      });
  if (!has_result) abandon_request(std::string(kAbandonNoRecords));
}

// The lower bound an identifier value gives: a text as it stands, a number as a decimal integer; nullopt
// for any other type.
std::optional<std::string> bound_from_identifier(json::ReplyValue& value) {
  if (value.type() == json::Type::text) return std::string(value.text());
  if (value.type() == json::Type::number) return integer_text_rounded(value.number());
  return std::nullopt;
}

// How the cells of a column are written: typed by its description, or as the portal wrote them.
struct CellWriting {
  const ColumnDescription* typed = nullptr;
  CellStyle style = CellStyle::json;
  void append(json::ReplyValue& value, std::string& cell) const {
    if (typed != nullptr) {
      append_typed_value(value, *typed, style, cell);
    } else {
      value.append_cell(cell);
    }
  }
};

// A list property arrives as an object keyed by value id: one value stands alone, several are kept together
// in the reply's order, none leave the cell empty. `values` is scratch space.
void append_property_values(json::ReplyValue& object, std::string& cell, std::vector<std::string>& values,
                            const CellWriting& writing) {
  std::size_t count = 0;
  object.for_each_kept_member([&](std::string_view, json::ReplyValue& value) {
    if (count == values.size()) values.emplace_back();
    values[count].clear();
    writing.append(value, values[count++]);
  });
  if (count == 0) {
    cell += "null";
  } else if (count == 1) {
    cell += values[0];
  } else {
    cell += '[';
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0) cell += ',';
      cell += values[i];
    }
    cell += ']';
  }
}

// A member name of the record that fills a column or names the identifier field, with what its last member
// gave. One per name, in the order the names first appear: the order the record's checks go by.
struct NamedMember {
  std::string name;  // kept for names that are no column's
  std::size_t column = no_column;
  bool names_identifier = false;
  bool property_not_object = false;  // a PROPERTY_ column's value that is not an object
  std::optional<std::string> bound;  // the lower bound the identifier gives, nullopt for another type
  static constexpr std::size_t no_column = static_cast<std::size_t>(-1);
};

// Per-export state and constants the record loop needs.
struct RecordContext {
  const ColumnIndex& index;
  std::string id_upper;
  bool list_elements;
  bool bound_fixed;                   // crm.category.list never moves the lower bound
  std::vector<std::string> cells;     // the cell encoding of each column's value
  std::vector<std::size_t> named_of;  // column -> its entry in `named`, or no_column when none
  std::vector<NamedMember> named;
  std::vector<std::string> property_values;
  std::vector<CellWriting> writing;      // per column
  ValueLabels* labels = nullptr;         // null: no label columns
  std::vector<std::string> label_cells;  // per column with labels: the label cell of its value
};

NamedMember& named_member(RecordContext& context, std::string_view name, std::size_t column) {
  if (column != NamedMember::no_column) {
    std::size_t& entry = context.named_of[column];
    if (entry == NamedMember::no_column) {
      entry = context.named.size();
      context.named.push_back({});
      context.named.back().column = column;
    }
    return context.named[entry];
  }
  for (NamedMember& member : context.named)
    if (member.column == NamedMember::no_column && member.name == name) return member;
  context.named.push_back({});
  context.named.back().name = name;
  return context.named.back();
}

// Fills the cells from one record, moves the lower bound, and writes the row in one write. Of a name the
// record repeats, the last member counts, as in the decoded record.
void write_record(TableWriter& table, RecordContext& context, json::ReplyValue& record,
                  std::string& lower_bound) {
  if (!record.is_object()) abandon_request(std::string(kAbandonRecordShape));
  context.named.clear();
  std::fill(context.named_of.begin(), context.named_of.end(), NamedMember::no_column);
  record.for_each_member([&](std::string_view name, json::ReplyValue& value) {
    const auto column = context.index.find(name);
    const bool names_identifier = !context.bound_fixed && equals_upper_cased(name, context.id_upper);
    if (column == context.index.end() && !names_identifier) return;
    NamedMember& member =
        named_member(context, name, column == context.index.end() ? NamedMember::no_column : column->second);
    if (member.column != NamedMember::no_column) {
      std::string& cell = context.cells[member.column];
      cell.clear();
      member.property_not_object = false;
      const CellWriting& writing = context.writing[member.column];
      if (context.list_elements && name.find(kPropertyMarker) != std::string_view::npos) {
        if (value.is_object()) {
          append_property_values(value, cell, context.property_values, writing);
        } else {
          member.property_not_object = true;
        }
      } else {
        writing.append(value, cell);
      }
      if (context.labels != nullptr && context.labels->has_labels(member.column)) {
        std::string& label = context.label_cells[member.column];
        label.clear();
        context.labels->append_label_cell(member.column, &value, writing.style, label);
      }
    }
    if (names_identifier) {
      member.names_identifier = true;
      member.bound = bound_from_identifier(value);
    }
  });
  for (const NamedMember& member : context.named) {
    if (member.property_not_object) abandon_request(std::string(kAbandonPropertyShape));
    if (member.names_identifier) {
      if (!member.bound) abandon_request(std::string(kAbandonIdentifierType));
      lower_bound = *member.bound;
    }
  }

  auto cell_of = [&](std::size_t i) {
    return context.named_of[i] == NamedMember::no_column ? std::string_view("null")
                                                         : std::string_view(context.cells[i]);
  };
  auto label_of = [&](std::size_t i) {
    return context.named_of[i] == NamedMember::no_column ? std::string_view("null")
                                                         : std::string_view(context.label_cells[i]);
  };
  auto labelled = [&](std::size_t i) { return context.labels != nullptr && context.labels->has_labels(i); };
  std::size_t encoded_size = 0;
  for (std::size_t i = 0; i < context.cells.size(); ++i) {
    encoded_size += cell_of(i).size() + 1;
    if (labelled(i)) encoded_size += label_of(i).size() + 1;
  }
  table.begin_row(encoded_size);
  for (std::size_t i = 0; i < context.cells.size(); ++i) {
    table.add_encoded_cell(cell_of(i));
    if (labelled(i)) table.add_encoded_cell(label_of(i));
  }
  table.end_row();
  ++current_request_stats().rows;
}

// Whether an error body is the portal's rate-limit refusal.
bool is_rate_limit_error(std::string_view reply) {
  bool rate_limited = false;
  json::visit_reply(reply, [&](json::ReplyValue& body) {
    if (!body.is_object()) return;
    body.visit_member(kRateLimitMember, [&](json::ReplyValue& code) {
      rate_limited = code.type() == json::Type::text && code.text() == kRateLimitError;
    });
  });
  return rate_limited;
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
void note_page_entities(const std::string& reply, std::string_view list_method, const ColumnIndex& index,
                        ValueLabels& labels) {
  const RecordListShape shape = record_list_shape(list_method);
  auto note_record = [&](json::ReplyValue& record) {
    if (!record.is_object()) return;
    record.for_each_member([&](std::string_view name, json::ReplyValue& value) {
      const auto column = index.find(name);
      if (column != index.end()) labels.note_entities(column->second, value);
    });
  };
  json::visit_reply(reply, [&](json::ReplyValue& root) {
    if (!root.is_object()) return;
    root.visit_member(kResultMember, [&](json::ReplyValue& result) {
      if (shape.records_are_object_values) {
        if (result.is_object())
          result.for_each_kept_member([&](std::string_view, json::ReplyValue& r) { note_record(r); });
      } else if (!shape.records_member.empty()) {
        if (result.is_object())
          result.visit_member(shape.records_member, [&](json::ReplyValue& records) {
            if (records.is_array()) records.for_each_element(note_record);
          });
      } else if (result.is_array()) {
        result.for_each_element(note_record);
      }
    });
  });
}

}  // namespace

std::string select_text(const std::vector<std::string>& select) {
  std::string text;
  for (std::size_t i = 0; i < select.size(); ++i) {
    if (i != 0) text += '&';
    text += "select[]=";
    text += select[i];
  }
  return text;
}

std::string list_query_text(const RestExportSettings& settings, std::string_view select,
                            std::string_view lower_bound, std::string_view upper_bound) {
  std::string query;
  if (settings.type_query == kTypeQueryStart) {
    query.append("?start=-1").append(settings.filter).append("&").append(select);
  } else if (settings.type_query == kTypeQueryFilterFirst) {
    query.append("?").append(settings.filter);
    if (!settings.filter.empty()) query.append("&");
    query.append(select);
  } else {
    const std::string& id = settings.id_field;
    query.append("?start=-1&order[").append(id).append("]=ASC&filter[>").append(id).append("]=");
    query.append(lower_bound).append("&filter[<").append(id).append("]=").append(upper_bound);
    query.append(settings.filter);
    if (!select.empty()) query.append("&").append(select);
  }
  return query;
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
    labels = std::make_unique<ValueLabels>(descriptions, portal.label_call);
    bool any = false;
    for (std::size_t i = 0; i < columns.size(); ++i) any = any || labels->has_labels(i);
    if (!any) labels.reset();
  }
  write_header(w, header, labels.get(), settings.header == HeaderNames::title);

  // The range's ends, both exclusive: "min:max" (a third part is ignored), or the defaults.
  std::string range_lower(kDefaultMinId);
  std::string range_upper(kDefaultMaxId);
  if (!settings.id_range.empty()) {
    const std::string& range = settings.id_range;
    const std::size_t colon = range.find(':');
    range_lower = range.substr(0, colon);
    if (colon != std::string::npos) {
      const std::size_t next = range.find(':', colon + 1);
      range_upper = range.substr(colon + 1, next == std::string::npos ? next : next - colon - 1);
    }
  }
  // The greatest identifier seen so far: the next page asks for identifiers above it.
  std::string lower_bound = range_lower;

  const ColumnIndex index = index_columns(columns);
  RecordContext context{index,
                        unicode_upper(settings.id_field),
                        settings.method == methods::lists_element_get,
                        settings.method == methods::crm_category_list,
                        std::vector<std::string>(columns.size()),
                        std::vector<std::size_t>(columns.size(), NamedMember::no_column),
                        {},
                        {},
                        std::vector<CellWriting>(columns.size()),
                        labels.get(),
                        std::vector<std::string>(columns.size())};
  for (std::size_t i = 0; i < columns.size(); ++i) {
    context.writing[i].style = w.cell_style();
    if (settings.types && described) context.writing[i].typed = &descriptions[i];
  }
  // The users' map, when a column needs it, before the first page.
  if (labels) labels->read_noted_maps();
  const bool paged = settings.type_query != kTypeQueryStart && settings.type_query != kTypeQueryFilterFirst;
  const Settings& pauses = btx::settings();

  bool more = true;
  while (more) {
    const std::string query = list_query_text(settings, select, lower_bound, range_upper);
    if (!paged) more = false;

    std::string reply;
    for (;;) {
      if (w.flush_and_check_client_gone()) return;
      reply = portal.list_call(settings.method, query);
      if (!is_portal_error_body(reply)) break;
      // Only a rate-limit refusal is repeated; every other error body (one that does not decode included)
      // goes to the client through the relay.
      if (!is_rate_limit_error(reply)) {
        relay_portal_error(w, reply, RelayForm::full);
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

    if (labels && labels->uses_statuses()) {
      note_page_entities(reply, settings.method, index, *labels);
      labels->read_noted_maps();
    }

    const std::string bound_before = lower_bound;
    std::size_t records_in_page = 0;
    bool other_shape = false;
    const bool decoded = json::visit_reply(reply, [&](json::ReplyValue& root) {
      if (!(root.is_object() || root.type() == json::Type::null)) {
        other_shape = true;
        return;
      }
      for_each_record(root, settings.method, [&](json::ReplyValue& record) {
        write_record(w, context, record, lower_bound);
        ++records_in_page;
      });
    });
    if (!decoded || other_shape) return;  // silent stop, no "]"
    if (records_in_page < kPageSize) {
      more = false;
    } else if (paged && lower_bound == bound_before) {
      // A full page that does not move the bound would be asked for again and again.
      const std::string message = std::string(kStalledPagingMessage) + settings.id_field;
      set_request_outcome(outcome::stopped_early, message);
      write_error_envelope(w, message);
      return;
    }
  }
  w.end_table();
  set_request_outcome(outcome::complete);
}

void export_rest_table(TableWriter& w, const RestExportSettings& settings) {
  const ColumnListResult built =
      build_column_list(settings.webhook, settings.fields_method, settings.method, settings.select, w);
  if (built.outcome != ColumnListResult::Outcome::built) return;
  if (settings.describe) {
    write_description_table(w, built.descriptions);
    current_request_stats().rows += static_cast<std::int64_t>(built.descriptions.size());
    set_request_outcome(outcome::complete);
    return;
  }
  const std::vector<std::string> header = header_cells(settings, built);
  const std::vector<ColumnDescription> descriptions =
      settings.types ? with_element_types(built.descriptions, settings.fields_method) : built.descriptions;
  // Label maps are read as every call that takes no pause of its own is: through the bucket when it paces.
  LabelCall label_call = [&settings](std::string_view method, std::string_view query) {
    CallFailure failure = CallFailure::none;
    std::optional<std::string> reply = rest_call_paced(settings.webhook, method, query, &failure);
    if (failure != CallFailure::none) return std::optional<std::string>();
    return reply;
  };
  RestPortal portal{
      [&settings](std::string_view method, std::string_view query) {
        return rest_call(settings.webhook, method, query);
      },
      [&w](std::chrono::milliseconds length) { pause_unless_client_leaves(w, length); },
      label_call,
  };
  if (bucket_pacing()) {
    // The shared bucket paces every call and repeats refused ones itself, so no fixed pause is taken.
    portal = {[&settings](std::string_view method, std::string_view query) {
                return call_rest_paced(settings.webhook, method, query).reply;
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
