// Typed cells: the classification of a text by its column's type, and the three forms a writer applies it
// in (a JSON cell from a decoded text, a JSON cell rewritten where the reader wrote it, a text-table field).
#include "table/typed_cells.h"

#include "json/escape.h"
#include "json/literals.h"
#include "json/number.h"

namespace btx {
namespace {

constexpr std::string_view kZeroDate = "0000-00-00";
constexpr std::string_view kZeroDatetime = "0000-00-00 00:00:00";

// The lengths of the date forms: a day, a day and a time of day, and those with an offset after them.
constexpr std::size_t kDayLength = 10;         // YYYY-MM-DD
constexpr std::size_t kDayTimeLength = 19;     // YYYY-MM-DDTHH:MM:SS
constexpr std::size_t kWithOffsetLength = 25;  // YYYY-MM-DDTHH:MM:SS+hh:mm

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether text[at..] holds `pattern`, where '9' stands for any digit and every other byte for itself.
bool matches(std::string_view text, std::size_t at, std::string_view pattern) {
  if (text.size() < at + pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = text[at + i];
    if (pattern[i] == '9' ? !is_digit(c) : c != pattern[i]) return false;
  }
  return true;
}

bool is_day(std::string_view text) { return matches(text, 0, "9999-99-99"); }
bool is_time_of_day(std::string_view text, std::size_t at) { return matches(text, at, "99:99:99"); }
bool is_offset(std::string_view text, std::size_t at) {
  return text.size() > at && (text[at] == '+' || text[at] == '-') && matches(text, at + 1, "99:99");
}

// YYYY-MM-DDTHH:MM:SS±hh:mm, the portal's datetime form.
bool is_datetime_with_offset(std::string_view text) {
  return text.size() == kWithOffsetLength && is_day(text) && text[kDayLength] == 'T' &&
         is_time_of_day(text, kDayLength + 1) && is_offset(text, kDayTimeLength);
}

// A day followed by a time of day ("T" or a blank between them), with or without an offset.
bool is_day_with_time(std::string_view text) {
  if (text.size() != kDayTimeLength && text.size() != kWithOffsetLength) return false;
  if (!is_day(text) || (text[kDayLength] != 'T' && text[kDayLength] != ' ')) return false;
  if (!is_time_of_day(text, kDayLength + 1)) return false;
  return text.size() == kDayTimeLength || is_offset(text, kDayTimeLength);
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?: the JSON number grammar.
bool is_json_number(std::string_view text) {
  std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i - start;
  };
  const std::size_t integer_start = i;
  const std::size_t integer_digits = digits();
  if (integer_digits == 0 || (text[integer_start] == '0' && integer_digits > 1)) return false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

TypedText classify_number(std::string_view text) {
  if (text.empty()) return TypedText::null;
  return is_exact_number_text(text) ? TypedText::number : TypedText::text;
}

TypedText classify_boolean(std::string_view text) {
  if (text.empty()) return TypedText::null;
  if (text == "Y" || text == "1" || text == "true") return TypedText::true_value;
  if (text == "N" || text == "0" || text == "false") return TypedText::false_value;
  return TypedText::text;
}

bool is_empty_date(std::string_view text) {
  return text.empty() || text == kZeroDate || text == kZeroDatetime;
}

void append_quoted(std::string_view text, std::string& out) {
  out.push_back('"');
  json::detail::append_escaped_valid_text(text, out);
  out.push_back('"');
}

// The wall-clock form of a datetime with an offset: its day, a blank, its time of day.
void append_wall_clock(std::string_view text, std::string& out) {
  out.append(text.substr(0, kDayLength));
  out.push_back(' ');
  out.append(text.substr(kDayLength + 1, kDayTimeLength - kDayLength - 1));
}

}  // namespace

bool is_exact_number_text(std::string_view text) {
  if (!is_json_number(text)) return false;
  if (json::detail::is_shortest_form(text)) return true;  // most numbers: no digits to compare
  double x;
  if (!json::detail::read_number_exactly(text, x)) return false;
  thread_local std::string written;
  written.clear();
  json::append_number(x, written);
  return written == text;
}

TypedText classify_text(std::string_view text, ColumnType type) {
  switch (type) {
    case ColumnType::integer:
    case ColumnType::number:
      return classify_number(text);
    case ColumnType::boolean:
      return classify_boolean(text);
    case ColumnType::datetime:
      if (is_empty_date(text)) return TypedText::null;
      return is_datetime_with_offset(text) ? TypedText::wall_clock : TypedText::text;
    case ColumnType::date:
      if (is_empty_date(text)) return TypedText::null;
      return is_day_with_time(text) ? TypedText::calendar_day : TypedText::text;
    case ColumnType::text:
    case ColumnType::json:
      break;
  }
  return TypedText::text;
}

void append_typed_text_cell(std::string_view text, ColumnType type, CellStyle style, std::string& out) {
  switch (classify_text(text, type)) {
    case TypedText::text:
      return append_quoted(text, out);
    case TypedText::null:
      out.append(json::detail::kNullLiteral);
      return;
    case TypedText::true_value:
      out.append(json::detail::kTrueLiteral);
      return;
    case TypedText::false_value:
      out.append(json::detail::kFalseLiteral);
      return;
    case TypedText::number:
      out.append(text);
      return;
    case TypedText::wall_clock:
      if (style == CellStyle::json) return append_quoted(text, out);
      out.push_back('"');
      append_wall_clock(text, out);
      out.push_back('"');
      return;
    case TypedText::calendar_day:
      if (style == CellStyle::json) return append_quoted(text, out);
      append_quoted(text.substr(0, kDayLength), out);
      return;
  }
}

void append_typed_value(json::ReplyValue& value, const ColumnDescription& column, CellStyle style,
                        std::string& out) {
  if (value.type() == json::Type::text) return append_typed_text_cell(value.text(), column.type, style, out);
  if (!value.is_array() || !column.multiple) return value.append_cell(out);
  out.push_back('[');
  bool first = true;
  value.for_each_element([&](json::ReplyValue& element) {
    if (!first) out.push_back(',');
    first = false;
    if (element.type() == json::Type::text) {
      append_typed_text_cell(element.text(), column.type, style, out);
    } else {
      element.append_cell(out);
    }
  });
  out.push_back(']');
}

void retype_encoded_text(std::string& cell, std::size_t begin, ColumnType type, CellStyle style) {
  // Every text a typed form comes from is written without escapes, so the encoding's bytes between its
  // quotes are the text itself; a text with an escape is none of those forms and stays.
  const std::size_t inner = begin + 1;
  const std::string_view text(cell.data() + inner, cell.size() - inner - 1);
  switch (classify_text(text, type)) {
    case TypedText::text:
      return;
    case TypedText::null:
      cell.resize(begin);
      cell.append(json::detail::kNullLiteral);
      return;
    case TypedText::true_value:
      cell.resize(begin);
      cell.append(json::detail::kTrueLiteral);
      return;
    case TypedText::false_value:
      cell.resize(begin);
      cell.append(json::detail::kFalseLiteral);
      return;
    case TypedText::number:
      cell.erase(cell.size() - 1);
      cell.erase(begin, 1);
      return;
    case TypedText::wall_clock:
      if (style == CellStyle::json) return;
      cell[inner + kDayLength] = ' ';
      cell.resize(inner + kDayTimeLength);
      cell.push_back('"');
      return;
    case TypedText::calendar_day:
      if (style == CellStyle::json) return;
      cell.resize(inner + kDayLength);
      cell.push_back('"');
      return;
  }
}

void append_typed_text_field(std::string_view text, ColumnType type, TextDialect dialect, std::string& out) {
  switch (classify_text(text, type)) {
    case TypedText::text:
    case TypedText::number:
      return append_text_field(text, dialect, out);
    case TypedText::null:
      return;
    case TypedText::true_value:
      out.append(json::detail::kTrueLiteral);
      return;
    case TypedText::false_value:
      out.append(json::detail::kFalseLiteral);
      return;
    case TypedText::wall_clock:
      return append_wall_clock(text, out);
    case TypedText::calendar_day:
      out.append(text.substr(0, kDayLength));
      return;
  }
}

}  // namespace btx
