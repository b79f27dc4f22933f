/*
 * Turns values in the JSON cell encoding into the row and cell XML of a worksheet, appended to one
 * output string. Rows are built either cell by cell (begin_row, add_cell, end_row) or from a whole
 * JSON element by add_element. Both go through add_value, which picks the cell's form by the
 * value's first byte and, for texts, by the column's type. The value writers return the position
 * after the value, or null when the input ends inside it; they may leave a half-written cell
 * behind, which add_cell and add_element cut off again. The row number, column position and header
 * flag set by begin_row are what each cell's reference and style are made from.
 */
#include "table/xlsx_cells.h"

#include <charconv>

#include "base/utf8.h"
#include "json/code_unit.h"
#include "json/number.h"
#include "table/xml_text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace btx {
namespace {

constexpr std::string_view kInlineString = " t=\"inlineStr\"";
constexpr std::string_view kBoolean = " t=\"b\"";
constexpr std::string_view kPreserveSpace = " xml:space=\"preserve\"";
// An XML parser turns a literal carriage return into a line feed, so it has to be written as a
// character reference to survive.
constexpr std::string_view kCarriageReturn = "&#13;";

// Bytes of a text in the cell encoding that need more than a copy in XML: its closing quote, an escape, the
// characters XML spells as entities, control characters, `_` (which may begin `_xHHHH_`) and 0xEF (which
// begins U+FFFE and U+FFFF). The cell encoding escapes `<`, `>`, `&` and control characters itself, so most
// texts stop only at their closing quote.
inline bool is_text_stop(unsigned char c) {
  return c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c < 0x20 || c == '_' || c == 0xEF;
}

// Finds the first stop byte in [p, end), or returns end. The vector loop takes 16 bytes at a time
// and the byte loop the remainder, so a byte added to is_text_stop needs a comparison here too.
inline const char* next_text_stop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  const __m128i underscore = _mm_set1_epi8('_');
  const __m128i ef = _mm_set1_epi8(static_cast<char>(0xEF));
  const __m128i control_top = _mm_set1_epi8(0x1F);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The unsigned minimum equals the byte itself just when the byte is at most 0x1F. A signed
    // comparison would count UTF-8 bytes from 0x80 up as negative and stop at them.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, control_top), v);  // v <= 0x1F
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, less), _mm_cmpeq_epi8(v, greater))),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, ampersand), _mm_cmpeq_epi8(v, underscore)),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, ef), control)));
    // Bit i of the mask stands for byte i, so the lowest set bit is the earliest stop.
    if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits))) return p + __builtin_ctz(mask);
  }
#endif
  while (p < end && !is_text_stop(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Appends the XML of one character decoded from a \u escape.
void append_code_point(std::uint32_t code_point, std::string& out) {
  switch (code_point) {
    case '<':
      out.append("&lt;");
      return;
    case '>':
      out.append("&gt;");
      return;
    case '&':
      out.append("&amp;");
      return;
    case '\r':
      out.append(kCarriageReturn);
      return;
    case '\t':
    case '\n':
      out.push_back(static_cast<char>(code_point));
      return;
    // XML 1.0 allows neither of these characters, nor the control characters dropped below, even
    // as references.
    case 0xFFFE:
    case 0xFFFF:
      return;
  }
  if (code_point < 0x20) return;
  utf8::append(static_cast<char32_t>(code_point), out);
}

// A loose test that finds where a number ends; it does not check the number's grammar.
bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Reads `count` digits at `text[at]`; false when they are not all digits.
bool read_digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  // On failure `value` may hold the digits read so far, so callers use it only after true.
  if (text.size() < at + count) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 of a date of the proleptic Gregorian calendar.
long days_from_civil(int year, int month, int day) {
  // Counts years from March, which puts the leap day at the end of the year: January and February
  // belong to the year before. For 1970-01-01 that gives year 1969, era 4, year of era 369, day of
  // year 306 and day of era 135080; 4 * 146097 + 135080 - 719468 = 0.
  year -= month <= 2;
  const long era = (year >= 0 ? year : year - 399) / 400;
  const long year_of_era = year - era * 400;
  const long day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// `month` must be 1 to 12, since it indexes the table. 1900 has 28 days in February, 2000 has 29.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Whether `text` is an offset after a time of day: "Z", or a sign and HH, HHMM or HH:MM.
bool is_offset(std::string_view text) {
  if (text == "Z") return true;
  if (text.empty() || (text[0] != '+' && text[0] != '-')) return false;
  int value = 0;
  if (!read_digits(text, 1, 2, value)) return false;
  if (text.size() == 3) return true;
  if (text.size() == 5) return read_digits(text, 3, 2, value);
  return text.size() == 6 && text[3] == ':' && read_digits(text, 4, 2, value);
}

// The seconds of the day of a time "HH:MM[:SS[.fff]]" followed by nothing or an offset.
std::optional<double> time_of_day(std::string_view text) {
  int hours = 0, minutes = 0, seconds = 0;
  if (!read_digits(text, 0, 2, hours) || text.size() < 5 || text[2] != ':' ||
      !read_digits(text, 3, 2, minutes) || hours > 23 || minutes > 59) {
    return std::nullopt;
  }
  std::size_t at = 5;
  double fraction = 0;
  if (at < text.size() && text[at] == ':') {
    if (!read_digits(text, at + 1, 2, seconds) || seconds > 59) return std::nullopt;
    at += 3;
    if (at < text.size() && text[at] == '.') {
      double scale = 0.1;
      std::size_t digits = 0;
      for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits, scale /= 10) {
        fraction += (text[at] - '0') * scale;
      }
      // A point needs at least one digit after it, so "12:30:15." is no time.
      if (digits == 0) return std::nullopt;
    }
  }
  const std::string_view rest = text.substr(at);
  if (!rest.empty() && !is_offset(rest)) return std::nullopt;
  return hours * 3600.0 + minutes * 60.0 + seconds + fraction;
}

}  // namespace

// Letters count without a zero digit, hence the n - 1 in both steps: index 0 is A, 25 is Z, 26 is
// AA. Index 27 starts with n = 28, gives B, then n = 1 gives A; the letters come out last first
// and are appended in reverse as AB.
void append_column_letters(std::size_t index, std::string& out) {
  char letters[8];
  std::size_t count = 0;
  for (std::size_t n = index + 1; n > 0; n = (n - 1) / 26)
    letters[count++] = static_cast<char>('A' + (n - 1) % 26);
  while (count > 0) out.push_back(letters[--count]);
}

// Reads YYYY-MM-DD or DD.MM.YYYY, alone or followed by "T" or a blank and a time of day.
// "2024-01-15T12:00:00" gives 45306.5 with the time and 45306 without. Anything else gives no
// value, and add_typed_text then keeps the text.
std::optional<double> excel_date_serial(std::string_view text, bool with_time) {
  int year = 0, month = 0, day = 0;
  const bool iso = text.size() >= 10 && text[4] == '-' && text[7] == '-' && read_digits(text, 0, 4, year) &&
                   read_digits(text, 5, 2, month) && read_digits(text, 8, 2, day);
  const bool dotted = !iso && text.size() >= 10 && text[2] == '.' && text[5] == '.' &&
                      read_digits(text, 0, 2, day) && read_digits(text, 3, 2, month) &&
                      read_digits(text, 6, 4, year);
  if (!iso && !dotted) return std::nullopt;
  // The month is checked first because days_in_month indexes by it.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  // Excel counts 1900 as a leap year: its serials agree with the calendar from 1900-03-01 on.
  if (year < 1900 || (year == 1900 && month < 3)) return std::nullopt;
  // Counting from 1899-12-30 takes in the leap day Excel adds to 1900: 1900-03-01 is 61 days
  // later, which is its Excel serial.
  const double days = static_cast<double>(days_from_civil(year, month, day) - days_from_civil(1899, 12, 30));
  if (text.size() == 10) return days;
  if (text[10] != 'T' && text[10] != ' ') return std::nullopt;
  const std::optional<double> seconds = time_of_day(text.substr(11));
  if (!seconds) return std::nullopt;
  // A malformed time has already refused the text, even where the time itself is not wanted.
  return with_time ? days + *seconds / 86400.0 : days;
}

// The number goes into the XML as given, and worksheet rows count from 1. It is kept as text
// because each cell reference of the row repeats it; 24 characters hold any 64-bit number, so the
// conversion cannot run out of room.
void WorksheetRows::begin_row(std::uint64_t number, bool header) {
  row_number_.clear();
  char digits[24];
  row_number_.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
  out_.append("<row r=\"").append(row_number_).append("\">");
  column_ = 0;
  header_ = header;
}

void WorksheetRows::end_row() { out_.append("</row>"); }

// `cell` is one complete value, so a number may end where the input does. The column advances even
// when nothing is written, which keeps later cells in their own columns.
void WorksheetRows::add_cell(std::string_view cell) {
  const std::size_t mark = out_.size();
  if (!add_value(cell.data(), cell.data() + cell.size(), true)) out_.resize(mark);
  if (column_ >= kSheetColumns) out_.resize(mark);
  ++column_;
}

// Writes one element as one row and returns the position after it. When the element is not whole,
// `out_` returns to its former length and the result is null, so the same element can be given
// again with more input. An element that is no array becomes a row of one cell.
const char* WorksheetRows::add_element(const char* p, const char* end, bool final, std::uint64_t number,
                                       bool header) {
  const std::size_t mark = out_.size();
  const auto incomplete = [&]() -> const char* {
    out_.resize(mark);
    return nullptr;
  };
  if (p >= end) return incomplete();
  begin_row(number, header);
  if (*p != '[') {
    p = add_value(p, end, final);
    if (p == nullptr) return incomplete();
  } else if (++p < end && *p == ']') {
    ++p;
  } else {
    for (;;) {
      const std::size_t cell_mark = out_.size();
      // Not final even in the last piece of input: inside an array a comma or bracket must still
      // follow the value.
      p = add_value(p, end, false);
      if (p == nullptr || p >= end) return incomplete();
      // Cells beyond the sheet's last column are still read, to find the end of the row, but their
      // XML is taken back.
      if (column_ >= kSheetColumns) out_.resize(cell_mark);
      ++column_;
      if (*p++ != ',') break;  // "]", the end of the row
    }
  }
  end_row();
  return p;
}

void WorksheetRows::write_cell_reference() {
  // The letters of each column are made once and kept across rows. Columns skipped by nulls are
  // filled in on the way, so the index always matches the column.
  while (letters_.size() <= column_) {
    const std::size_t index = letters_.size();
    append_column_letters(index, letters_.emplace_back());
  }
  out_.append("<c r=\"").append(letters_[column_]).append(row_number_).push_back('"');
}

// Leaves the `c` element open; the caller appends the content and the closing tag.
void WorksheetRows::open_cell(std::string_view type_attribute, CellFormat format) {
  write_cell_reference();
  out_.append(type_attribute);
  if (header_) format = CellFormat::header;
  if (format != CellFormat::plain) {
    // The style is written as one digit, so a CellFormat value must stay below 10. The number
    // refers to the workbook's list of cell styles.
    out_.append(" s=\"").push_back(static_cast<char>('0' + static_cast<int>(format)));
    out_.push_back('"');
  }
  out_.push_back('>');
}

const char* WorksheetRows::add_value(const char* p, const char* end, bool final) {
  if (p >= end) return nullptr;
  switch (*p) {
    case '"': {
      const ColumnType type = column_type();
      // The header cell of a date column holds the column's name, so it is written as plain text.
      if (!header_ && (type == ColumnType::date || type == ColumnType::datetime)) {
        return add_typed_text(p, end, type);
      }
      return add_text(p, end);
    }
    case 'n':
      return end - p >= 4 ? p + 4 : nullptr;  // null: no cell
    case 't':
    case 'f': {
      const bool flag = *p == 't';
      const std::size_t length = flag ? 4 : 5;
      if (static_cast<std::size_t>(end - p) < length) return nullptr;
      open_cell(kBoolean, CellFormat::plain);
      out_.append(flag ? "<v>1</v></c>" : "<v>0</v></c>");
      return p + length;
    }
    case '[':
    case '{':
      return add_container(p, end);
    default: {
      const char* q = p;
      while (q < end && is_number_byte(*q)) ++q;
      // A number has no closing mark: "12" at the end of the input may be the start of "123", so
      // it counts as whole only when no more input follows.
      if (q == p || (q == end && !final)) return nullptr;
      open_cell({}, CellFormat::plain);
      out_.append("<v>").append(p, q - p).append("</v></c>");
      return q;
    }
  }
}

// The text is copied in runs between the bytes that need more (is_text_stop); escapes are decoded into
// their XML form.
const char* WorksheetRows::add_text(const char* p, const char* end) {
  open_cell(kInlineString, CellFormat::plain);
  out_.append("<is><t>");
  // The position of the ">" that ends the opening tag. Whether the tag needs its space attribute
  // is known only after the text is written, and the attribute is then inserted here.
  const std::size_t tag_end = out_.size() - 1;
  const std::size_t content = out_.size();
  ++p;
  for (;;) {
    const char* run = p;
    p = next_text_stop(p, end);
    out_.append(run, p - run);
    if (p >= end) return nullptr;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c == '\\') {
      if (end - p < 2) return nullptr;
      switch (p[1]) {
        case 'n':
          out_.push_back('\n');
          break;
        case 't':
          out_.push_back('\t');
          break;
        case 'r':
          out_.append(kCarriageReturn);
          break;
        case 'b':
        case 'f':
          break;  // control characters XML does not allow
        case 'u': {
          if (end - p < 6) return nullptr;
          const long unit = json::detail::hex4(reinterpret_cast<const unsigned char*>(p) + 2);
          // A high surrogate needs the second escape of its pair, so both must be present, 12
          // bytes in all, before decoding.
          if (json::detail::is_high_surrogate(unit) && end - p < 12) return nullptr;
          auto* at = reinterpret_cast<const unsigned char*>(p);
          const long code_point = json::detail::read_unicode_escape(at);
          if (code_point < 0) {
            p += 2;  // not from the cell encoding: the escape is dropped
            continue;
          }
          append_code_point(static_cast<std::uint32_t>(code_point), out_);
          p = reinterpret_cast<const char*>(at);
          continue;
        }
        default:  // \" \\ \/
          out_.push_back(p[1]);
          break;
      }
      p += 2;
      continue;
    }
    if (c == '_') {
      const std::string_view rest(p, end - p);
      if (rest.size() < 7) {
        // Not whole yet: `_xHHHH_` could still follow.
        if (rest.find('"') == std::string_view::npos) return nullptr;
      }
      // Excel reads `_xHHHH_` in a text as an escaped character. Escaping the underscore keeps
      // such a text literal: "_x000D_" is written as "_x005F_x000D_".
      if (begins_escaped_character(rest, 0)) out_.append("_x005F");
      out_.push_back('_');
      ++p;
      continue;
    }
    if (c == 0xEF) {
      if (end - p < 3) return nullptr;
      // The mask joins the last bytes 0xBE and 0xBF, which tell the two characters apart. For any
      // other character the first byte is copied here and the rest goes with the next run.
      if (static_cast<unsigned char>(p[1]) == 0xBF && (static_cast<unsigned char>(p[2]) & 0xFE) == 0xBE) {
        p += 3;  // U+FFFE, U+FFFF
        continue;
      }
      out_.push_back(*p++);
      continue;
    }
    // A byte the cell encoding would have escaped: as XML needs it.
    append_code_point(c, out_);
    ++p;
  }
  const std::string_view written = std::string_view(out_).substr(content);
  // Without the attribute, spaces at the edges of a text may be lost on reading. A carriage return
  // there has become a reference, which no longer looks like a space, so it is tested separately.
  const bool edge_space =
      has_edge_space(written) || written.starts_with(kCarriageReturn) || written.ends_with(kCarriageReturn);
  if (edge_space) out_.insert(tag_end, kPreserveSpace);
  out_.append("</t></is></c>");
  return p + 1;
}

// Finds the closing quote before decoding, because append_unescaped is given no end and must not
// start on a text that is cut off. A text that does not decode or is no date goes to add_text from
// its opening quote, with nothing written yet.
const char* WorksheetRows::add_typed_text(const char* p, const char* end, ColumnType type) {
  // The whole text first: a date is written only once it is known to be one.
  const char* q = p + 1;
  for (;;) {
    while (q < end && *q != '"' && *q != '\\') ++q;
    if (q >= end) return nullptr;
    if (*q == '"') break;
    if (end - q < 2) return nullptr;
    if (q[1] == 'u') {
      if (end - q < 6) return nullptr;
      const long unit = json::detail::hex4(reinterpret_cast<const unsigned char*>(q) + 2);
      if (json::detail::is_high_surrogate(unit)) {
        if (end - q < 12) return nullptr;
        q += 6;
      }
      q += 6;
    } else {
      q += 2;
    }
  }
  text_.clear();
  if (!json::detail::append_unescaped(reinterpret_cast<const unsigned char*>(p) + 1, text_)) {
    return add_text(p, end);
  }
  const std::optional<double> serial = excel_date_serial(text_, type == ColumnType::datetime);
  if (!serial) return add_text(p, end);
  open_cell({}, type == ColumnType::datetime ? CellFormat::datetime : CellFormat::date);
  out_.append("<v>");
  json::append_number(*serial, out_);
  out_.append("</v></c>");
  return q + 1;
}

// Writes a nested array or object as a text cell holding its JSON as it stands. The end is where
// the bracket depth returns to zero; brackets inside strings do not count, so {"a":"]"} ends at
// its last brace.
const char* WorksheetRows::add_container(const char* p, const char* end) {
  const char* q = p;
  std::size_t depth = 0;
  bool in_text = false;
  for (;; ++q) {
    if (q >= end) return nullptr;
    const char c = *q;
    if (in_text) {
      if (c == '\\') {
        // Skips the escaped byte, so an escaped quote does not end the string. This may step onto
        // the end of the input, which the check at the top of the loop catches.
        ++q;
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      break;
    }
  }
  ++q;
  open_cell(kInlineString, CellFormat::plain);
  // No space attribute is needed here: the text begins and ends with a bracket.
  out_.append("<is><t>");
  append_xml_text(std::string_view(p, q - p), out_);
  out_.append("</t></is></c>");
  return q;
}

}  // namespace btx
