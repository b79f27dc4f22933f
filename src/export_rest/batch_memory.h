// What batch reading (batch_reader.h) charges to the request's memory account (base/request_memory.h).
//
// Each batch's reply is charged from before it is sent, as a reservation of what its commands are expected
// to bring, until its records are taken out of it; the records held ahead of their turn are charged apart.
// Reading ahead takes spare room only (MemoryBudget::raise_from_spare): a batch asks fewer ranges when there
// is less, and none when there is none; the page the export waits for is then asked for itself, with the
// paged export's own charge, wait and refusal. So a batch export is admitted, waits and is refused exactly
// where the paged export would be. (A reply that outgrows its reservation waits for room as any reply does.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/request_memory.h"

namespace btx {

// A batch reply is charged at twice its room: the records are copied out of it before it is dropped.
inline constexpr std::int64_t kReplyBytesPerByte = 2;

// The reservation for a batch of `commands` commands, each expected to bring `bytes_per_command` bytes of
// records, raised in `memory` from spare room: for all of them, else for as many as room is found for.
// Returns how many (0: none, and `memory` holds nothing).
std::size_t reserve_for_commands(MemoryPart& memory, std::size_t commands, std::int64_t bytes_per_command);

// The memory one command's reply is charged, from the bytes a command's records take.
std::int64_t reply_bytes_per_command(std::int64_t bytes_per_command);

// The most of `commands` commands that `reserve(count)` finds room for, `reserve` failing for every count
// above some one: all of them, else found in halving steps. Each call asks for more than the last granted.
std::size_t most_commands_with_room(std::size_t commands, const std::function<bool(std::size_t)>& reserve);

// Holds `held`, the held records' part, at `bytes`: lowered when it holds more, else raised, waiting for
// room as any reply of the export does (a refusal throws MemoryRefused; a client that left is seen by the
// caller).
void charge_held_records(MemoryPart& held, std::int64_t bytes);

// Charges the memory reading a page put together from held records takes, as the portal client charges a
// page's reply (a refusal throws MemoryRefused).
void charge_page_reply(const std::string& page);

}  // namespace btx
