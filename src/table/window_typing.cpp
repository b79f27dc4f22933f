// The typed element encoder of BI windows: the cell sink of the untyped path, with each text cell of a data
// row retyped where it was written.
#include "table/window_typing.h"

#include <utility>

#include "json/cell_sink.h"
#include "json/code_unit.h"
#include "json/reader_state.h"
#include "json/walk.h"

namespace btx {

WindowTyping::WindowTyping(std::vector<ColumnDescription> columns, CellStyle style)
    : columns_(std::move(columns)), style_(style) {}

void WindowTyping::add_header_code(std::string_view code) {
  ColumnType type = ColumnType::text;
  for (const ColumnDescription& column : columns_) {
    if (column.code == code) {
      type = column.type;
      break;
    }
  }
  position_types_.push_back(type);
}

namespace {

using namespace json::detail;

// The walk's sink for one element: the cell sink's bytes, with the row's own cells (depth 1 of a row array)
// counted by position; in the header row their codes are learnt, in a data row their texts are typed.
class TypedCellSink {
 public:
  TypedCellSink(std::string& out, ReaderState& state) : out_(out), cells_(out, state) {}

  void start_element(WindowTyping& typing, bool header) {
    typing_ = &typing;
    header_ = header;
    depth_ = 0;
    position_ = 0;
    row_is_array_ = false;
  }

  void begin_array() {
    note_header_cell({});
    if (depth_++ == 0) row_is_array_ = true;
    cells_.begin_array();
  }
  void begin_object() {
    note_header_cell({});
    ++depth_;
    cells_.begin_object();
  }
  void end_array() {
    --depth_;
    cells_.end_array();
  }
  void end_object() {
    --depth_;
    cells_.end_object();
  }
  void separator() {
    if (depth_ == 1) ++position_;
    cells_.separator();
  }
  error_code key(od::field& field) { return cells_.key(field); }
  error_code number(od::value& value) {
    note_header_cell({});
    return cells_.number(value);
  }
  error_code string(od::value& value) {
    if (!is_row_cell()) return cells_.string(value);
    od::raw_json_string raw;
    BTX_TRY(value.get_raw_json_string().get(raw));
    const auto* text = reinterpret_cast<const unsigned char*>(raw.raw());
    const std::size_t begin = out_.size();
    if (!append_raw_string(text, out_)) return simdjson::STRING_ERROR;
    if (header_) {
      code_.clear();
      append_unescaped(text, code_);
      typing_->add_header_code(code_);
      return simdjson::SUCCESS;
    }
    const ColumnType type = typing_->type_at(position_);
    if (typing_->changes(type)) retype_encoded_text(out_, begin, type, typing_->style());
    return simdjson::SUCCESS;
  }
  void boolean(bool flag) {
    note_header_cell({});
    cells_.boolean(flag);
  }
  void null() {
    note_header_cell({});
    cells_.null();
  }

 private:
  bool is_row_cell() const { return depth_ == 1 && row_is_array_; }
  // A header cell that is no text names no column, but holds its position.
  void note_header_cell(std::string_view code) {
    if (header_ && is_row_cell()) typing_->add_header_code(code);
  }

  std::string& out_;
  CellSink cells_;
  WindowTyping* typing_ = nullptr;
  bool header_ = false;
  std::size_t depth_ = 0;
  std::size_t position_ = 0;
  bool row_is_array_ = false;
  std::string code_;
};

}  // namespace

bool encode_typed_array_elements(std::string_view reply, std::size_t readable, WindowTyping& typing,
                                 json::EncodedElements& out, bool append) {
  const bool decoded = encode_array_reply<TypedCellSink>(
      reply, readable, out, [](std::size_t size) { return size + size / 8 + 4096; },
      [&](od::value& value, TypedCellSink& sink, ReaderState& state) -> error_code {
        sink.start_element(typing, typing.is_header_row(out.ends.size()));
        if (!out.ends.empty()) out.bytes.push_back(',');
        return walk(value, sink, state.frames, 1);
      },
      append);
  if (decoded) typing.count_elements(out.ends.size());
  return decoded;
}

}  // namespace btx
