// SecretBytes: bytes that are wiped from memory when they are freed.
//
// Key values and the store's plaintext live in these. The allocator clears
// every block before it goes back to the heap, also the old block a growing
// vector leaves behind, so that no freed memory keeps a key. Copies made
// elsewhere (a protocol answer, a std::string) are outside its reach.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvo {

template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* block, std::size_t count) noexcept {
    sodium_memzero(block, count * sizeof(T));
    std::allocator<T>().deallocate(block, count);
  }

  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace orvo
