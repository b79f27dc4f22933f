// The store of a window's encoded rows: the elements of a reply array, encoded and joined as their format
// joins them, held in blocks that are kept from one reply to the next.
//
// A long export writes window after window; blocks kept between them mean that it neither allocates nor
// touches fresh memory for each window. The first block is small, so that small windows hold little, and
// each next one twice the one before, up to the block size. The blocks are filled in order, so all are full
// but the last; the stream of a reply (array_stream.h) encodes a run straight into the last block when it
// has room, and appends it otherwise.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace btx::json {

class RowBlocks {
 public:
  RowBlocks(std::size_t first_block_bytes, std::size_t block_bytes)
      : first_block_bytes_(first_block_bytes), block_bytes_(block_bytes) {}

  // The last block in use when `room` more bytes fit in it without growing it; null otherwise.
  std::string* last_block_with_room(std::size_t room);
  // Counts `bytes` more bytes written into the last block (last_block_with_room), holding `elements` more
  // elements.
  void count_written_in_place(std::size_t bytes, std::size_t elements);
  // Appends `separator` (where the format joins elements with one) and then `bytes`, which hold `elements`
  // elements, the first of them `first_element_size` bytes long.
  void append_elements(std::string_view separator, std::string_view bytes, std::size_t elements,
                       std::size_t first_element_size);

  // The rows, handed to `visit` piece by piece from byte `from` to byte `to`.
  void visit_rows(std::size_t from, std::size_t to, const std::function<void(std::string_view)>& visit) const;
  std::size_t size() const { return size_; }
  std::size_t elements() const { return elements_; }
  // The bytes of element 0 at the start of the rows (elements() > 0).
  std::size_t first_element_size() const { return first_element_size_; }

  // Drops the rows; their blocks are kept for the next ones.
  void release();
  // The memory the blocks hold.
  std::size_t held_bytes() const;

 private:
  void append(std::string_view bytes);

  std::size_t first_block_bytes_;
  std::size_t block_bytes_;
  std::vector<std::string> blocks_;  // the first used_ hold the rows, in order
  std::size_t used_ = 0;
  std::size_t size_ = 0;
  std::size_t elements_ = 0;
  std::size_t first_element_size_ = 0;
};

}  // namespace btx::json
