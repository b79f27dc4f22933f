#include "table/header_titles.h"

#include <string_view>
#include <unordered_map>

namespace btx {
namespace {

constexpr std::string_view kCodeOpen = " (";
constexpr std::string_view kCodeClose = ")";

// How many cells carry each text.
std::unordered_map<std::string, std::size_t> count_cells(const std::vector<std::string>& cells) {
  std::unordered_map<std::string, std::size_t> counts;
  for (const std::string& cell : cells) ++counts[cell];
  return counts;
}

}  // namespace

std::vector<std::string> titled_header(const std::vector<std::string>& codes,
                                       const std::vector<ColumnDescription>& described) {
  std::unordered_map<std::string_view, std::string_view> title_of;
  for (const ColumnDescription& column : described) title_of.emplace(column.code, column.title);

  std::vector<std::string> cells;
  cells.reserve(codes.size());
  for (const std::string& code : codes) {
    const auto found = title_of.find(code);
    cells.emplace_back(found == title_of.end() ? std::string_view(code) : found->second);
  }
  // A cell given its code stays as it is; the others are given theirs while any text repeats. Each round
  // gives at least one cell its code or ends, so it ends.
  std::vector<bool> has_code(cells.size(), false);
  for (bool changed = true; changed;) {
    changed = false;
    const auto counts = count_cells(cells);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (has_code[i] || counts.at(cells[i]) < 2) continue;
      cells[i].append(kCodeOpen).append(codes[i]).append(kCodeClose);
      has_code[i] = true;
      changed = true;
    }
  }
  return cells;
}

}  // namespace btx
