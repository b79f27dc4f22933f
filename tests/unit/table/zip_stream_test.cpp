// The ZIP archive written front to back, read back by unzip and by Python's zipfile (as archive tools and
// most libraries read one), with ZIP64 fields where a value needs them and nowhere else.
#include "table/zip_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using btx::ZipStream;

// A body that goes straight to a file, so that a large archive is not held in memory.
class FileBody final : public btx::BodyWriter {
 public:
  explicit FileBody(const std::string& path) : out_(path, std::ios::binary) {}
  void write(std::string_view bytes) override {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  bool flush_and_check_client_gone() override {
    out_.flush();
    return false;
  }
  bool client_gone() override { return false; }
  bool anything_written() const override { return true; }
  void close() { out_.close(); }

 private:
  std::ofstream out_;
};

std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("btxgate-zip-" + std::to_string(getpid()) + "-" + name))
      .string();
}

// Runs a shell command; fails the test (never skips it) when the program is not there.
void run_reader(const std::string& program, const std::string& command) {
  ASSERT_EQ(std::system(("command -v " + program + " >/dev/null").c_str()), 0)
      << program << " is not installed (run scripts/install-deps.sh)";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string random_bytes(std::size_t size) {
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

TEST(ZipCrc, AgreesWithZlibPieceByPiece) {
  const std::string bytes = random_bytes(1 << 20);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, bytes.size()}) {
    unsigned crc = 0;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      crc = btx::zip_crc32(crc, std::string_view(bytes).substr(at, piece));
    }
    EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())))
        << piece;
  }
  EXPECT_EQ(btx::zip_crc32(0, ""), 0u);
}

// Entries written in pieces with flushes between them read back whole, for both compressors, with ZIP64
// fields (a small threshold makes the archive's offsets and an entry's sizes pass it) or without.
TEST(ZipStream, ReadsBackWithAndWithoutZip64Fields) {
  struct Case {
    const char* name;
    btx::DeflateLibrary library;
    std::uint64_t zip64_from;
    bool zip64_end;
  };
  const std::vector<Case> cases = {
      {"igzip", btx::DeflateLibrary::igzip, btx::kZip64From, false},
      {"zlib", btx::DeflateLibrary::zlib, btx::kZip64From, false},
      {"zip64-igzip", btx::DeflateLibrary::igzip, 5000, true},
      {"zip64-zlib", btx::DeflateLibrary::zlib, 5000, true},
  };
  const std::string text(300000, 'x');
  const std::string noise = random_bytes(200000);
  for (const Case& c : cases) {
    const std::string path = temp_path(std::string(c.name) + ".zip");
    {
      FileBody body(path);
      ZipStream zip(body, c.library, c.zip64_from);
      zip.add_entry("empty.txt", "");
      zip.begin_entry("dir/pieces.bin");
      for (std::size_t at = 0; at < noise.size(); at += 65536) {
        zip.write(std::string_view(noise).substr(at, 65536));
        zip.flush();
      }
      zip.end_entry();
      zip.add_entry("[Content_Types].xml", text);
      zip.finish();
      body.close();
    }
    const std::string archive = file_bytes(path);
    EXPECT_EQ(archive.find("PK\x06\x06") != std::string::npos, c.zip64_end) << c.name;
    run_reader("unzip", "unzip -tq '" + path + "' >/dev/null");
    const std::string check =
        "python3 -c \"import sys, zipfile, random; z = zipfile.ZipFile(sys.argv[1]); "
        "assert z.testzip() is None; "
        "assert [i.filename for i in z.infolist()] == ['empty.txt', 'dir/pieces.bin', "
        "'[Content_Types].xml']; "
        "assert z.read('[Content_Types].xml') == b'x' * 300000; "
        "assert len(z.read('dir/pieces.bin')) == 200000\" '" +
        path + "'";
    run_reader("python3", check);
    std::remove(path.c_str());
  }
}

// An entry past 4 GiB: its sizes take ZIP64 fields, in the data descriptor and the central directory, while
// the archive itself (zeros deflate to little) needs no ZIP64 end record.
TEST(ZipStream, AnEntryPast4GiB) {
  const std::string path = temp_path("large.zip");
  const std::string zeros(1 << 24, '\0');
  const std::uint64_t total = (std::uint64_t{1} << 32) + (std::uint64_t{1} << 24);
  {
    FileBody body(path);
    ZipStream zip(body);
    zip.begin_entry("zeros.bin");
    for (std::uint64_t written = 0; written < total; written += zeros.size()) zip.write(zeros);
    zip.end_entry();
    zip.add_entry("after.txt", "after");
    zip.finish();
    body.close();
  }
  EXPECT_EQ(file_bytes(path).find("PK\x06\x06"), std::string::npos);
  run_reader("python3",
             "python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
             "assert z.getinfo('zeros.bin').file_size == " +
                 std::to_string(total) + "; assert z.read('after.txt') == b'after'\" '" + path + "'");
  run_reader("unzip", "unzip -tq '" + path + "' >/dev/null");
  std::remove(path.c_str());
}

}  // namespace
