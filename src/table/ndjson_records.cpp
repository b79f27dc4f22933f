// The line encoder of BI window replies: it walks the reply once and writes each row as an object, its cells
// in the cell encoding straight from simdjson's values (the cell sink), each after its member name.
#include "table/ndjson_records.h"

#include "json/cell_sink.h"
#include "json/escape.h"
#include "json/reader_state.h"
#include "json/walk.h"
#include "table/encoded_cells.h"
#include "table/window_typing.h"

namespace btx {
namespace {

using namespace json::detail;

constexpr char kNdjsonLineEnd = '\n';

// The walk's sink for one element of a BI reply. The row's own array becomes the object's braces and its
// elements the members; everything inside a cell goes to the cell sink as it is. In `plain` mode (a header
// row) the element is written in the cell encoding alone.
class LineSink {
 public:
  LineSink(std::string& out, ReaderState& state) : out_(out), cells_(out, state) {}

  void start(const std::vector<std::string>* names, bool plain, WindowTyping* typing) {
    names_ = names;
    typing_ = typing;
    plain_ = plain;
    depth_ = 0;
    column_ = 0;
  }

  void begin_array() {
    if (plain_) return cells_.begin_array();
    if (depth_ == 0) {
      row_is_array_ = true;
      depth_ = 1;
      out_.push_back('{');
      return;
    }
    before_cell();
    ++depth_;
    cells_.begin_array();
  }
  void begin_object() {
    if (plain_) return cells_.begin_object();
    if (depth_ == 0) {
      open_single_cell_row();
    } else {
      before_cell();
    }
    ++depth_;
    cells_.begin_object();
  }
  void end_array() {
    if (plain_) return cells_.end_array();
    if (--depth_ == 0) {
      out_.push_back('}');
      return;
    }
    cells_.end_array();
  }
  void end_object() {
    if (plain_) return cells_.end_object();
    cells_.end_object();
    if (--depth_ == 0) out_.push_back('}');  // a row that is an object
  }
  void separator() {
    if (!plain_ && depth_ == 1 && row_is_array_) {
      out_.push_back(',');
      ++column_;
      return;
    }
    cells_.separator();
  }
  error_code key(od::field& field) { return cells_.key(field); }
  error_code number(od::value& value) {
    if (plain_) return cells_.number(value);
    if (depth_ == 0) return single_scalar_row([&] { return cells_.number(value); });
    before_cell();
    return cells_.number(value);
  }
  error_code string(od::value& value) {
    if (plain_) return cells_.string(value);
    if (depth_ == 0) return single_scalar_row([&] { return cells_.string(value); });
    before_cell();
    const std::size_t begin = out_.size();
    BTX_TRY(cells_.string(value));
    // A text of the row's own array in the type of its column.
    if (typing_ != nullptr && depth_ == 1 && row_is_array_) {
      const ColumnType type = typing_->type_at(column_);
      if (typing_->changes(type)) retype_encoded_text(out_, begin, type, typing_->style());
    }
    return simdjson::SUCCESS;
  }
  void boolean(bool flag) {
    if (plain_) return cells_.boolean(flag);
    if (depth_ == 0) {
      single_scalar_row([&] {
        cells_.boolean(flag);
        return simdjson::SUCCESS;
      });
      return;
    }
    before_cell();
    cells_.boolean(flag);
  }
  void null() {
    if (plain_) return cells_.null();
    if (depth_ == 0) {
      single_scalar_row([&] {
        cells_.null();
        return simdjson::SUCCESS;
      });
      return;
    }
    before_cell();
    cells_.null();
  }

 private:
  // A cell of the row's own array gets its member name first.
  void before_cell() {
    if (depth_ == 1 && row_is_array_) append_member_name_at(*names_, column_, out_);
  }
  void open_single_cell_row() {
    row_is_array_ = false;
    out_.push_back('{');
    append_member_name_at(*names_, 0, out_);
  }
  template <class Write>
  error_code single_scalar_row(Write&& write) {
    open_single_cell_row();
    BTX_TRY(write());
    out_.push_back('}');
    return simdjson::SUCCESS;
  }

  std::string& out_;
  CellSink cells_;
  const std::vector<std::string>* names_ = nullptr;
  WindowTyping* typing_ = nullptr;  // null: texts as the connector wrote them
  bool plain_ = false;
  bool row_is_array_ = false;
  std::size_t depth_ = 0;
  std::size_t column_ = 0;
};

}  // namespace

void append_member_name(std::string_view name, std::string& out) {
  out.push_back('"');
  json::append_escaped_text(name, out);
  out.append("\":");
}

void append_member_name_at(const std::vector<std::string>& names, std::size_t column, std::string& out) {
  if (column < names.size()) {
    out.append(names[column]);
    return;
  }
  out.push_back('"');
  out.append(std::to_string(column + 1));
  out.append("\":");
}

bool encode_ndjson_records(std::string_view reply, std::size_t readable, NdjsonNames& names,
                           json::EncodedRecords& out, bool append, WindowTyping* typing) {
  // Member names make a line longer than the row: a quarter more is room for most tables.
  const bool decoded = encode_array_reply<LineSink>(
      reply, readable, out, [](std::size_t size) { return size + size / 4 + 4096; },
      [&](od::value& value, LineSink& sink, ReaderState& state) -> error_code {
        if (names.elements_before + out.ends.size() == 0) {
          // The header row: its cells name the members; it is no line.
          const std::size_t begin = out.bytes.size();
          sink.start(nullptr, true, nullptr);
          BTX_TRY(walk(value, sink, state.frames, 1));
          std::vector<std::string> cells;
          for_each_encoded_cell(std::string_view(out.bytes).substr(begin),
                                [&](std::string_view cell) { append_cell_name(cell, cells.emplace_back()); });
          out.bytes.resize(begin);
          // The codes, before any retitling, tell the typing which position holds which column.
          if (typing != nullptr) {
            for (const std::string& code : cells) typing->add_header_code(code);
          }
          if (names.retitle && !names.known) cells = names.retitle(cells);
          names.pending.clear();
          for (const std::string& name : cells) append_member_name(name, names.pending.emplace_back());
          return simdjson::SUCCESS;
        }
        sink.start(&names.current(), false, typing);
        BTX_TRY(walk(value, sink, state.frames, 1));
        out.bytes.push_back(kNdjsonLineEnd);
        return simdjson::SUCCESS;
      },
      append);
  if (decoded) names.elements_before += out.ends.size();
  return decoded;
}

}  // namespace btx
