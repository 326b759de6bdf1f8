// SPDX-License-Identifier: MIT
// Internal to libquarn-connect: an array that holds its first N items in
// place and moves to the heap only when more are wanted, so that a small
// connector is one allocation. Items are trivially copyable; the array must
// not be copied or moved while it holds its items in place (it lives inside
// the connector, which never moves).
#ifndef QUARN_SRC_INLINE_ARRAY_H
#define QUARN_SRC_INLINE_ARRAY_H

#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace quarn_internal {

template <typename T, int N>
struct inline_array {
  static_assert(std::is_trivially_copyable<T>::value, "items are copied with memcpy");

  T *items;  // few, or a heap block of capacity items
  int count;
  int capacity;
  T few[N];

  void init() noexcept {
    items = few;
    count = 0;
    capacity = N;
  }

  // Room for at least needed items; false (nothing lost) when memory ran out.
  bool reserve(int needed) noexcept {
    if (needed <= capacity) {
      return true;
    }
    const int wanted = 2 * capacity < needed ? needed : 2 * capacity;
    auto *grown = static_cast<T *>(std::malloc(static_cast<std::size_t>(wanted) * sizeof(T)));
    if (grown == nullptr) {
      return false;
    }
    std::memcpy(static_cast<void *>(grown), items, static_cast<std::size_t>(count) * sizeof(T));
    if (items != few) {
      std::free(items);
    }
    items = grown;
    capacity = wanted;
    return true;
  }

  // Gives back a heap block; the array is empty again.
  void release() noexcept {
    if (items != few) {
      std::free(items);
    }
    init();
  }

  T &operator[](int i) noexcept { return items[i]; }
  const T &operator[](int i) const noexcept { return items[i]; }
};

}  // namespace quarn_internal

#endif
