#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/hash_slot.h"

namespace quorelwatch::sim {

// Ids seen in one list of a frame. While they come in ascending order, as a system lists them,
// a new one is one above the last and they are only kept in order: no table, whose every
// insertion would miss the cache once it outgrows it. At the first id out of order they go to
// open addressing over a power-of-two table of 32-bit ids, 0 held apart: about 8 bytes an id.
class IdSet {
 public:
  // False when `id` was there already.
  bool insert(std::uint32_t id) {
    if (id == 0) {
      return !std::exchange(hasZero_, true);
    }
    if (ordered_) {
      if (ascending_.empty() || id > ascending_.back()) {
        ascending_.push_back(id);
        return true;
      }
      if (id == ascending_.back()) {
        return false;
      }
      ordered_ = false;
      for (const std::uint32_t earlier : ascending_) {
        add(earlier);
      }
      ascending_ = std::vector<std::uint32_t>();
    }
    return add(id);
  }
  // Slots looked at so far, over every list: linear in the ids, whatever ids they are.
  std::uint64_t probes() const { return probes_; }

  void clear() {
    if (count_ == 0 && ascending_.empty() && !hasZero_) {
      ordered_ = true;
      return;  // nothing was added: the table, if any, is all empty slots
    }
    if (slots_.size() > 64) {
      slots_ = std::vector<std::uint32_t>();  // a large frame's table goes with it
    } else {
      std::fill(slots_.begin(), slots_.end(), 0);
    }
    if (ascending_.capacity() > 64) {
      ascending_ = std::vector<std::uint32_t>();
    } else {
      ascending_.clear();
    }
    ordered_ = true;
    count_ = 0;
    hasZero_ = false;
  }

 private:
  bool add(std::uint32_t id) {
    if ((count_ + 1) * 2 > slots_.size()) {
      grow();
    }
    std::uint32_t& slot = find(id);
    if (slot == id) {
      return false;
    }
    slot = id;
    ++count_;
    return true;
  }
  std::uint32_t& find(std::uint32_t id) {
    ++probes_;
    // The keyed hash of every table here: ids chosen against it cannot pile up.
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = platform::hashSlot(id, slots_.size());
    while (slots_[at] != 0 && slots_[at] != id) {
      at = (at + 1) & mask;
      ++probes_;
    }
    return slots_[at];
  }
  void grow() {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(16, old.size() * 2), 0);
    for (const std::uint32_t id : old) {
      if (id != 0) {
        find(id) = id;
      }
    }
  }

  bool ordered_ = true;  // every id so far above the one before
  std::vector<std::uint32_t> ascending_;
  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0;
  bool hasZero_ = false;
  std::uint64_t probes_ = 0;
};

}  // namespace quorelwatch::sim
