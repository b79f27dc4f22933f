// The table list (`table=_tables`): every table this portal can export, with its kind and a title, as a
// table like any other (header table, kind, title; every format).
//
// The catalogue names that are tables by themselves come first, titled by the BI connector's own table
// list where it names them, else by a short title of ours. Then one row per instance of the numbered
// families that the portal has: for each smart process type its items (REST and BI) and pipelines, the
// deal pipelines, and for each list its elements and fields. Three sources: the connector's table list (one
// call), crm.type.list and lists.get (each read whole, page by page: list_pages.h). A source the portal
// refuses, or that fails on any page, leaves out its rows and is named in the access log's detail, and the
// list is complete without it; when every source fails, the first failure is the answer, as for any
// export. The instances are held until the list is written, charged to the request's memory page by page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "portal/instance_lists.h"
#include "service/intake.h"
#include "table/column_description.h"
#include "table/table_writer.h"

namespace btx {

inline constexpr std::string_view kTableListName = "_tables";

struct TableListRow {
  std::string table;
  std::string_view kind;  // "rest" or "bi"
  std::string title;
};

// What the sources gave; nullopt for a source that failed.
struct TableListSources {
  std::optional<std::vector<std::pair<std::string, std::string>>> connector_titles;  // name -> title
  std::optional<std::vector<FamilyInstance>> smart_processes;
  std::optional<std::vector<FamilyInstance>> lists;
};

// The rows of the table list from what the sources gave.
std::vector<TableListRow> table_list_rows(const TableListSources& sources);

// The descriptions of the table list's three columns.
std::vector<ColumnDescription> table_list_columns();

// Answers `table=_tables`: the list, its description (describe=1), or for HEAD the headers alone.
void export_table_list(TableWriter& w, const RequestValues& request);

}  // namespace btx
