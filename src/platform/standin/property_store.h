#pragma once

// The simulated audio system's properties: for each (object, selector) a value of one of three
// kinds, or a fault, held a few bytes a property. Values come from tests one by one, or from a
// scenario's compact records read where they are; properties that many objects share are held
// once. Keys come from files, so the table's hash is keyed (platform::hashSlot).

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_system.h"
#include "platform/standin/text_pool.h"

namespace quorelwatch::standin {

using platform::AudioObjectID;
using platform::PropertySelector;
using platform::Status;

// The status of a call the simulation does not allow; any non-zero value is a failure to its
// callers.
inline constexpr Status kIllegalOperationStatus = 0x6E6F7065;  // 'nope'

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
// property: the store reads it where it is (setOutsideProperties).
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

class PropertyStore {
 public:
  // A property as the table holds it: 16 bytes, its ids and text in pools, its faults (rare) in
  // a table of their own.
  struct Stored {
    std::uint32_t value = 0;   // a number; or where its ids or text begin in their pool
    std::uint32_t length = 0;  // ids or text bytes
    std::uint32_t fault = 0;   // 0 for none, 1 + its index in the faults, or kFoundFault
    std::uint8_t kind = 0;     // SimProperty::Kind, or one of the outside kinds below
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

  void set(AudioObjectID object, PropertySelector selector, const SimProperty& property);
  // As set() with SimProperty::objectList of `count` ids of `pool` from `begin`, failing both
  // the size query and the read with `failure` when that is not 0. The ids stay where they are:
  // `pool` must outlive every read, and every list set so is of the same pool until clear().
  void setOutsideObjectList(AudioObjectID object,
                            PropertySelector selector,
                            const std::deque<AudioObjectID>& pool,
                            std::uint32_t begin,
                            std::uint32_t count,
                            Status failure = 0);
  // The properties of `count` records of `records` from `begin`, each as set() would make it,
  // read where they are: the records, and the ids and texts that they place in `ids` and
  // `texts`, must outlive every read and stay as they are until clear(). `ids` is the pool of
  // every list set by setOutsideObjectList. Once until clear(); a property set() gives later
  // takes the place of a record's. Four bytes a property, in the table.
  void setOutsideProperties(const std::deque<PropertyRecord>& records,
                            std::uint32_t begin,
                            std::uint32_t count,
                            const std::deque<AudioObjectID>& ids,
                            const TextPool& texts);
  // Every object of `objects` has `property` under `selector` unless set() gives it one: a
  // property that millions of objects share costs four bytes an object.
  void setDefault(PropertySelector selector,
                  std::vector<AudioObjectID> objects,
                  const SimProperty& property);
  // Removes every property, and the memory they held: the next frame may be a small one.
  void clear();

  // The property of `object` under `selector`, present or missing, or null when none was set.
  // Valid until the next change, or the next find of a record's property.
  const Stored* find(AudioObjectID object, PropertySelector selector) const;
  const Fault& faultOf(const Stored& property) const;
  // What a read of it gives: a list of ids, a number or a string.
  static SimProperty::Kind shapeOf(const Stored& property);
  // The bytes of a list or a number.
  static std::uint32_t valueBytes(const Stored& property);
  // The first `bytes` of those bytes (at most valueBytes), into `data`.
  void copyValue(const Stored& property, std::uint32_t bytes, void* data) const;
  // The text of a string.
  std::string text(const Stored& property) const;
  // The text of a string that lies outside the store (a scenario's), which outlives the store's
  // changes; nothing for one of the store's own.
  std::optional<std::string_view> outsideText(const Stored& property) const;

  // Slots looked at by every search of the table so far: what a file's keys cost it.
  std::uint64_t probes() const { return probes_; }

 private:
  static std::uint64_t key(AudioObjectID object, PropertySelector selector) {
    return (std::uint64_t{object} << 32) | selector;
  }
  Stored stored(const SimProperty& property);
  std::uint32_t faultIndex(const Fault& fault);
  void setStored(std::uint64_t wanted, const Stored& property);
  // A record as the table would hold it, in found_: valid until the next record is looked at.
  const Stored& storedOf(const PropertyRecord& record) const;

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
  mutable std::uint64_t probes_ = 0;
  // Lists whose ids stay in a pool of the caller's, and properties shared by many objects.
  static constexpr std::uint8_t kOutsideList = 3;  // Stored kinds beside SimProperty's
  static constexpr std::uint8_t kOutsideText = 4;
  static constexpr std::uint8_t kOutsideSmallList = 5;  // ids a byte each, in the caller's texts
  const std::deque<AudioObjectID>* outsideIds_ = nullptr;
  const TextPool* outsideTexts_ = nullptr;
  // The records read where they are, and how many of keys_ came before them: a property set
  // after them takes their place, as the table is rebuilt too.
  const std::deque<PropertyRecord>* records_ = nullptr;
  std::uint32_t outsideBegin_ = 0, outsideCount_ = 0;
  std::size_t keysBeforeRecords_ = 0;
  // A record as a property, for the length of one find; its fault too when it fails.
  static constexpr std::uint32_t kFoundFault = 0xFFFFFFFFu;
  mutable Stored found_;
  mutable Fault foundFault_;
  struct Default {
    PropertySelector selector;
    std::vector<AudioObjectID> objects;  // sorted
    Stored value;
  };
  std::vector<Default> defaults_;
  // The last property found, since a has-property and a read of the same one come in pairs.
  // Valid until the next change of the properties.
  mutable std::uint64_t lastKey_ = 0;
  mutable const Stored* lastFound_ = nullptr;
  // Where a record is looked for first: among those around the record found last. A snapshot
  // reads the objects in the order of their list, which is the records' order, so the table is
  // searched only where that order breaks. Taken only while the records hold each key once and
  // nothing set since has taken a record's place: then the record found there is the one the
  // table gives.
  static constexpr std::uint32_t kRecordsBehind = 8, kRecordsAhead = 16;
  bool nearbyRecords_ = false;
  mutable std::uint32_t lastRecord_ = 0;
  const Stored* nearbyRecord(AudioObjectID object, PropertySelector selector) const;
};

}  // namespace quorelwatch::standin
