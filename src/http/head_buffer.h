// The buffer a connection reads its request heads into.
//
// A head is usually a few hundred bytes, but a client may send up to about a MiB, on many connections at
// once, and the bound on unfinished heads (head_memory.h) counts what these buffers hold. So a buffer of
// kMappedBufferBytes or more is mapped from the system on its own and unmapped when it is freed (when it
// grows, when its connection closes): the memory leaves the process at once, instead of staying in the
// allocator's heap where the bound cannot see it. Smaller buffers come from the usual allocator.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <new>
#include <type_traits>

namespace btx::http {

inline constexpr std::size_t kMappedBufferBytes = 64 * 1024;

// Maps `bytes` (rounded up to whole pages by the system) for one buffer alone; nullptr when the system has
// no memory for it. Unmapping takes the same count.
void* map_buffer_pages(std::size_t bytes);
void unmap_buffer_pages(void* pages, std::size_t bytes);

template <class T>
struct MappedLargeAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;

  MappedLargeAllocator() = default;
  template <class U>
  MappedLargeAllocator(const MappedLargeAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kMappedBufferBytes) return static_cast<T*>(::operator new(bytes));
    void* pages = map_buffer_pages(bytes);
    if (pages == nullptr) throw std::bad_alloc();
    return static_cast<T*>(pages);
  }

  void deallocate(T* p, std::size_t count) noexcept {
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kMappedBufferBytes) {
      ::operator delete(p);
    } else {
      unmap_buffer_pages(p, bytes);
    }
  }

  template <class U>
  bool operator==(const MappedLargeAllocator<U>&) const noexcept {
    return true;
  }
};

using HeadBuffer = boost::beast::basic_flat_buffer<MappedLargeAllocator<char>>;

}  // namespace btx::http
