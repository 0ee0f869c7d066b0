#pragma once

// Where a key's search begins in an open-addressing table of `size` slots (below 2^32).

#include <cstddef>
#include <cstdint>

namespace quorelwatch::platform {

// Every bit of the key reaches the slot: ids that differ only in their high bits (say
// (i + 1) << 16) would otherwise pile up in one run. The finalizer of splitmix64 mixes them, and
// the mixed key's high half is scaled to the table rather than masked, so that a table may be of
// any size. The caller probes on from here.
inline std::size_t hashSlot(std::uint64_t key, std::size_t size) {
  std::uint64_t mixed = key;
  mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ull;
  mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBull;
  mixed ^= mixed >> 31;
  return static_cast<std::size_t>(((mixed >> 32) * size) >> 32);
}

}  // namespace quorelwatch::platform
