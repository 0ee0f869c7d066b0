/*
 * Keeps one look's reads as records in a deque, reached through an open-addressed table keyed by
 * object id. A table entry holds 1 + the index of its object's latest record, and each record
 * links back to the one before it, with 0 ending the chain. slot() finds or adds a record,
 * noteIds() and noteText() fill it with an offset and a length into a pool, and found() walks the
 * same chain to read it. Offsets stay right when the id pool grows and moves.
 */
#include "probe/look_reads.h"

#include <algorithm>

#include "platform/hash_slot.h"

namespace quorelwatch::probe {

std::optional<std::uint8_t> LookReads::slotIndex(PropertySelector selector) {
  for (std::size_t i = 0; i < std::size(kSelectors); ++i) {
    if (kSelectors[i] == selector) {
      return static_cast<std::uint8_t>(i);
    }
  }
  return std::nullopt;
}

std::size_t LookReads::objectSlotOf(AudioObjectID object) const {
  const std::size_t size = objects_.size();
  std::size_t at = platform::hashSlot(object, size);
  // Ends only at the object or at an empty slot, so the table must have slots and one of them must
  // be free; slot() sees to both.
  for (++probes_; objects_[at].last != 0 && objects_[at].object != object; ++probes_) {
    if (++at == size) {
      at = 0;
    }
  }
  return at;
}

void LookReads::reserveObjects(std::size_t count) {
  const std::size_t wanted = std::max<std::size_t>(64, count + count / 2 + 2);
  if (wanted <= objects_.size()) {
    return;
  }
  const std::vector<ObjectReads> old = std::exchange(objects_, std::vector<ObjectReads>(wanted));
  for (const ObjectReads& entry : old) {
    if (entry.last != 0) {
      // Placed anew, since an object's slot depends on the size of the table.
      objects_[objectSlotOf(entry.object)] = entry;
    }
  }
}

LookReads::Value* LookReads::slot(AudioObjectID object, PropertySelector selector) {
  const auto index = slotIndex(selector);
  if (!index) {
    return nullptr;
  }
  // Grows before the table passes two thirds: with 64 slots and 42 objects, 43 * 3 = 129 exceeds
  // 128, so 85 is asked for and 85 + 42 + 2 = 129 slots are made. An empty table gets its first 64
  // here.
  if ((objectCount_ + 1) * 3 > objects_.size() * 2) {
    reserveObjects(2 * objectCount_ + 1);
  }
  ObjectReads& entry = objects_[objectSlotOf(object)];
  for (std::uint32_t at = entry.last; at != 0; at = reads_[at - 1].previous) {
    if (reads_[at - 1].slot == *index) {
      return &reads_[at - 1];
    }
  }
  if (entry.last == 0) {
    entry.object = object;
    ++objectCount_;
  }
  Value& read = reads_.emplace_back();
  read.slot = *index;
  read.previous = entry.last;
  entry.last = static_cast<std::uint32_t>(reads_.size());
  return &read;
}

const LookReads::Value* LookReads::found(AudioObjectID object, PropertySelector selector) const {
  const auto index = slotIndex(selector);
  if (!index || objects_.empty()) {
    return nullptr;
  }
  for (std::uint32_t at = objects_[objectSlotOf(object)].last; at != 0;
       at = reads_[at - 1].previous) {
    if (reads_[at - 1].slot == *index) {
      // A record that slot() made but nobody noted counts as no read.
      return reads_[at - 1].kind == Value::Kind::none ? nullptr : &reads_[at - 1];
    }
  }
  return nullptr;
}

template <typename Pool, typename Items>
std::uint32_t LookReads::pooled(Pool& pool,
                                std::pair<std::uint32_t, std::uint32_t>& last,
                                const Items& items) {
  // Only the list stored last is compared, so a repeat after a different list is stored again.
  if (items.size() == last.second &&
      std::equal(items.begin(), items.end(), pool.begin() + last.first)) {
    return last.first;
  }
  last = {static_cast<std::uint32_t>(pool.size()), static_cast<std::uint32_t>(items.size())};
  pool.insert(pool.end(), items.begin(), items.end());
  return last.first;
}

// Texts go to their pool's blocks, where each stays.
std::uint32_t LookReads::pooledText(std::string_view text) {
  if (text.size() == lastText_.second && textPool_.view(lastText_.first, lastText_.second) == text) {
    return lastText_.first;
  }
  lastText_ = {textPool_.add(text), static_cast<std::uint32_t>(text.size())};
  return lastText_.first;
}

void LookReads::noteIds(Value& value, PropertySelector selector,
                        std::span<const AudioObjectID> ids) {
  const auto count = static_cast<std::uint32_t>(ids.size());
  if (selector == audio::kProcessDevices && !ids.empty() &&
      std::all_of(ids.begin(), ids.end(), [](AudioObjectID id) { return id <= 0xFF; })) {
    // A long list of small ids is kept in a quarter of the room.
    std::string bytes(ids.size(), '\0');
    std::transform(ids.begin(), ids.end(), bytes.begin(),
                   [](AudioObjectID id) { return static_cast<char>(id); });
    value.note(Value::Kind::smallIds, pooledText(bytes), count);
  } else {
    value.note(Value::Kind::ids, pooled(idPool_, lastIds_, ids), count);
  }
}

void LookReads::noteText(Value& value, std::string_view text) {
  value.note(Value::Kind::text, pooledText(text),
             static_cast<std::uint32_t>(text.size()));
}

void LookReads::clear() {
  reads_ = {};
  objects_ = {};
  objectCount_ = 0;
  idPool_ = {};
  textPool_.clear();
  // Ranges left from before would point past the end of the emptied pools.
  lastIds_ = lastText_ = {};
}

}  // namespace quorelwatch::probe
