#pragma once
// What a recording's look read of each object, a few bytes a read: the value of each property
// the snapshot read, with lists and texts in pools. Object ids come from the audio system, or
// from a scenario someone sent: the table of objects is keyed (platform::hashSlot).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/audio_object.h"
#include "platform/standin/text_pool.h"

namespace quorelwatch::probe {

class LookReads {
 public:
  using AudioObjectID = audio::AudioObjectID;
  using PropertySelector = audio::PropertySelector;

  // One read: its value, which of kSelectors it is, linked to the object's read before it.
  struct Value {
    // smallIds: a process's devices that each fit a byte, a byte an id in the pool of texts.
    enum class Kind : std::uint8_t { none, missing, failing, number, text, noText, ids, smallIds };
    Kind kind = Kind::none;
    std::uint8_t slot = 0;  // which of kSelectors
    // A number, the failing status's bits, or where the ids or the text begin.
    std::uint32_t data = 0;
    std::uint32_t length = 0;    // ids, or text bytes
    std::uint32_t previous = 0;  // 1 + the index in reads_ of the object's read before, or 0
    void note(Kind noted, std::uint32_t value = 0, std::uint32_t count = 0) {
      kind = noted;
      data = value;
      length = count;
    }
  };

  // The read of `object`'s `selector`, made now if there was none, or null for a selector the
  // recording does not keep (none the tool reads). Valid until the next read is made.
  Value* slot(AudioObjectID object, PropertySelector selector);
  // The read of `object`'s `selector` if one was noted, or null.
  const Value* found(AudioObjectID object, PropertySelector selector) const;
  // Notes a list of ids as `value`: a byte an id when it is a process's devices that all fit.
  void noteIds(Value& value, PropertySelector selector, std::span<const AudioObjectID> ids);
  void noteText(Value& value, std::string_view text);

  // What a noted value holds, valid until the next note.
  std::string_view text(const Value& value) const {
    return textPool_.view(value.data, value.length);
  }
  // The ids of a list of kind `ids`, or none for any other.
  std::span<const AudioObjectID> ids(const Value& value) const {
    if (value.kind != Value::Kind::ids) {
      return {};
    }
    return std::span(idPool_).subspan(value.data, value.length);
  }

  // Forgets every read, and the memory they held.
  void clear();
  // Slots of the table of objects looked at so far: what a file's ids cost it.
  std::uint64_t probes() const { return probes_; }

 private:
  static constexpr PropertySelector kSelectors[] = {
      audio::kDevices,         audio::kProcessObjectList, audio::kDeviceIsAlive,
      audio::kIsRunningInput,  audio::kIsRunningOutput,   audio::kProcessPID,
      audio::kProcessBundleID, audio::kProcessDevices};
  static std::optional<std::uint8_t> slotIndex(PropertySelector selector);
  struct ObjectReads {
    AudioObjectID object = 0;
    std::uint32_t last = 0;  // 1 + the index in reads_ of its latest read; 0 for an empty slot
  };
  // Where `object` is in objects_, or the empty slot where it would go.
  std::size_t objectSlotOf(AudioObjectID object) const;
  // Room for `count` objects, the table two thirds full at most.
  void reserveObjects(std::size_t count);
  // Where these ids or this text begin in their pool: the last list or text read again, as
  // every process of one application reads its bundle id, is kept once.
  std::uint32_t pooledText(std::string_view text);
  template <typename Pool, typename Items>
  static std::uint32_t pooled(Pool& pool,
                              std::pair<std::uint32_t, std::uint32_t>& last,
                              const Items& items);

  std::deque<Value> reads_;
  std::vector<ObjectReads> objects_;  // open addressing
  std::size_t objectCount_ = 0;
  std::vector<AudioObjectID> idPool_;
  // Texts in blocks, never moved: a long text read once is held once, not again by a doubling.
  standin::TextPool textPool_;
  std::pair<std::uint32_t, std::uint32_t> lastIds_, lastText_;  // where, and how long
  mutable std::uint64_t probes_ = 0;
};

}  // namespace quorelwatch::probe
