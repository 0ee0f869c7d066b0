#pragma once

// A simulated audio object interface: objects with properties held in a PropertyStore, each
// property a value or a fault, every call counted, string references tracked, and notifications
// delivered on the serial queue a listener was registered with.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/audio_system.h"
#include "platform/standin/property_store.h"

namespace quorelwatch::standin {

using platform::AudioObjectID;
using platform::AudioObjectPropertyAddress;
using platform::PropertySelector;
using platform::Status;

// 'pdv#' in the input and in the output scope, held as properties of their own: the only
// properties the simulation has outside the global scope.
inline constexpr PropertySelector kProcessDevicesInput = 0x70647669;   // 'pdvi'
inline constexpr PropertySelector kProcessDevicesOutput = 0x7064766F;  // 'pdvo'

// Status codes the simulation answers with, beside kIllegalOperationStatus.
inline constexpr Status kUnknownPropertyStatus = 0x77686F3F;  // 'who?'
inline constexpr Status kBadPropertySizeStatus = 0x2173697A;  // '!siz'
// 'srst': the audio server restarted.
inline constexpr PropertySelector kServiceRestartedSelector = 0x73727374;

struct CallCounts {
  std::uint64_t hasProperty = 0;
  std::uint64_t getDataSize = 0;
  std::uint64_t getData = 0;
  std::uint64_t addListener = 0;
  std::uint64_t total() const { return hasProperty + getDataSize + getData + addListener; }
  friend bool operator==(const CallCounts&, const CallCounts&) = default;
};

class SimAudioSystem final : public platform::AudioSystem {
 public:
  SimAudioSystem() = default;
  ~SimAudioSystem() override;
  SimAudioSystem(const SimAudioSystem&) = delete;
  SimAudioSystem& operator=(const SimAudioSystem&) = delete;

  // --- What a test may set -------------------------------------------------------------------

  // The properties, as PropertyStore sets them (which see).
  void set(AudioObjectID object, PropertySelector selector, const SimProperty& property) {
    properties_.set(object, selector, property);
  }
  void setOutsideObjectList(AudioObjectID object,
                            PropertySelector selector,
                            const std::deque<AudioObjectID>& pool,
                            std::uint32_t begin,
                            std::uint32_t count,
                            Status failure = 0) {
    properties_.setOutsideObjectList(object, selector, pool, begin, count, failure);
  }
  void setOutsideProperties(const std::deque<PropertyRecord>& records,
                            std::uint32_t begin,
                            std::uint32_t count,
                            const std::deque<AudioObjectID>& ids,
                            const TextPool& texts) {
    properties_.setOutsideProperties(records, begin, count, ids, texts);
  }
  void setDefault(PropertySelector selector,
                  std::vector<AudioObjectID> objects,
                  const SimProperty& property) {
    properties_.setDefault(selector, std::move(objects), property);
  }
  // Removes every property of every object (listeners and counters stay).
  void clearProperties() { properties_.clear(); }
  // Registrations of this selector answer `status` instead of succeeding.
  void failRegistration(PropertySelector selector, Status status = kIllegalOperationStatus);
  // Registrations of this selector made after a service restart answer `status`.
  void failRegistrationAfterRestart(PropertySelector selector,
                                    Status status = kIllegalOperationStatus);
  // Registrations made after a service restart run out of memory (std::bad_alloc).
  void exhaustMemoryAfterRestart() { memoryExhaustedAfterRestart_ = true; }
  // Arranging listener delivery answers `status` instead of succeeding.
  void failListenerDelivery(Status status = kIllegalOperationStatus) { deliveryStatus_ = status; }

  // Delivers one notification to each listener registered for `selector` on the system
  // object, on its queue, carrying `changed` (just that selector's address when empty).
  // Returns at once; may be called from any thread.
  void notify(PropertySelector selector, std::vector<AudioObjectPropertyAddress> changed = {});
  // The audio server restarts: every listener on the system object is dropped but those for
  // 'srst', which are then notified; with `dropsRestartListeners`, those too are dropped once
  // notified. Returns at once, like notify.
  void restartService(bool dropsRestartListeners = false);
  // Blocks until every notification submitted so far has been delivered.
  void waitForDeliveries();
  // On the next data read of `readSelector`, of any object, a notification for
  // `notifySelector` ('srst': a service restart) is delivered and waited for before the read
  // answers.
  void notifyOnNextRead(PropertySelector readSelector, PropertySelector notifySelector);
  // Forgets a notification armed by notifyOnNextRead that has not fired.
  void disarmNotifyOnRead() { notifyOnRead_.reset(); }

  // --- What a test may inspect ---------------------------------------------------------------

  CallCounts calls() const { return totals_; }
  CallCounts callsFor(PropertySelector selector) const;
  void resetCallCounts();
  // String references handed out and not yet released.
  std::size_t outstandingStrings() const { return liveStrings_.size(); }
  // Releases or text reads of references that were not outstanding.
  std::uint64_t invalidStringUses() const { return invalidStringUses_; }
  std::uint64_t deliveredNotifications() const { return delivered_.load(); }
  // The selectors of the listeners in place, in the order they were registered.
  std::vector<PropertySelector> registeredSelectors() const;

  // --- The audio object interface ------------------------------------------------------------

  bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
  Status getPropertyDataSize(AudioObjectID object,
                             const AudioObjectPropertyAddress& address,
                             std::uint32_t qualifierSize,
                             const void* qualifier,
                             std::uint32_t& size) override;
  Status getPropertyData(AudioObjectID object,
                         const AudioObjectPropertyAddress& address,
                         std::uint32_t qualifierSize,
                         const void* qualifier,
                         std::uint32_t& size,
                         void* data) override;
  Status addPropertyListener(AudioObjectID object,
                             const AudioObjectPropertyAddress& address,
                             platform::SerialQueue& queue,
                             platform::PropertyListener listener) override;
  Status prepareListenerDelivery() override { return deliveryStatus_; }
  std::string stringText(platform::StringReference reference) override;
  void releaseString(platform::StringReference reference) override;

 private:
  struct Registration {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    platform::SerialQueue* queue;
    platform::PropertyListener listener;
  };

  // The property at a well-formed address, if it is present, or null.
  const PropertyStore::Stored* lookup(AudioObjectID object,
                                      const AudioObjectPropertyAddress& address) const;
  CallCounts& countsFor(PropertySelector selector);
  // A string handed out: a copy of the store's own text, or a view of a scenario's text, which
  // outlives every reference (a scenario of one huge text holds it once).
  struct SimString {
    std::string owned;
    std::string_view text;
  };
  platform::StringReference newString(const PropertyStore::Stored& property);

  PropertyStore properties_;
  std::unordered_map<PropertySelector, Status> registrationFailures_;
  std::unordered_map<PropertySelector, Status> restartFailures_;
  std::atomic<bool> restarted_{false};
  std::atomic<bool> memoryExhaustedAfterRestart_{false};
  Status deliveryStatus_ = 0;
  CallCounts totals_;
  // Counters by selector, in a small table probed linearly: cheaper than a hash map on a path
  // every call takes. The program uses eleven selectors; more spill over into `otherCounts_`.
  static constexpr std::size_t kCounterSlots = 32;
  std::array<std::pair<PropertySelector, CallCounts>, kCounterSlots> bySelector_{};
  std::array<bool, kCounterSlots> slotUsed_{};
  std::unordered_map<PropertySelector, CallCounts> otherCounts_;
  std::unordered_set<const SimString*> liveStrings_;
  std::uint64_t invalidStringUses_ = 0;
  std::optional<std::pair<PropertySelector, PropertySelector>> notifyOnRead_;

  mutable std::mutex registrationsMutex_;  // notify may come from another thread
  std::vector<Registration> registrations_;
  // Notifications submitted to their queues, and delivered; guarded by deliveryMutex_.
  void deliver(const Registration& registration, std::vector<AudioObjectPropertyAddress> addresses);
  std::mutex deliveryMutex_;
  std::condition_variable deliveredChanged_;
  std::uint64_t submitted_ = 0;
  std::atomic<std::uint64_t> delivered_{0};
};

}  // namespace quorelwatch::standin
