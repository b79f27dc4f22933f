// CPU cost of the parts of an .xlsx download, on one BI window (the service's JSON encoding of a ~20 MB
// reply): writing its rows as worksheet XML, and deflating that XML into the archive in the pieces the writer
// passes on (64 KiB) with igzip's level 1 and zlib's level 1, side by side (alternating runs, best of
// several, this thread's CPU time). Prints MB/s of XML, the deflated share and igzip's rate against zlib's:
// the archive's worksheets use the faster of the two.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/body_writer.h"
#include "json/array_elements.h"
#include "sample_reply.h"
#include "table/xlsx_cells.h"
#include "table/zip_stream.h"

namespace {

using btx::bench::seconds;

constexpr int repetitions = 7;
constexpr std::size_t piece_bytes = 64 * 1024;

// Counts the archive's bytes without keeping them.
class CountingBody final : public btx::BodyWriter {
 public:
  void write(std::string_view bytes) override { size += bytes.size(); }
  bool flush_and_check_client_gone() override { return false; }
  bool client_gone() override { return false; }
  bool anything_written() const override { return size != 0; }
  std::size_t size = 0;
};

std::string worksheet_rows(const btx::json::EncodedElements& elements) {
  std::string xml;
  btx::WorksheetRows rows(xml);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::string_view element = elements[i];
    rows.add_element(element.data(), element.data() + element.size(), true, i + 1, i == 0);
  }
  return xml;
}

std::size_t deflated(std::string_view xml, btx::DeflateLibrary library) {
  CountingBody body;
  btx::ZipStream zip(body, library);
  zip.begin_entry("xl/worksheets/sheet1.xml");
  for (std::size_t at = 0; at < xml.size(); at += piece_bytes) zip.write(xml.substr(at, piece_bytes));
  zip.end_entry();
  return body.size;
}

}  // namespace

int main() {
  btx::json::EncodedElements elements;
  if (!btx::json::encode_array_elements(btx::bench::make_reply(18000, 45), elements)) {
    std::puts("encode failed");
    return 1;
  }
  std::string xml;
  double rows_best = 1e9, igzip_best = 1e9, zlib_best = 1e9;
  std::size_t igzip_size = 0, zlib_size = 0;
  for (int i = 0; i < repetitions; ++i) {
    rows_best = std::min(rows_best, seconds([&] { xml = worksheet_rows(elements); }));
    igzip_best =
        std::min(igzip_best, seconds([&] { igzip_size = deflated(xml, btx::DeflateLibrary::igzip); }));
    zlib_best = std::min(zlib_best, seconds([&] { zlib_size = deflated(xml, btx::DeflateLibrary::zlib); }));
  }
  const double mb = xml.size() / 1e6;
  std::printf("window: %.1f MB of cell encoding, %.1f MB of worksheet XML\n", elements.bytes.size() / 1e6,
              mb);
  std::printf("%-22s %8.1f MB/s of XML\n", "worksheet rows", mb / rows_best);
  std::printf("%-22s %8.1f MB/s  %5.1f %% of the XML\n", "deflate, zlib level 1", mb / zlib_best,
              100.0 * zlib_size / xml.size());
  std::printf("%-22s %8.1f MB/s  %5.1f %% of the XML  %5.2f x zlib's rate\n", "deflate, igzip level 1",
              mb / igzip_best, 100.0 * igzip_size / xml.size(), zlib_best / igzip_best);
  return 0;
}
