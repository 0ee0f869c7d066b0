/*
 * Turns raw property reads into plain values, with every address built by one helper. A list takes
 * three calls in order: presence, size, data. A single number skips the size call, since its size
 * is fixed, and a text goes straight to the data read. Nothing is kept between calls, so each one
 * asks the audio system afresh.
 */
#include "audio/property_readers.h"

#include <algorithm>

namespace quorelwatch::audio {
namespace {

// Owns the string reference that a data read writes into it.
class ScopedStringReference {
 public:
  explicit ScopedStringReference(platform::AudioSystem& audio) : audio_(audio) {}
  // Runs on the throwing paths too: a failing read may still have handed back a reference, and
  // that one is owned as well.
  ~ScopedStringReference() {
    if (reference_ != nullptr) {
      audio_.releaseString(reference_);
    }
  }
  // A copy would release the same reference a second time.
  ScopedStringReference(const ScopedStringReference&) = delete;
  ScopedStringReference& operator=(const ScopedStringReference&) = delete;

  platform::StringReference* receive() { return &reference_; }
  platform::StringReference get() const { return reference_; }

 private:
  platform::AudioSystem& audio_;
  platform::StringReference reference_ = nullptr;
};

}  // namespace

platform::AudioObjectPropertyAddress address(PropertySelector selector) {
  return {selector, platform::kScopeGlobal, platform::kElementMain};
}

void appendObjectList(platform::AudioSystem& audio,
                      AudioObjectID object,
                      PropertySelector selector,
                      std::vector<AudioObjectID>& ids) {
  const auto where = address(selector);
  if (!audio.hasProperty(object, where)) {
    throw MonitorError::unavailable;
  }
  std::uint32_t size = 0;
  if (audio.getPropertyDataSize(object, where, 0, nullptr, size) != 0) {
    throw MonitorError::unavailable;
  }
  if (size % sizeof(AudioObjectID) != 0) {
    throw MonitorError::unavailable;
  }
  if (size == 0) {
    return;
  }
  // Kept as an index, not a pointer, because the resize may move the storage.
  const std::size_t before = ids.size();
  ids.resize(before + size / sizeof(AudioObjectID), 0);
  std::uint32_t returned = size;
  if (audio.getPropertyData(object, where, 0, nullptr, returned, ids.data() + before) != 0) {
    ids.resize(before);
    throw MonitorError::unavailable;
  }
  // The list can shrink between the two calls: 12 bytes announced and 8 returned leave 2 ids, and
  // the zero filler is cut off. The smaller of the two sizes counts, so the list never grows past
  // what was announced.
  ids.resize(before + std::min<std::size_t>(size, returned) / sizeof(AudioObjectID));
}

std::vector<AudioObjectID> objectList(platform::AudioSystem& audio,
                                      AudioObjectID object,
                                      PropertySelector selector) {
  std::vector<AudioObjectID> ids;
  appendObjectList(audio, object, selector, ids);
  return ids;
}

std::uint32_t number(platform::AudioSystem& audio, AudioObjectID object, PropertySelector selector) {
  const auto where = address(selector);
  if (!audio.hasProperty(object, where)) {
    throw MonitorError::unavailable;
  }
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  if (audio.getPropertyData(object, where, 0, nullptr, size, &value) != 0) {
    throw MonitorError::unavailable;
  }
  return value;
}

std::string string(platform::AudioSystem& audio, AudioObjectID object, PropertySelector selector) {
  const auto where = address(selector);
  ScopedStringReference reference(audio);
  std::uint32_t size = sizeof(platform::StringReference);
  const platform::Status status =
      audio.getPropertyData(object, where, 0, nullptr, size, reference.receive());
  if (status != 0) {
    throw MonitorError::unavailable;
  }
  // A process without a bundle can be answered with success and no string at all: it has no
  // bundle identifier, which is the empty text.
  if (reference.get() == nullptr) {
    return {};
  }
  // The text is built before the reference's destructor releases it.
  return audio.stringText(reference.get());
}

}  // namespace quorelwatch::audio
