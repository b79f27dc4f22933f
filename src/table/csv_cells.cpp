// Text table cells: the field rules of CSV and TSV, and a cell's field from its encoding.
#include "table/csv_cells.h"

#include <array>

#include "base/utf8.h"
#include "json/code_unit.h"
#include "json/literals.h"

namespace btx {
namespace {

constexpr std::string_view kCsvSeparator = ",";
constexpr std::string_view kTsvSeparator = "\t";
constexpr std::string_view kCsvRecordEnd = "\r\n";
constexpr std::string_view kTsvRecordEnd = "\n";

// Bytes that make a CSV field quoted, and bytes a TSV field cannot hold.
constexpr std::array<bool, 256> kCsvSpecial = [] {
  std::array<bool, 256> table{};
  table[','] = table['"'] = table['\r'] = table['\n'] = true;
  return table;
}();
constexpr std::array<bool, 256> kTsvSpecial = [] {
  std::array<bool, 256> table{};
  table['\t'] = table['\r'] = table['\n'] = true;
  return table;
}();

// Index of the first byte of `text` in `table`, or text.size().
std::size_t find_special(std::string_view text, const std::array<bool, 256>& table) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Eight bytes at a time while none of them is special: most cells hold none.
  // The flags are or-ed as integers, not as booleans, so the eight lookups stay branch-free.
  const auto special = [&](std::size_t k) -> unsigned { return table[p[k]]; };
  for (; i + 8 <= n; i += 8) {
    if (special(i) | special(i + 1) | special(i + 2) | special(i + 3) | special(i + 4) | special(i + 5) |
        special(i + 6) | special(i + 7)) {
      break;
    }
  }
  for (; i < n; ++i)
    if (table[p[i]]) return i;
  return n;
}

void append_csv_field(std::string_view text, std::string& out) {
  const std::size_t special = find_special(text, kCsvSpecial);
  const bool edge_space = !text.empty() && (text.front() == ' ' || text.back() == ' ');
  if (special == text.size() && !edge_space) {
    out.append(text);
    return;
  }
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = special; i < text.size(); ++i) {
    if (text[i] == '"') {
      out.append(text, run, i + 1 - run);  // the quote itself, then its double
      out.push_back('"');
      run = i + 1;
    }
  }
  out.append(text, run, text.size() - run);
  out.push_back('"');
}

void append_tsv_field(std::string_view text, std::string& out) {
  std::size_t special = find_special(text, kTsvSpecial);
  if (special == text.size()) {
    out.append(text);
    return;
  }
  const std::size_t begin = out.size();
  out.append(text);
  for (std::size_t i = begin + special; i < out.size(); ++i)
    if (kTsvSpecial[static_cast<unsigned char>(out[i])]) out[i] = ' ';
}

}  // namespace

std::string_view field_separator(TextDialect dialect) {
  return dialect == TextDialect::csv ? kCsvSeparator : kTsvSeparator;
}

std::string_view record_end(TextDialect dialect) {
  return dialect == TextDialect::csv ? kCsvRecordEnd : kTsvRecordEnd;
}

void append_text_field(std::string_view text, TextDialect dialect, std::string& out) {
  if (dialect == TextDialect::csv) {
    append_csv_field(text, out);
  } else {
    append_tsv_field(text, out);
  }
}

void append_raw_text_field(std::string_view text, TextDialect dialect, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::string repaired;
  const auto* run = p;
  bool any_repair = false;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t length = utf8::sequence_length(p, end);
    if (length != 0) {
      p += length;
      continue;
    }
    repaired.append(reinterpret_cast<const char*>(run), p - run);
    repaired.append(utf8::kReplacementCharacter);
    any_repair = true;
    run = ++p;
  }
  if (!any_repair) return append_text_field(text, dialect, out);
  repaired.append(reinterpret_cast<const char*>(run), end - run);
  append_text_field(repaired, dialect, out);
}

void append_encoded_cell_field(std::string_view cell, TextDialect dialect, std::string& out) {
  if (cell == json::detail::kNullLiteral) return;
  if (cell.empty() || cell.front() != '"') return append_text_field(cell, dialect, out);
  // The cell encoding's texts hold only valid escapes and end with their closing quote.
  thread_local std::string text;
  text.clear();
  if (!json::detail::append_unescaped(reinterpret_cast<const unsigned char*>(cell.data()) + 1, text)) {
    text.clear();
  }
  append_text_field(text, dialect, out);
}

std::vector<std::string> read_text_record(std::string_view record, TextDialect dialect) {
  const std::string_view end = record_end(dialect);
  if (record.ends_with(end)) record.remove_suffix(end.size());
  std::vector<std::string> fields;
  const char separator = field_separator(dialect).front();
  std::size_t i = 0;
  for (;;) {
    std::string& field = fields.emplace_back();
    if (dialect == TextDialect::csv && i < record.size() && record[i] == '"') {
      // A quoted field: to the quote that is not doubled.
      for (++i; i < record.size(); ++i) {
        if (record[i] != '"') {
          field += record[i];
        } else if (i + 1 < record.size() && record[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          ++i;
          break;
        }
      }
    }
    const std::size_t next = record.find(separator, i);
    field.append(record.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i));
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  return fields;
}

}  // namespace btx
