// An entity set's answer, written from the table an export writes: the exporters write their header row and
// rows to this writer as to any table writer, and it writes one JSON object per row that the `$filter`
// keeps, after `$skip`, up to `$top` or the page's size, members named as the entity type names them.
//
// `{"@odata.context":"$metadata#TABLE","value":[{...},...]}` is the whole answer; a page that ends before the
// table does ends with `"@odata.nextLink"`, which resumes after the last row sent, or, for a table read in
// windows, at the next window: such a page ends at the end of the window in which it reached its size, so
// it may hold up to one window's rows more than that. Once the answer has all
// it will hold, the writer stops the export by throwing `EnoughRows`, which the feed catches, so no portal
// call is spent on rows that would be thrown away. An error the export meets is handed to `on_error`, which
// answers it while nothing was sent and abandons the request otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "odata/entity_model.h"
#include "odata/query_options.h"
#include "table/table_writer.h"

namespace btx::odata {

// Thrown by the writer once the answer is complete before the table is.
struct EnoughRows {};

// The member value of a cell, from its encoding as the JSON answer writes it; the one place that decides
// how a property's values are written.
void append_member_value(std::string& out, std::string_view encoded_cell, const Property& property);
std::string member_value(std::string_view encoded_cell, const Property& property);

// The properties `filter` reads, added to `out` (each once).
void filter_properties(const FilterNode& filter, std::vector<std::size_t>& out);

// How a next page resumes where this one ended.
enum class Resumption {
  // The $skiptoken counts the rows sent so far; a next page reads the table again and passes over them
  // (`rows_before`, with $skip), and $top counts them.
  rows_passed,
  // The $skiptoken is the last key sent, rows come in ascending key order, and the export of a next page
  // reads above that key, with what remains of $top and no $skip.
  after_key,
  // The $skiptoken is where the next window starts (TableWriter::end_window), and the export of a next
  // page asks only the windows from there on, with what remains of $top and no $skip.
  at_window,
};

struct EntitySetPage {
  std::string context;  // the @odata.context value
  // The next link for `skiptoken`, after `rows_sent` rows of this answer; unset: no paging.
  std::function<std::string(std::string_view skiptoken, std::int64_t rows_sent)> next_link;
  std::int64_t page_rows = 0;  // rows after which the page ends with the link; 0: never
  Resumption resumption = Resumption::rows_passed;
  std::int64_t rows_before = 0;  // rows earlier pages sent, when they are passed over
};

class EntitySetWriter final : public WindowedTableWriter<json::EncodedElements> {
 public:
  // `on_error` gets a message the export would have put in the error envelope.
  EntitySetWriter(BodyWriter& body, const EntityType& type, const QueryOptions& options, EntitySetPage page,
                  std::function<void(std::string_view message)> on_error);

  void write_header(const std::vector<std::string_view>& names) override;
  void begin_row(std::size_t encoded_size) override;
  void add_encoded_cell(std::string_view cell) override;
  void end_row() override;
  std::size_t write_reply_rows() override;
  void end_window(std::string_view next_window_start) override;
  // Not once the windows ahead are expected, at the rows a window has brought so far, to fill the answer.
  bool window_ahead_wanted(std::size_t windows_ahead) const override;
  void end_table() override;
  void write_error(std::string_view message) override;
  void finish() override;

  // Whether the answer was ended (complete, with its link, or by an error).
  bool closed() const { return closed_; }
  // Rows of the answer written so far.
  std::int64_t rows_written() const { return written_; }

 private:
  // A row's encoded cells, by column, held in one buffer that every row reuses.
  struct RowCells {
    std::string bytes;
    std::vector<std::size_t> ends;  // of each cell in `bytes`
    void clear() {
      bytes.clear();
      ends.clear();
    }
    void reserve(std::size_t size) { bytes.reserve(size); }
    void add(std::string_view cell) {
      bytes.append(cell);
      end_cell();
    }
    void end_cell() { ends.push_back(bytes.size()); }  // the bytes appended since the last end are a cell
    std::size_t size() const { return ends.size(); }
    std::string_view operator[](std::size_t i) const {
      const std::size_t begin = i == 0 ? 0 : ends[i - 1];
      return std::string_view(bytes).substr(begin, ends[i] - begin);
    }
  };

  void take_row(const RowCells& cells);
  std::optional<std::string_view> cell_of(std::size_t property, const RowCells& cells) const;
  void write_start();
  void close(std::string_view next_link_token);

  const EntityType& type_;
  const QueryOptions& options_;
  EntitySetPage page_;
  std::function<void(std::string_view)> on_error_;
  std::vector<std::optional<std::size_t>> property_of_column_;  // by the export's column order
  std::vector<std::optional<std::size_t>> column_of_property_;  // the last column showing each property
  std::vector<std::size_t> written_properties_;
  std::vector<std::string> member_heads_;  // by written property: `"NAME":`, after a comma but the first
  RowCells cells_;                         // the row being built
  std::vector<json::Value> values_;        // the row by property, for the filter
  std::string object_;                     // the row's object as written
  std::int64_t rows_read_ = 0;             // rows the export wrote
  std::int64_t passed_ = 0;                // of them, passed over for $skip and the rows of earlier pages
  std::int64_t written_ = 0;               // rows of this answer
  std::int64_t kept_ = 0;                  // rows the filter kept, those passed over included
  std::int64_t windows_ended_ = 0;         // BI windows whose rows were all taken
  std::string last_key_cell_;              // the encoded key of the last row written
  bool header_seen_ = false;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace btx::odata
