#pragma once

// Where a key's search begins in an open-addressing table of `size` slots (below 2^32).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>

namespace quorelwatch::platform {

// The key that every table of this process mixes its keys with: random, drawn once at start, so
// that ids chosen against the hash of this build (a file sent to a maintainer, say) cannot pile
// up in a few slots, as they could against a fixed hash. Nothing that is written depends on it:
// the tables only find keys, and none is walked in slot order.
inline std::uint64_t drawHashKey() {
  std::uint64_t key = 0;
  try {
    std::random_device device;
    key = (std::uint64_t{device()} << 32) ^ device();
  } catch (const std::exception&) {
    // No random device: the clock and where this process's stack is, which no file can foresee.
    const int here = 0;
    key = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          reinterpret_cast<std::uintptr_t>(&here);
  }
  return key;
}
// Drawn at its first use, whatever runs before main.
inline std::uint64_t hashKey() {
  static const std::uint64_t key = drawHashKey();
  return key;
}

// The keyed mix of `key` and `hashKey`: every bit of the key reaches every bit of the result (ids
// that differ only in their high bits, say (i + 1) << 16, would otherwise pile up in one run).
// The finalizer of splitmix64, over the key and the hash key.
inline std::uint64_t mixKey(std::uint64_t key, std::uint64_t withKey = hashKey()) {
  std::uint64_t mixed = key ^ withKey;
  mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ull;
  mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBull;
  return mixed ^ (mixed >> 31);
}

// The mixed key's high half, scaled to the table rather than masked, so that a table may be of
// any size. The caller probes on from here.
inline std::size_t hashSlot(std::uint64_t key, std::size_t size, std::uint64_t withKey = hashKey()) {
  return static_cast<std::size_t>(((mixKey(key, withKey) >> 32) * size) >> 32);
}

}  // namespace quorelwatch::platform
