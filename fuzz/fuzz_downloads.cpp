// Fuzz target: the download writers on any reply text. A BI window reply taken by the NDJSON writer must give
// lines that each decode as one JSON object; the workbook writer must write its archive without fault; and
// the worksheet rows must read any bytes (not only the cell encoding they are made for) within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/body_writer.h"
#include "json/decode.h"
#include "table/ndjson_writer.h"
#include "table/xlsx_cells.h"
#include "table/xlsx_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  {
    btx::StringBodyWriter body;
    btx::NdjsonTableWriter table(body);
    if (table.take_reply_rows(reply)) table.write_reply_rows();
    table.end_table();
    std::string_view lines = body.body;
    while (!lines.empty()) {
      const std::size_t end = lines.find('\n');
      if (end == std::string_view::npos) std::abort();
      const auto line = btx::json::decode(lines.substr(0, end));
      if (!line || !line->is_object()) std::abort();
      lines.remove_prefix(end + 1);
    }
  }
  {
    btx::StringBodyWriter body;
    btx::XlsxTableWriter table(body, reply.substr(0, 40));
    if (table.take_reply_rows(reply)) table.write_reply_rows();
    table.end_table();
    if (body.body.empty()) std::abort();
  }
  for (const bool final : {false, true}) {
    std::string xml;
    btx::WorksheetRows rows(xml);
    rows.add_element(reply.data(), reply.data() + reply.size(), final, 1, false);
  }
  return 0;
}
