// The record encoder of BI window replies: it walks the reply once and writes each cell's field straight from
// simdjson's values, by the field rules of csv_cells.h.
#include "table/csv_records.h"

#include "json/cell_sink.h"
#include "json/code_unit.h"
#include "json/literals.h"
#include "json/reader_state.h"
#include "json/walk.h"
#include "table/csv_cells.h"
#include "table/window_typing.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace btx {
namespace {

// Bytes of a reply's raw string that need work in a field: the closing quote, a backslash (an escape), the
// dialect's separator, and line breaks and tabs (which a lenient reply may hold unescaped).
template <TextDialect dialect>
inline const unsigned char* next_field_stop(const unsigned char* p) {
#if defined(__SSE2__)
  const __m128i separator = _mm_set1_epi8(dialect == TextDialect::csv ? ',' : '\t');
  for (;; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
        _mm_or_si128(_mm_cmpeq_epi8(v, separator), _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                                                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')))));
    if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits))) return p + __builtin_ctz(mask);
  }
#else
  for (;; ++p) {
    const unsigned char c = *p;
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == (dialect == TextDialect::csv ? ',' : '\t')) {
      return p;
    }
  }
#endif
}

// Decodes the JSON string at p (just after its opening quote) into `text`; false when an escape is invalid
// or a lone surrogate (the reply is then repaired and read again).
bool decode_raw_string(const unsigned char* p, std::string& text) {
  text.clear();
  return json::detail::append_unescaped(p, text);
}

// The walk's sink for one element of a BI reply: a row array's elements become fields, written straight from
// the reply; an array or object inside it (or a row that is an object) is written in the cell encoding by
// the cell sink into a buffer of its own, which then becomes one field. With a typing, the row's own fields
// are counted by position: the header row's name the columns, a data row's texts are typed.
template <TextDialect dialect>
class RecordSink {
 public:
  RecordSink(std::string& out, json::detail::ReaderState& state) : out_(out), cells_(container_, state) {}

  void start_element(WindowTyping* typing, bool header) {
    typing_ = typing;
    header_ = header;
    position_ = 0;
    row_is_array_ = false;
  }

  void begin_array() {
    note_header_field();
    if (depth_++ == 0) {  // the row itself
      row_is_array_ = true;
      return;
    }
    open_container();
    cells_.begin_array();
  }
  void begin_object() {
    note_header_field();
    ++depth_;
    open_container();
    cells_.begin_object();
  }
  void end_array() {
    --depth_;
    if (open_containers_ == 0) return;  // the end of the row
    cells_.end_array();
    close_container();
  }
  void end_object() {
    --depth_;
    cells_.end_object();
    close_container();
  }
  void separator() {
    if (open_containers_ != 0) {
      cells_.separator();
    } else {
      ++position_;
      out_.push_back(dialect == TextDialect::csv ? ',' : '\t');
    }
  }
  simdjson::error_code key(simdjson::ondemand::field& field) { return cells_.key(field); }
  simdjson::error_code number(simdjson::ondemand::value& value) {
    if (open_containers_ != 0) return cells_.number(value);
    note_header_field();
    return json::detail::append_number_cell(value, out_);
  }
  simdjson::error_code string(simdjson::ondemand::value& value) {
    if (open_containers_ != 0) return cells_.string(value);
    simdjson::ondemand::raw_json_string raw;
    BTX_TRY(value.get_raw_json_string().get(raw));
    const auto* start = reinterpret_cast<const unsigned char*>(raw.raw());
    if (typing_ != nullptr && row_is_array_) {
      if (header_) {
        if (!decode_raw_string(start, text_)) return simdjson::STRING_ERROR;
        typing_->add_header_code(text_);
      } else if (const ColumnType type = typing_->type_at(position_); typing_->changes(type)) {
        return typed_field(start, type) ? simdjson::SUCCESS : simdjson::STRING_ERROR;
      }
    }
    return raw_field(start) ? simdjson::SUCCESS : simdjson::STRING_ERROR;
  }
  void boolean(bool flag) {
    if (open_containers_ != 0) return cells_.boolean(flag);
    note_header_field();
    out_.append(flag ? json::detail::kTrueLiteral : json::detail::kFalseLiteral);
  }
  void null() {
    if (open_containers_ != 0) return cells_.null();
    note_header_field();
  }

 private:
  // A header field that is no text names no column, but holds its position.
  void note_header_field() {
    if (typing_ != nullptr && header_ && depth_ == 1 && open_containers_ == 0 && row_is_array_) {
      typing_->add_header_code({});
    }
  }

  // A text of a typed column: read as it stands when it holds no escape, else decoded first.
  bool typed_field(const unsigned char* start, ColumnType type) {
    const unsigned char* stop = next_field_stop<dialect>(start);
    while (*stop != '"' && *stop != '\\') stop = next_field_stop<dialect>(stop + 1);
    if (*stop == '"') {
      append_typed_text_field(std::string_view(reinterpret_cast<const char*>(start), stop - start), type,
                              dialect, out_);
      return true;
    }
    if (!decode_raw_string(start, text_)) return false;
    append_typed_text_field(text_, type, dialect, out_);
    return true;
  }

  void open_container() {
    if (open_containers_++ == 0) container_.clear();
  }
  void close_container() {
    if (--open_containers_ == 0) append_text_field(container_, dialect, out_);
  }

  // Most texts hold nothing a field must change: their bytes are copied straight from the reply (quoted
  // when CSV needs it for a blank at an end). Others are decoded first.
  bool raw_field(const unsigned char* start) {
    const unsigned char* stop = next_field_stop<dialect>(start);
    if (*stop == '"') {
      const std::string_view text(reinterpret_cast<const char*>(start), stop - start);
      const bool quoted =
          dialect == TextDialect::csv && !text.empty() && (text.front() == ' ' || text.back() == ' ');
      if (quoted) out_.push_back('"');
      out_.append(text);
      if (quoted) out_.push_back('"');
      return true;
    }
    if (!decode_raw_string(start, text_)) return false;
    append_text_field(text_, dialect, out_);
    return true;
  }

  std::string& out_;
  std::string container_;
  std::string text_;
  json::detail::CellSink cells_;
  std::size_t depth_ = 0;
  std::size_t open_containers_ = 0;
  WindowTyping* typing_ = nullptr;
  bool header_ = false;
  std::size_t position_ = 0;  // of the row's field being written
  bool row_is_array_ = false;
};

template <TextDialect dialect>
bool encode_records(std::string_view reply, std::size_t capacity, json::EncodedRecords& out, bool append,
                    WindowTyping* typing) {
  const std::string_view end = record_end(dialect);
  const bool decoded = json::detail::encode_array_reply<RecordSink<dialect>>(
      reply, capacity, out, [](std::size_t size) { return size + 4096; },
      [&](simdjson::ondemand::value& value, RecordSink<dialect>& sink,
          json::detail::ReaderState& state) -> simdjson::error_code {
        if (typing != nullptr) sink.start_element(typing, typing->is_header_row(out.ends.size()));
        BTX_TRY(json::detail::walk(value, sink, state.frames, 1));
        out.bytes.append(end);
        return simdjson::SUCCESS;
      },
      append);
  if (decoded && typing != nullptr) typing->count_elements(out.ends.size());
  return decoded;
}

bool encode_records(std::string_view reply, std::size_t capacity, TextDialect dialect,
                    json::EncodedRecords& out, bool append = false, WindowTyping* typing = nullptr) {
  return dialect == TextDialect::csv ? encode_records<TextDialect::csv>(reply, capacity, out, append, typing)
                                     : encode_records<TextDialect::tsv>(reply, capacity, out, append, typing);
}

}  // namespace

bool encode_array_records(std::string_view reply, TextDialect dialect, json::EncodedRecords& out) {
  return encode_records(reply, reply.size(), dialect, out);
}

bool encode_array_records(const std::string& reply, TextDialect dialect, json::EncodedRecords& out) {
  return encode_records(reply, reply.capacity(), dialect, out);
}

bool encode_array_records(std::string_view reply, std::size_t readable, TextDialect dialect,
                          json::EncodedRecords& out, bool append) {
  return encode_records(reply, readable, dialect, out, append);
}

bool encode_typed_array_records(std::string_view reply, std::size_t readable, TextDialect dialect,
                                WindowTyping& typing, json::EncodedRecords& out, bool append) {
  return encode_records(reply, readable, dialect, out, append, &typing);
}

}  // namespace btx
