// The row store: blocks filled in order, each next one larger up to the block size.
#include "json/row_blocks.h"

#include <algorithm>

namespace btx::json {

// A block with room lets the caller write in place without a reallocation; null sends it to
// append(), which can open another block.
std::string* RowBlocks::last_block_with_room(std::size_t room) {
  if (used_ == 0) return nullptr;
  std::string& block = blocks_[used_ - 1];
  return block.capacity() - block.size() >= room ? &block : nullptr;
}

// Bytes written straight into a block bypass append(), so the totals are brought up to date here.
void RowBlocks::count_written_in_place(std::size_t bytes, std::size_t elements) {
  size_ += bytes;
  elements_ += elements;
}

void RowBlocks::append_elements(std::string_view separator, std::string_view bytes, std::size_t elements,
                                std::size_t first_element_size) {
  append(separator);
  // Tested before the count grows: zero elements marks the first.
  if (elements_ == 0) first_element_size_ = first_element_size;
  elements_ += elements;
  append(bytes);
}

void RowBlocks::append(std::string_view bytes) {
  while (!bytes.empty()) {
    // A block is filled to its capacity, never grown; blocks kept by release() are reused before a
    // new one is allocated.
    if (used_ == 0 || blocks_[used_ - 1].size() == blocks_[used_ - 1].capacity()) {
      if (used_ == blocks_.size()) {
        const std::size_t size =
            used_ == 0 ? first_block_bytes_ : std::min(block_bytes_, 2 * blocks_.back().capacity());
        blocks_.emplace_back().reserve(size);
      }
      ++used_;
    }
    std::string& into = blocks_[used_ - 1];
    // With 4 bytes free, a 10-byte text puts 4 here and 6 in the next block.
    const std::size_t length = std::min(into.capacity() - into.size(), bytes.size());
    into.append(bytes.substr(0, length));
    size_ += length;
    bytes.remove_prefix(length);
  }
}

void RowBlocks::visit_rows(std::size_t from, std::size_t to,
                           const std::function<void(std::string_view)>& visit) const {
  std::size_t start = 0;  // of block i in the rows
  for (std::size_t i = 0; i < used_ && start < to; start += blocks_[i].size(), ++i) {
    const std::size_t end = start + blocks_[i].size();
    if (end <= from) continue;
    const std::size_t first = std::max(from, start);
    // For blocks of 100 and 200 bytes, the range 90 to 120 arrives as two pieces, of 10 and 20
    // bytes.
    visit(std::string_view(blocks_[i]).substr(first - start, std::min(to, end) - first));
  }
}

void RowBlocks::release() {
  // Clearing keeps each block's capacity, which held_bytes() still counts.
  for (std::size_t i = 0; i < used_; ++i) blocks_[i].clear();
  used_ = 0;
  size_ = 0;
  elements_ = 0;
  first_element_size_ = 0;
}

std::size_t RowBlocks::held_bytes() const {
  std::size_t bytes = 0;
  for (const std::string& block : blocks_) bytes += block.capacity();
  return bytes;
}

}  // namespace btx::json
