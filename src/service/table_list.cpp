#include "service/table_list.h"

#include <array>

#include "base/abandon.h"
#include "base/pause.h"
#include "base/request_context.h"
#include "base/request_memory.h"
#include "base/settings.h"
#include "portal/bi_client.h"
#include "portal/call_failure.h"
#include "portal/connector_descriptions.h"
#include "portal/error_body.h"
#include "portal/list_pages.h"
#include "portal/pacing.h"
#include "portal/rest_client.h"
#include "service/catalogue.h"
#include "table/description_table.h"

namespace btx {
namespace {

struct OwnTitle {
  std::string_view table;
  std::string_view title;
};

// Titles for the catalogue's tables where the connector's list names none (every REST table, and a BI
// table the connector does not list).
// clang-format off
constexpr std::array<OwnTitle, 36> kOwnTitles = {{
  {"api_user",                   "Users"},
  {"api_department",             "Departments"},
  {"api_crm_status",             "CRM statuses and reference lists"},
  {"api_task",                   "Tasks"},
  {"api_crm_product",            "CRM products"},
  {"api_crm_productsection",     "CRM product sections"},
  {"api_catalog",                "Trade catalogs"},
  {"api_crm_invoice",            "Invoices (old)"},
  {"api_crm_quote",              "Quotes"},
  {"api_list",                   "Lists"},
  {"crm_deal",                   "Deals"},
  {"crm_lead",                   "Leads"},
  {"crm_deal_uf",                "Deal custom fields"},
  {"crm_lead_uf",                "Lead custom fields"},
  {"crm_deal_stage_history",     "Deal stage history"},
  {"crm_lead_status_history",    "Lead status history"},
  {"crm_company",                "Companies"},
  {"crm_contact",                "Contacts"},
  {"crm_company_uf",             "Company custom fields"},
  {"crm_contact_uf",             "Contact custom fields"},
  {"crm_activity",               "Activities"},
  {"crm_lead_product_row",       "Lead product rows"},
  {"crm_deal_product_row",       "Deal product rows"},
  {"crm_smart_proc",             "Smart process types"},
  {"crm_stages",                 "CRM stages"},
  {"crm_entity_relation",        "CRM entity relations"},
  {"crm_automated_solution",     "Automated solutions"},
  {"user",                       "Users"},
  {"task_stages",                "Task stages"},
  {"socialnetwork_group",        "Workgroups"},
  {"task",                       "Tasks"},
  {"crm_product",                "Products"},
  {"crm_product_property",       "Product properties"},
  {"crm_product_property_value", "Product property values"},
  {"task_uf",                    "Task custom fields"},
  {"telephony_call",             "Telephony calls"},
}};
// clang-format on

// The deal pipelines are the categories of entity type 2.
constexpr std::string_view kDealEntityType = "2";
constexpr std::string_view kDealPipelinesTitle = "Deal pipelines";

// The list's own columns, and their titles with header=title.
constexpr std::string_view kTableColumn = "table";
constexpr std::string_view kKindColumn = "kind";
constexpr std::string_view kTitleColumn = "title";

// The sources, as the access log's detail names them.
constexpr std::string_view kConnectorSource = "gds.php?show_tables";
constexpr std::string_view kRefusedSourcesDetail = "sources refused: ";

std::string_view own_title(std::string_view table) {
  for (const OwnTitle& row : kOwnTitles) {
    if (row.table == table) return row.title;
  }
  return table;
}

std::string instance_name(std::string_view family_name, std::string_view number) {
  std::string name(family_name);
  name += '_';
  name += number;
  return name;
}

// How a source failed, kept so that the first failure can be the answer when every source fails.
struct SourceFailure {
  std::string_view source;
  CallFailure call = CallFailure::none;  // the call failed
  std::string error_body;                // else: the portal's error body, or empty
  bool connector = false;                // a connector reply (relayed as a window's; shape: a silent stop)
};

// Answers the request with a source's failure, as the export that made the call would.
void answer_failure(TableWriter& w, const SourceFailure& failure) {
  if (failure.call != CallFailure::none) {
    // The sources' calls leave the outcome to this reader: here the answer is the failure.
    if (failure.call != CallFailure::client_gone) {
      set_request_outcome(RequestOutcome::portal_unreachable, call_failure_cause(failure.call));
    }
    answer_failed_call_if_nothing_written(w, failure.call);
  } else if (!failure.error_body.empty()) {
    relay_portal_error(w, failure.error_body, failure.connector ? RelayForm::error_only : RelayForm::full);
  } else if (failure.connector) {
    set_request_outcome(RequestOutcome::stopped_early, "the connector's table list is not an array");
  } else {
    abandon_request("table list: " + std::string(failure.source) + " reply of another shape");
  }
}

// Reads one source's reply with `read`; a failed call, an error body or a reply of another shape is noted
// as that source's failure.
template <class Read>
auto read_source(std::string_view source, bool connector, CallFailure call, const std::string& reply,
                 Read read, std::vector<SourceFailure>& failures) -> decltype(read(reply)) {
  if (call != CallFailure::none) {
    failures.push_back({source, call, {}, connector});
    return std::nullopt;
  }
  if (is_portal_error_body(reply)) {
    failures.push_back({source, CallFailure::none, reply, connector});
    return std::nullopt;
  }
  auto read_reply = read(reply);
  if (!read_reply) failures.push_back({source, CallFailure::none, {}, connector});
  return read_reply;
}

// What the list holds for one instance beside its two texts: the instance and the rows it names.
constexpr std::int64_t kInstanceOverheadBytes = 4 * static_cast<std::int64_t>(sizeof(TableListRow));

// Reads a REST source whole, page by page, its instances through `read`; nullopt with its failure noted
// when a page of it fails, is an error body or is of another shape (a list cut short would name some
// tables and not others without saying so). Every REST call but the table list's first takes the page
// pause before it, where calls are paced by pauses; `rest_calls` counts them. What the instances hold is
// charged to `held` page by page, so a portal that names a next page for ever meets the memory limit
// (the request refused as overloaded) instead of growing the list without end.
std::optional<std::vector<FamilyInstance>> read_rest_source(
    TableWriter& w, std::string_view webhook, std::string_view method, std::string_view query,
    std::optional<std::vector<FamilyInstance>> (*read)(std::string_view), int& rest_calls, MemoryPart& held,
    std::vector<SourceFailure>& failures) {
  std::vector<FamilyInstance> instances;
  std::int64_t bytes = held.held();
  ListPagesRead pages = read_list_pages(
      query,
      [&](std::string_view page) {
        if (rest_calls++ != 0 && !bucket_pacing()) pause_unless_client_leaves(w, settings().page_pause);
        if (w.flush_and_check_client_gone()) return RestReply{{}, CallFailure::client_gone};
        return paced_list_call(webhook, method, page, w);
      },
      [&](std::string_view reply) -> std::optional<std::size_t> {
        std::optional<std::vector<FamilyInstance>> page = read(reply);
        if (!page) return std::nullopt;
        const std::size_t records = page->size();
        for (FamilyInstance& instance : *page) {
          bytes += static_cast<std::int64_t>(instance.number.size() + 3 * instance.title.size()) +
                   kInstanceOverheadBytes;
          instances.push_back(std::move(instance));
        }
        if (!held.raise_to(bytes)) throw_if_request_memory_refused();
        return records;
      });
  if (pages.end == ListPagesEnd::whole) return instances;
  // The reading's failure is the source's: a failed call, an error body, or neither (another shape).
  failures.push_back({method, pages.failure, std::move(pages.error_body), false});
  return std::nullopt;
}

std::string refused_sources_detail(const std::vector<SourceFailure>& failures) {
  std::string detail(kRefusedSourcesDetail);
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i != 0) detail += ", ";
    detail += failures[i].source;
  }
  return detail;
}

}  // namespace

std::vector<ColumnDescription> table_list_columns() {
  std::vector<ColumnDescription> columns;
  for (const auto& [code, title] :
       {std::pair{kTableColumn, "Table"}, std::pair{kKindColumn, "Kind"}, std::pair{kTitleColumn, "Title"}}) {
    ColumnDescription column;
    column.code = std::string(code);
    column.title = title;
    columns.push_back(std::move(column));
  }
  return columns;
}

std::vector<TableListRow> table_list_rows(const TableListSources& sources) {
  std::vector<TableListRow> rows;
  auto title_of = [&](std::string_view table) -> std::string {
    if (sources.connector_titles) {
      for (const auto& [name, title] : *sources.connector_titles) {
        if (name == table && !title.empty()) return title;
      }
    }
    return std::string(own_title(table));
  };
  for (const RestCatalogueRow& row : rest_catalogue()) {
    if (!is_family_name(row.name))
      rows.push_back({std::string(row.name), table_kind::kRest, title_of(row.name)});
  }
  for (const BiCatalogueRow& row : bi_catalogue()) {
    if (!is_family_name(row.name))
      rows.push_back({std::string(row.name), table_kind::kBi, title_of(row.name)});
  }
  if (sources.smart_processes) {
    for (const FamilyInstance& type : *sources.smart_processes) {
      rows.push_back({instance_name(family::kCrmItem, type.number), table_kind::kRest, type.title});
      rows.push_back({instance_name(family::kDynamicItems, type.number), table_kind::kBi, type.title});
      rows.push_back({instance_name(family::kCrmCategory, type.number), table_kind::kRest, type.title});
    }
    rows.push_back({instance_name(family::kCrmCategory, kDealEntityType), table_kind::kRest,
                    std::string(kDealPipelinesTitle)});
  }
  if (sources.lists) {
    for (const FamilyInstance& list : *sources.lists) {
      rows.push_back({instance_name(family::kListElement, list.number), table_kind::kRest, list.title});
      rows.push_back({instance_name(family::kListField, list.number), table_kind::kRest, list.title});
    }
  }
  return rows;
}

void export_table_list(TableWriter& w, const RequestValues& request) {
  const std::vector<ColumnDescription> columns = table_list_columns();
  if (request.describe || w.headers_only()) {
    if (!w.headers_only()) write_description_table(w, columns);
    set_request_outcome(RequestOutcome::complete);
    return;
  }

  std::vector<SourceFailure> failures;
  TableListSources sources;
  CallFailure call = CallFailure::none;
  MemoryPart held(current_request_memory());  // the instances, until the list is written
  {
    // A source that fails leaves out its rows; the outcome is said below, by what the client gets.
    const OptionalCallsScope optional_calls;

    if (w.flush_and_check_client_gone()) return;
    const std::string connector_reply = bi_table_list_call(request.address, request.key, &call);
    sources.connector_titles =
        read_source(kConnectorSource, true, call, connector_reply, read_connector_table_titles, failures);

    int rest_calls = 0;
    sources.smart_processes = read_rest_source(w, request.webhook, kSmartProcessTypesMethod, "",
                                               read_smart_process_types, rest_calls, held, failures);
    if (w.flush_and_check_client_gone()) return;
    sources.lists = read_rest_source(w, request.webhook, kListsMethod, kListsQuery, read_lists, rest_calls,
                                     held, failures);
    if (w.flush_and_check_client_gone()) return;
  }

  if (failures.size() == 3) return answer_failure(w, failures.front());

  std::vector<std::string> header;
  for (const ColumnDescription& column : columns) header.push_back(column.code);
  if (request.header == HeaderNames::title) header = titled_header(header, columns);
  w.write_header({header.begin(), header.end()});
  const std::vector<TableListRow> rows = table_list_rows(sources);
  for (const TableListRow& row : rows) {
    const std::array<std::string_view, 3> cells = {row.table, row.kind, row.title};
    w.write_text_row(cells);
  }
  w.end_table();
  current_request_stats().rows += static_cast<std::int64_t>(rows.size());
  // The list is whole: the outcome is "complete", and the detail names what is missing.
  set_request_outcome(RequestOutcome::complete);
  if (!failures.empty()) add_request_detail(refused_sources_detail(failures));
  for (const SourceFailure& failure : failures) {
    if (failure.call != CallFailure::none || !is_lasting_refusal(failure.error_body)) {
      current_request_stats().left_out_for_now = true;
    }
  }
}

}  // namespace btx
