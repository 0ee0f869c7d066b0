#pragma once

// A simulated audio object interface: objects with properties held in a map, each property a
// value or a fault, every call counted, string references tracked, and notifications delivered
// on the serial queue a listener was registered with.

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
#include <vector>

#include "platform/audio_system.h"

namespace quorelwatch::standin {

using platform::AudioObjectID;
using platform::AudioObjectPropertyAddress;
using platform::PropertySelector;
using platform::Status;

// 'pdv#' in the input and in the output scope, held as properties of their own: the only
// properties the simulation has outside the global scope.
inline constexpr PropertySelector kProcessDevicesInput = 0x70647669;   // 'pdvi'
inline constexpr PropertySelector kProcessDevicesOutput = 0x7064766F;  // 'pdvo'

// Status codes the simulation answers with; any non-zero value is a failure to its callers.
inline constexpr Status kUnknownPropertyStatus = 0x77686F3F;  // 'who?'
inline constexpr Status kBadPropertySizeStatus = 0x2173697A;  // '!siz'
inline constexpr Status kIllegalOperationStatus = 0x6E6F7065;  // 'nope'
// 'srst': the audio server restarted.
inline constexpr PropertySelector kServiceRestartedSelector = 0x73727374;

// One property of one object: a value of one of three kinds, or a fault.
struct SimProperty {
  enum class Kind { objectList, number, string };

  static SimProperty objectList(std::vector<AudioObjectID> ids);
  static SimProperty number(std::uint32_t value);
  static SimProperty string(std::string text);
  // A property the object lacks: has-property says no, and both data calls fail.
  static SimProperty missing();

  // Fault switches, chained onto a value.
  SimProperty& failingSizeQuery(Status status = kIllegalOperationStatus);
  SimProperty& failingRead(Status status = kIllegalOperationStatus);
  SimProperty& announcing(std::uint32_t bytes);  // the size query reports this instead
  SimProperty& returning(std::uint32_t bytes);   // the read reports this many bytes written
  SimProperty& withoutReference();               // a string read succeeds with no reference
  SimProperty& referenceDespiteFailure();        // a failing string read still hands one back

  // What every call looks at comes first, so that reading a number touches one cache line.
  Kind kind = Kind::number;
  bool present = true;
  bool noReference = false;
  bool referenceOnFailure = false;
  std::uint32_t value = 0;
  Status sizeStatus = 0;
  Status readStatus = 0;
  std::optional<std::uint32_t> announcedSize;
  std::optional<std::uint32_t> returnedSize;
  std::vector<AudioObjectID> ids;
  std::string text;

  friend bool operator==(const SimProperty&, const SimProperty&) = default;
};

// One property of one object in a compact form that a caller's pools hold, a few bytes a
// property: the simulation reads it where it is (setOutsideProperties).
struct PropertyRecord {
  enum class Kind : std::uint8_t {
    number,   // `data` is the value
    text,     // `data` and `length` place the text in the pool of texts
    noText,   // a read that succeeds with no string at all
    ids,      // `data` and `length` place the ids in the pool of ids
    smallIds, // ids from 0 to 255, a byte each: `data` and `length` place them in the pool of texts
    missing,  // the object lacks the property
    failing,  // both the size query and the read fail, with the status in `data` (0: a default)
  };
  AudioObjectID object = 0;
  PropertySelector selector = 0;
  Kind kind = Kind::number;
  std::uint32_t data = 0;
  std::uint32_t length = 0;
};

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

  void set(AudioObjectID object, PropertySelector selector, const SimProperty& property);
  // As set() with SimProperty::objectList of `count` ids of `pool` from `begin`, failing both
  // the size query and the read with `failure` when that is not 0. The ids stay where they are:
  // `pool` must outlive every read, and every list set so is of the same pool until the
  // properties are cleared.
  void setOutsideObjectList(AudioObjectID object,
                            PropertySelector selector,
                            const std::deque<AudioObjectID>& pool,
                            std::uint32_t begin,
                            std::uint32_t count,
                            Status failure = 0);
  // The properties of `count` records of `records` from `begin`, each as set() would make it,
  // read where they are: the records, and the ids and texts that they place in `ids` and
  // `texts`, must outlive every read and stay as they are until the properties are cleared.
  // `ids` is the pool of every list set by setOutsideObjectList. Once until the properties are
  // cleared; a property set() gives later takes the place of a record's. A read of a text makes
  // the one copy that its reference holds. Six bytes a property, in the table.
  void setOutsideProperties(const std::deque<PropertyRecord>& records,
                            std::uint32_t begin,
                            std::uint32_t count,
                            const std::deque<AudioObjectID>& ids,
                            const std::deque<char>& texts);
  // Every object of `objects` has `property` under `selector` unless set() gives it one: a
  // property that millions of objects share costs four bytes an object. Cleared with the
  // properties.
  void setDefault(PropertySelector selector,
                  std::vector<AudioObjectID> objects,
                  const SimProperty& property);
  // Removes every property of every object (listeners and counters stay).
  void clearProperties();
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

  static std::uint64_t key(AudioObjectID object, PropertySelector selector) {
    return (std::uint64_t{object} << 32) | selector;
  }
  // A property as the table holds it: 16 bytes, its ids and text in the pools below, its
  // faults (rare) in a table of their own.
  struct Stored {
    std::uint32_t value = 0;   // a number; or where its ids or text begin in their pool
    std::uint32_t length = 0;  // ids or text bytes
    std::uint32_t fault = 0;   // 0 for none, or 1 + its index in faults_
    std::uint8_t kind = 0;     // SimProperty::Kind
    bool present = true;
    bool noReference = false;
    bool referenceOnFailure = false;
  };
  struct Fault {
    Status sizeStatus = 0;
    Status readStatus = 0;
    std::optional<std::uint32_t> announcedSize;
    std::optional<std::uint32_t> returnedSize;
    friend bool operator==(const Fault&, const Fault&) = default;
  };
  Stored stored(const SimProperty& property);
  std::uint32_t faultIndex(const Fault& fault);
  void setStored(std::uint64_t wanted, const Stored& property);
  const Fault& faultOf(const Stored& property) const;

  // A record as the table would hold it, in found_: valid until the next record is looked at.
  const Stored& storedOf(const PropertyRecord& record) const;
  // The property at a well-formed address, or null.
  const Stored* lookup(AudioObjectID object, const AudioObjectPropertyAddress& address) const;
  CallCounts& countsFor(PropertySelector selector);
  platform::StringReference newString(std::string text);

  // (object, selector) -> a property: open addressing, at most two thirds full, which the walk
  // over thousands of process objects finds much cheaper than a node-based map. A slot holds
  // 1 + the index of its key in keys_, or kRecordSlot + the index of a record from
  // outsideBegin_, or 0 when empty: four bytes a slot keeps the table of a large system within
  // the cache.
  static constexpr std::uint32_t kRecordSlot = 0x80000000u;
  std::uint64_t keyOfSlot(std::uint32_t slot) const;
  std::size_t slotOf(std::uint64_t key) const;
  void rebuildSlots(std::size_t capacity);
  // Room for one more property: the table grows to stay two thirds full at most.
  void makeRoom();
  // Room in the table for this many properties in all, so that a large frame is put in place
  // without the table growing step by step.
  void reserveProperties(std::size_t count);
  std::vector<std::uint32_t> slots_;
  std::vector<std::uint64_t> keys_;  // parallel to values_
  std::vector<Stored> values_;
  std::vector<AudioObjectID> idPool_;
  std::string textPool_;
  std::vector<Fault> faults_;
  // Lists whose ids stay in a pool of the caller's, and properties shared by many objects.
  static constexpr std::uint8_t kOutsideList = 3;  // Stored kinds beside SimProperty's
  static constexpr std::uint8_t kOutsideText = 4;
  static constexpr std::uint8_t kOutsideSmallList = 5;  // ids a byte each, in the caller's texts
  const std::deque<AudioObjectID>* outsideIds_ = nullptr;
  const std::deque<char>* outsideTexts_ = nullptr;
  // The records read where they are, and how many of keys_ came before them: a property set
  // after them takes their place, as the table is rebuilt too.
  const std::deque<PropertyRecord>* records_ = nullptr;
  std::uint32_t outsideBegin_ = 0, outsideCount_ = 0;
  std::size_t keysBeforeRecords_ = 0;
  // A record as a property, for the length of one lookup; its fault too when it fails.
  static constexpr std::uint32_t kFoundFault = 0xFFFFFFFFu;
  mutable Stored found_;
  mutable Fault foundFault_;
  struct Default {
    PropertySelector selector;
    std::vector<AudioObjectID> objects;  // sorted
    Stored value;
  };
  std::vector<Default> defaults_;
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
  // The last property found, since a has-property and a read of the same one come in pairs.
  // Valid until the next change of the properties.
  mutable std::uint64_t lastKey_ = 0;
  mutable const Stored* lastFound_ = nullptr;
  std::unordered_set<const std::string*> liveStrings_;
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
