// One list record as one table row: the paged export's cells from the record's members, by column name, and
// the lower bound its identifier gives the next page.
//
// A member fills the column of its exact name; a list element's PROPERTY_ values arrive as objects keyed by
// value id and fill their cell with their values. The member whose name, upper-cased, is the identifier
// field's moves the lower bound (a text as it stands, a number as a decimal integer), unless the list method
// pages by nothing. A record of another shape abandons the request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "export_rest/column_list.h"
#include "export_rest/value_labels.h"
#include "json/reply_visit.h"
#include "table/column_description.h"
#include "table/table_writer.h"
#include "table/typed_cells.h"

namespace btx {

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

// What turning one export's records into rows needs, and its scratch space (kept from record to record).
struct RecordRows {
  // A member name of the record that fills a column or names the identifier field, with what its last member
  // gave. One per name, in the order the names first appear: the order the record's checks go by.
  struct NamedMember {
    std::string name;  // kept for names that are no column's
    std::size_t column = kNoColumn;
    bool names_identifier = false;
    bool property_not_object = false;  // a PROPERTY_ column's value that is not an object
    std::optional<std::string> bound;  // the lower bound the identifier gives, nullopt for another type
    static constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);
  };

  std::unordered_map<std::string_view, std::size_t> index;  // column by exact name (names of the column list)
  std::string id_upper;
  bool list_elements = false;         // PROPERTY_ values arrive as objects
  bool bound_fixed = false;           // the method's identifier never moves the lower bound
  std::vector<std::string> cells;     // the cell encoding of each column's value
  std::vector<std::size_t> named_of;  // column -> its entry in `named`, or kNoColumn when none
  std::vector<NamedMember> named;
  std::vector<std::string> property_values;
  std::vector<CellWriting> writing;      // per column: as the portal wrote them unless typed
  ValueLabels* labels = nullptr;         // null: no label columns
  std::vector<std::string> label_cells;  // per column with labels: the label cell of its value
};

// The rows of `columns` (which must outlive them) for records of `list_method` identified by `id_field`.
RecordRows record_rows(const std::vector<Column>& columns, std::string_view id_field,
                       std::string_view list_method);

// Fills the cells from one record (each column's label cell after it, when it has labels), moves
// `lower_bound`, and writes the row in one write. Of a name the record
// repeats, the last member counts, as in the decoded record.
void write_record(TableWriter& table, RecordRows& rows, json::ReplyValue& record, std::string& lower_bound);

}  // namespace btx
