/*
 * Maps and unmaps private anonymous pages, turning mmap's MAP_FAILED into the nullptr that
 * MappedLargeAllocator tests for.
 */
#include "http/head_buffer.h"

#include <sys/mman.h>

namespace btx::http {

void* map_buffer_pages(std::size_t bytes) {
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

void unmap_buffer_pages(void* pages, std::size_t bytes) { ::munmap(pages, bytes); }

}  // namespace btx::http
