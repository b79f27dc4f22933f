// The batch reader's charges: a reply's reservation found command by command, the held records' part, and
// the pages put together from them.
#include "export_rest/batch_memory.h"

namespace btx {
namespace {

// What a batch reply holds for each command beyond its records: the command's entries in the other maps.
constexpr std::int64_t kReplyBytesPerCommand = 512;

}  // namespace

std::size_t most_commands_with_room(std::size_t commands, const std::function<bool(std::size_t)>& reserve) {
  std::size_t count = 0;
  for (std::size_t step = commands; step > 0; step /= 2) {
    while (count + step <= commands && reserve(count + step)) count += step;
  }
  return count;
}

std::int64_t reply_bytes_per_command(std::int64_t bytes_per_command) {
  return (bytes_per_command + bytes_per_command / 4 + kReplyBytesPerCommand) * kReplyBytesPerByte;
}

std::size_t reserve_for_commands(MemoryPart& memory, std::size_t commands, std::int64_t bytes_per_command) {
  // What the commands are expected to bring, with a margin.
  const std::int64_t per_command = reply_bytes_per_command(bytes_per_command);
  return most_commands_with_room(commands, [&](std::size_t count) {
    return memory.raise_from_spare_to(static_cast<std::int64_t>(count) * per_command);
  });
}

void charge_held_records(MemoryPart& held, std::int64_t bytes) {
  if (held.held() >= bytes) {
    held.lower_to(bytes);
    return;
  }
  if (!held.raise_to(bytes)) throw_if_request_memory_refused();
}

void charge_page_reply(const std::string& page) {
  if (!wait_for_reply_memory(static_cast<std::int64_t>(page.capacity()))) throw_if_request_memory_refused();
}

}  // namespace btx
