// What a column of an exported table is, as the portal describes it: its code (the header cell), a human
// title, the type its values are read as, whether it holds several values, the portal's own type text, and
// where the labels of its values come from.
//
// The REST tables' descriptions come from their fields methods (read once, with the column list); the BI
// tables' from the connector's description call. The description answer, typed cells, human titles, labels
// and the typed download formats all read this one form.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace btx {

// The type a column's values are read as. A value is written in its column's type only where nothing of
// it is lost; every other value keeps the form the portal gave it.
enum class ColumnType { integer, number, boolean, date, datetime, text, json };

// Where the labels of a column's values come from.
enum class LabelSource {
  none,
  items,   // the description's own id -> label list (enumeration items, task values, list display values)
  status,  // the portal's status list of one status entity (`status_entity`)
  users,   // the portal's users, by identifier
};

struct ColumnDescription {
  std::string code;   // the column's name in the header row
  std::string title;  // the human title; the code where the portal gives none
  ColumnType type = ColumnType::text;
  bool multiple = false;    // the value is an array whose elements are of `type`
  std::string source_type;  // the portal's own type text, unchanged; empty when it gives none
  LabelSource label_source = LabelSource::none;
  std::string status_entity;  // for LabelSource::status: the status entity, e.g. DEAL_STAGE
  std::vector<std::pair<std::string, std::string>> items;  // for LabelSource::items: id -> label
};

}  // namespace btx
