// Titles in the header row: a column's title in place of its code, a repeated title told apart by codes.
#include "table/header_titles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Cells = std::vector<std::string>;

// Fills in only code and title and leaves the other fields of the description at their defaults.
std::vector<btx::ColumnDescription> titled(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<btx::ColumnDescription> columns;
  for (const auto& [code, title] : pairs) {
    btx::ColumnDescription column;
    column.code = code;
    column.title = title;
    columns.push_back(column);
  }
  return columns;
}

TEST(TitledHeader, TitlesMadeUnique) {
  struct Case {
    const char* what;
    Cells codes;
    std::vector<std::pair<std::string, std::string>> described;
    Cells expected;
  };
  // Descriptions are matched to columns by code, whatever their order. A title used more than once
  // gets the code added in every column that has it, the first included. In the case with three
  // columns, A and B share T and become "T (A)" and "T (B)"; C's own title is already "T (A)", so
  // it gets its code too and ends as "T (A) (C)".
  const std::vector<Case> cases = {
      {"titles in the codes' order", {"B", "A"}, {{"A", "Alpha"}, {"B", "Beta"}}, {"Beta", "Alpha"}},
      {"a code nothing describes stays", {"A", "X"}, {{"A", "Alpha"}}, {"Alpha", "X"}},
      {"a repeated title gets each code",
       {"UF_1", "UF_2", "ID"},
       {{"UF_1", "Comment"}, {"UF_2", "Comment"}, {"ID", "ID"}},
       {"Comment (UF_1)", "Comment (UF_2)", "ID"}},
      {"a title equal to another column's code",
       {"ID", "NUMBER"},
       {{"ID", "ID"}, {"NUMBER", "ID"}},
       {"ID (ID)", "ID (NUMBER)"}},
      {"a title that meets a suffixed one",
       {"A", "B", "C"},
       {{"A", "T"}, {"B", "T"}, {"C", "T (A)"}},
       {"T (A)", "T (B)", "T (A) (C)"}},
      {"no columns", {}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(btx::titled_header(c.codes, titled(c.described)), c.expected) << c.what;
  }
}

}  // namespace
