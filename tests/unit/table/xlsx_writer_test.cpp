// The workbook writer's states: worksheets that fill go on in the next one under the header again; an error
// before any row sent is a workbook of the message; after rows sent it abandons. The archive is read back by
// unzip, its worksheets' XML checked for the rows they hold (what spreadsheets make of them is proven end to
// end in tests/e2e/test_downloads.py).
#include "table/xlsx_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/abandon.h"

namespace {

using btx::XlsxTableWriter;

class HeldBody final : public btx::BodyWriter {
 public:
  void write(std::string_view bytes) override { body.append(bytes); }
  bool flush_and_check_client_gone() override { return false; }
  bool client_gone() override { return false; }
  bool anything_written() const override { return !body.empty(); }
  bool take_back_unsent() override {
    if (!held) return false;
    body.clear();
    return true;
  }
  std::string body;
  bool held = false;
};

// The entry `name` of the archive `bytes`, as unzip extracts it; fails when unzip is not there.
std::string entry(const std::string& bytes, const std::string& name) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("btxgate-xlsx-" + std::to_string(getpid()) + ".xlsx"))
          .string();
  std::ofstream(path, std::ios::binary) << bytes;
  EXPECT_EQ(std::system("command -v unzip >/dev/null"), 0)
      << "unzip is not installed (run scripts/install-deps.sh)";
  EXPECT_EQ(std::system(("unzip -tq '" + path + "' >/dev/null").c_str()), 0);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("unzip -p '" + path + "' '" + name + "'").c_str(), "r"),
                                             pclose);
  std::string out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
  std::remove(path.c_str());
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(XlsxWriter, FullSheetsGoOnInTheNextUnderTheHeader) {
  HeldBody body;
  XlsxTableWriter table(body, "t", 3);  // the header and two rows a sheet
  table.write_header({"ID"});
  for (int i = 1; i <= 5; ++i) {
    table.begin_row(0);
    table.add_encoded_cell(std::to_string(i));
    table.end_row();
  }
  table.end_table();
  table.finish();
  const std::string workbook = entry(body.body, "xl/workbook.xml");
  EXPECT_NE(workbook.find(R"(<sheet name="t" sheetId="1")"), std::string::npos);
  EXPECT_NE(workbook.find(R"x(<sheet name="t (2)" sheetId="2")x"), std::string::npos);
  EXPECT_NE(workbook.find(R"x(<sheet name="t (3)" sheetId="3")x"), std::string::npos);
  const std::vector<std::pair<int, std::string>> sheets = {
      {1, R"(<row r="2"><c r="A2"><v>1</v></c></row><row r="3"><c r="A3"><v>2</v></c></row></sheetData>)"},
      {2, R"(<row r="2"><c r="A2"><v>3</v></c></row><row r="3"><c r="A3"><v>4</v></c></row></sheetData>)"},
      {3, R"(<row r="2"><c r="A2"><v>5</v></c></row></sheetData>)"},
  };
  for (const auto& [number, rows] : sheets) {
    const std::string xml = entry(body.body, "xl/worksheets/sheet" + std::to_string(number) + ".xml");
    EXPECT_EQ(count(xml, R"(<row r="1"><c r="A1" t="inlineStr" s="1"><is><t>ID</t></is></c></row>)"), 1u)
        << number;
    EXPECT_NE(xml.find(rows), std::string::npos) << xml;
  }
}

TEST(XlsxWriter, AnErrorBeforeRowsSentIsAWorkbookAndAfterThemAbandons) {
  for (const bool held : {true, false}) {
    HeldBody body;
    body.held = held;
    XlsxTableWriter table(body, "t");
    table.write_header({"ID"});
    table.begin_row(0);
    table.add_encoded_cell("1");
    table.end_row();
    table.flush_and_check_client_gone();
    ASSERT_NE(body.body, "");
    if (!held) {
      EXPECT_THROW(table.write_error("E"), btx::RequestAbandoned);
      continue;
    }
    table.write_error("E <1>");
    EXPECT_NO_THROW(table.finish());
    const std::string xml = entry(body.body, "xl/worksheets/sheet1.xml");
    EXPECT_NE(xml.find(R"(<t>error_query</t>)"), std::string::npos);
    EXPECT_NE(xml.find(R"(<row r="2"><c r="A2" t="inlineStr"><is><t>E &lt;1&gt;</t></is></c></row>)"),
              std::string::npos);
    EXPECT_EQ(xml.find(R"(<v>1</v>)"), std::string::npos);
  }
  HeldBody body;
  XlsxTableWriter table(body, "t");
  table.write_header({"ID"});
  EXPECT_THROW(table.finish(), btx::RequestAbandoned);
}

}  // namespace
