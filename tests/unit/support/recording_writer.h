// A body writer for unit tests that keeps every write call apart, to prove how a body was written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/body_writer.h"

namespace btx::test_support {

class RecordingWriter final : public BodyWriter {
 public:
  void write(std::string_view bytes) override { writes.emplace_back(bytes); }
  bool flush_and_check_client_gone() override { return false; }
  bool client_gone() override { return false; }
  bool anything_written() const override { return !writes.empty(); }
  std::vector<std::string> writes;
};

}  // namespace btx::test_support
