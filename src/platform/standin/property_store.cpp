/*
 * Stores simulated audio properties in one hash table whose 32-bit slots name either an entry in
 * the store's own vectors or a record left in the caller's pools. A lookup tries the last result,
 * then the records near the last one found, then the table, and last the defaults shared by many
 * objects, so a property set for one object hides a default. Every change drops the remembered
 * result, because it may move or replace what that points to. Lookups are const but write shared
 * scratch members, so two of them must not run at once.
 */
#include "platform/standin/property_store.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/hash_slot.h"

namespace quorelwatch::standin {

SimProperty SimProperty::objectList(std::vector<AudioObjectID> ids) {
  SimProperty property;
  property.kind = Kind::objectList;
  property.ids = std::move(ids);
  return property;
}

SimProperty SimProperty::number(std::uint32_t value) {
  SimProperty property;
  property.kind = Kind::number;
  property.value = value;
  return property;
}

SimProperty SimProperty::string(std::string text) {
  SimProperty property;
  property.kind = Kind::string;
  property.text = std::move(text);
  return property;
}

// The kind stays number and no fault is set, so only `present` tells a missing property from the
// number 0.
SimProperty SimProperty::missing() {
  SimProperty property;
  property.present = false;
  return property;
}

SimProperty& SimProperty::failingSizeQuery(Status status) {
  sizeStatus = status;
  return *this;
}
SimProperty& SimProperty::failingRead(Status status) {
  readStatus = status;
  return *this;
}
// Kept as an optional, so announcing 0 bytes differs from announcing nothing. The value is
// untouched: a list of 3 ids that announces 8 bytes still holds 12.
SimProperty& SimProperty::announcing(std::uint32_t bytes) {
  announcedSize = bytes;
  return *this;
}
SimProperty& SimProperty::returning(std::uint32_t bytes) {
  returnedSize = bytes;
  return *this;
}
SimProperty& SimProperty::withoutReference() {
  noReference = true;
  return *this;
}
// Leaves the read status alone: the read fails only when failingRead is chained as well.
SimProperty& SimProperty::referenceDespiteFailure() {
  referenceOnFailure = true;
  return *this;
}

// Probes linearly from the hashed start, wrapping at the end, and stops at the key's slot or at an
// empty one; the caller tells them apart by the slot's value. The table must already have slots,
// and one of them must be empty, or the search for an absent key would never end.
std::size_t PropertyStore::slotOf(std::uint64_t wanted) const {
  const std::size_t size = slots_.size();
  std::size_t slot = platform::hashSlot(wanted, size);
  for (++probes_; slots_[slot] != 0 && keyOfSlot(slots_[slot]) != wanted; ++probes_) {
    if (++slot == size) {
      slot = 0;
    }
  }
  return slot;
}

// The slot must not be 0, as the key index is the slot less one. With the top bit set, the other
// bits count from outsideBegin_: 0x80000002 with outsideBegin_ at 100 is record 102.
std::uint64_t PropertyStore::keyOfSlot(std::uint32_t slot) const {
  if ((slot & kRecordSlot) != 0) {
    const PropertyRecord& record = (*records_)[outsideBegin_ + (slot & ~kRecordSlot)];
    return key(record.object, record.selector);
  }
  return keys_[slot - 1];
}

// Refills from the keys and records, not from the old slots. `capacity` must exceed the number of
// distinct keys, so that slotOf still meets an empty slot.
void PropertyStore::rebuildSlots(std::size_t capacity) {
  slots_.assign(capacity, 0);
  // In the order they were set, the later of two for one key taking its place.
  const auto own = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      slots_[slotOf(keys_[i])] = static_cast<std::uint32_t>(i + 1);
    }
  };
  // keys_ can hold one key twice: set before the records, replaced by a record, then set again.
  // These three passes let the last of them win, as it did when they were set.
  own(0, keysBeforeRecords_);
  for (std::uint32_t i = 0; i < outsideCount_; ++i) {
    const PropertyRecord& record = (*records_)[outsideBegin_ + i];
    slots_[slotOf(key(record.object, record.selector))] = kRecordSlot | i;
  }
  own(keysBeforeRecords_, keys_.size());
}

// Called before a key is added, hence the + 1. With 64 slots the 42nd property fits (126 <= 128),
// while the 43rd (129 > 128) doubles the table to 128.
void PropertyStore::makeRoom() {
  if ((keys_.size() + outsideCount_ + 1) * 3 > slots_.size() * 2) {
    rebuildSlots(std::max<std::size_t>(64, slots_.size() * 2));
  }
}

// Appends ids or text to the pools and keeps only position and length. Replacing a property leaves
// its old ids or text in the pool until clear(), so the positions held by other entries stay
// right.
PropertyStore::Stored PropertyStore::stored(const SimProperty& property) {
  Stored kept;
  kept.kind = static_cast<std::uint8_t>(property.kind);
  kept.present = property.present;
  kept.noReference = property.noReference;
  kept.referenceOnFailure = property.referenceOnFailure;
  switch (property.kind) {
    case SimProperty::Kind::objectList:
      kept.value = static_cast<std::uint32_t>(idPool_.size());
      kept.length = static_cast<std::uint32_t>(property.ids.size());
      idPool_.insert(idPool_.end(), property.ids.begin(), property.ids.end());
      break;
    case SimProperty::Kind::string:
      kept.value = static_cast<std::uint32_t>(textPool_.size());
      kept.length = static_cast<std::uint32_t>(property.text.size());
      textPool_ += property.text;
      break;
    case SimProperty::Kind::number:
      kept.value = property.value;
      break;
  }
  const Fault fault{property.sizeStatus, property.readStatus, property.announcedSize,
                    property.returnedSize};
  if (fault != Fault{}) {
    kept.fault = faultIndex(fault);
  }
  return kept;
}

std::uint32_t PropertyStore::faultIndex(const Fault& fault) {
  // Few faults differ: the last few are looked at, so that a frame of many failing properties
  // keeps one of each.
  const std::size_t from = faults_.size() > 8 ? faults_.size() - 8 : 0;
  // With 10 faults the search starts at index 2; a match at index 5 returns 6, because 0 is kept
  // for "no fault".
  const auto found =
      std::find(faults_.begin() + static_cast<std::ptrdiff_t>(from), faults_.end(), fault);
  if (found != faults_.end()) {
    return static_cast<std::uint32_t>(found - faults_.begin()) + 1;
  }
  faults_.push_back(fault);
  return static_cast<std::uint32_t>(faults_.size());
}

const PropertyStore::Fault& PropertyStore::faultOf(const Stored& property) const {
  static const Fault kNone;
  if (property.fault == kFoundFault) {
    return foundFault_;
  }
  return property.fault == 0 ? kNone : faults_[property.fault - 1];
}

void PropertyStore::reserveProperties(std::size_t count) {
  // Two thirds full at most: a frame of millions of properties is put in place once.
  const std::size_t capacity = std::max<std::size_t>(64, count + count / 2 + 2);
  if (capacity > slots_.size()) {
    rebuildSlots(capacity);
  }
}

// `begin` is a position in the whole pool. One pool pointer serves every outside list, so passing
// a different pool would make the earlier lists read from it too.
void PropertyStore::setOutsideObjectList(AudioObjectID object,
                                          PropertySelector selector,
                                          const std::deque<AudioObjectID>& pool,
                                          std::uint32_t begin,
                                          std::uint32_t count,
                                          Status failure) {
  outsideIds_ = &pool;
  Stored list;
  list.kind = kOutsideList;
  list.value = begin;
  list.length = count;
  if (failure != 0) {
    list.fault = faultIndex({failure, failure, std::nullopt, std::nullopt});
  }
  setStored(key(object, selector), list);
}

void PropertyStore::setOutsideProperties(const std::deque<PropertyRecord>& records,
                                          std::uint32_t begin,
                                          std::uint32_t count,
                                          const std::deque<AudioObjectID>& ids,
                                          const TextPool& texts) {
  // Record slots hold only an offset from the one outsideBegin_, so a second batch would redirect
  // those of the first. The check precedes every change, so a throw leaves the store as it was.
  if (records_ != nullptr) {
    throw std::logic_error("setOutsideProperties: records are in place already");
  }
  lastFound_ = nullptr;
  outsideIds_ = &ids;
  outsideTexts_ = &texts;
  records_ = &records;
  outsideBegin_ = begin;
  keysBeforeRecords_ = keys_.size();
  // All room is made before the loop, which then never rebuilds. outsideCount_ is still 0 here, so
  // a rebuild places only the store's own keys.
  reserveProperties(keys_.size() + count);
  nearbyRecords_ = true;
  lastRecord_ = 0;
  auto record = records.begin() + begin;
  for (outsideCount_ = 0; outsideCount_ < count; ++outsideCount_, ++record) {
    // The search may land on a key the store already holds itself; the record then takes over that
    // slot, being the later one.
    std::uint32_t& slot = slots_[slotOf(key(record->object, record->selector))];
    if ((slot & kRecordSlot) != 0) {
      nearbyRecords_ = false;  // a key given twice: the later record is the one found
    }
    slot = kRecordSlot | outsideCount_;
  }
}

const PropertyStore::Stored* PropertyStore::nearbyRecord(AudioObjectID object,
                                                        PropertySelector selector) const {
  // With lastRecord_ at 20 this looks at records 12 to 35, clipped to the batch. The window starts
  // a little behind because other properties of the same object may lie before the last one found.
  const std::uint32_t from = lastRecord_ > kRecordsBehind ? lastRecord_ - kRecordsBehind : 0;
  const std::uint32_t to = std::min(outsideCount_, lastRecord_ + kRecordsAhead);
  auto record = records_->begin() + (outsideBegin_ + from);
  for (std::uint32_t at = from; at < to; ++at, ++record) {
    if (record->object == object && record->selector == selector) {
      lastRecord_ = at;
      return &storedOf(*record);
    }
  }
  return nullptr;
}

// A second default for the same selector replaces the first, objects included; the two lists are
// not merged. The list has to be sorted for the binary search in find.
void PropertyStore::setDefault(PropertySelector selector,
                                std::vector<AudioObjectID> objects,
                                const SimProperty& property) {
  lastFound_ = nullptr;
  if (!std::is_sorted(objects.begin(), objects.end())) {  // a system's list mostly is
    std::sort(objects.begin(), objects.end());
  }
  const Stored value = stored(property);
  for (Default& existing : defaults_) {
    if (existing.selector == selector) {
      existing = {selector, std::move(objects), value};
      return;
    }
  }
  defaults_.push_back({selector, std::move(objects), value});
}

void PropertyStore::set(AudioObjectID object,
                         PropertySelector selector,
                         const SimProperty& property) {
  setStored(key(object, selector), stored(property));
}

// Overwrites in place only when the slot names an entry of the store's own. A key that is new, or
// held by a record, gets a new entry, since the caller's records are never written.
void PropertyStore::setStored(std::uint64_t wanted, const Stored& property) {
  lastFound_ = nullptr;
  nearbyRecords_ = false;  // it may take a record's place
  if (!slots_.empty()) {
    const std::uint32_t slot = slots_[slotOf(wanted)];
    if (slot != 0 && (slot & kRecordSlot) == 0) {
      values_[slot - 1] = property;
      return;
    }
  }
  makeRoom();
  keys_.push_back(wanted);
  values_.push_back(property);
  // Searched again because makeRoom may have moved everything. The key is already pushed, so the
  // size is 1 + its index; a record in this slot is no longer found.
  slots_[slotOf(wanted)] = static_cast<std::uint32_t>(keys_.size());
}

// Forgets the caller's pools as well, so they need to live only until here. probes_ keeps counting
// across frames.
void PropertyStore::clear() {
  lastFound_ = nullptr;
  // The memory goes too: the next frame may be a small one.
  slots_ = {};
  keys_ = {};
  values_ = {};
  idPool_ = {};
  textPool_ = {};
  faults_ = {};
  outsideIds_ = nullptr;
  outsideTexts_ = nullptr;
  // Null here is what lets setOutsideProperties be called again.
  records_ = nullptr;
  outsideBegin_ = outsideCount_ = 0;
  keysBeforeRecords_ = 0;
  nearbyRecords_ = false;
  defaults_ = {};
}

// Every record is unpacked into the same found_, so the result for one record is overwritten by
// the next; a caller that needs two at once must copy the first.
const PropertyStore::Stored& PropertyStore::storedOf(const PropertyRecord& record) const {
  found_ = {};
  found_.kind = static_cast<std::uint8_t>(SimProperty::Kind::number);
  switch (record.kind) {
    case PropertyRecord::Kind::number:
      found_.value = record.data;
      break;
    case PropertyRecord::Kind::text:
    case PropertyRecord::Kind::ids:
    case PropertyRecord::Kind::smallIds:
      found_.kind = record.kind == PropertyRecord::Kind::text       ? kOutsideText
                    : record.kind == PropertyRecord::Kind::smallIds ? kOutsideSmallList
                                                                    : kOutsideList;
      found_.value = record.data;
      found_.length = record.length;
      break;
    case PropertyRecord::Kind::noText:
      found_.kind = static_cast<std::uint8_t>(SimProperty::Kind::string);
      found_.noReference = true;
      break;
    case PropertyRecord::Kind::missing:
      found_.present = false;
      break;
    case PropertyRecord::Kind::failing: {
      // Both the size query and the read fail, so it fails whichever reader meets it: with the
      // status the record gives, or the simulation's own.
      const Status status = record.data != 0 ? static_cast<Status>(record.data)
                                             : kIllegalOperationStatus;
      foundFault_ = {status, status, std::nullopt, std::nullopt};
      found_.fault = kFoundFault;
      break;
    }
  }
  return found_;
}

// Returns null only when neither the object nor a default has the property. One set as missing is
// returned with `present` false, and so still hides a default.
const PropertyStore::Stored* PropertyStore::find(AudioObjectID object,
                                                 PropertySelector selector) const {
  const std::uint64_t wanted = key(object, selector);
  // This stays right for a record's property too: found_ changes only when another record is
  // found, and lastKey_ then changes with it. A search that finds nothing is not remembered.
  if (lastFound_ != nullptr && lastKey_ == wanted) {
    return lastFound_;
  }
  if (nearbyRecords_) {
    if (const Stored* nearby = nearbyRecord(object, selector)) {
      lastKey_ = wanted;
      lastFound_ = nearby;
      return nearby;
    }
  }
  // slotOf cannot search a table without slots, which is the case when only defaults were set.
  const std::uint32_t slot = slots_.empty() ? 0 : slots_[slotOf(wanted)];
  const Stored* found = nullptr;
  if ((slot & kRecordSlot) != 0) {
    // Moves the window here, so the following lookups can go on from this record without the
    // table.
    lastRecord_ = slot & ~kRecordSlot;
    found = &storedOf((*records_)[outsideBegin_ + lastRecord_]);
  } else if (slot != 0) {
    found = &values_[slot - 1];
  }
  for (auto shared = defaults_.begin(); found == nullptr && shared != defaults_.end(); ++shared) {
    if (shared->selector == selector &&
        std::binary_search(shared->objects.begin(), shared->objects.end(), object)) {
      found = &shared->value;
    }
  }
  if (found != nullptr) {
    lastKey_ = wanted;
    lastFound_ = found;
  }
  return found;
}

SimProperty::Kind PropertyStore::shapeOf(const Stored& property) {
  switch (property.kind) {
    case kOutsideList:
    case kOutsideSmallList:
      return SimProperty::Kind::objectList;
    case kOutsideText:
      return SimProperty::Kind::string;
    default:
      return static_cast<SimProperty::Kind>(property.kind);
  }
}

// Counts ids at full width however they are held: 3 ids kept as 3 bytes still give 12.
std::uint32_t PropertyStore::valueBytes(const Stored& property) {
  return shapeOf(property) == SimProperty::Kind::objectList
             ? static_cast<std::uint32_t>(property.length * sizeof(AudioObjectID))
             : static_cast<std::uint32_t>(sizeof property.value);
}

// Never copies more than the value holds, but trusts `data` to have room for `bytes` and, for
// outside lists, to be aligned for ids.
void PropertyStore::copyValue(const Stored& property, std::uint32_t bytes, void* data) const {
  bytes = std::min(bytes, valueBytes(property));
  const bool small = property.kind == kOutsideSmallList;
  if (property.kind != kOutsideList && !small) {
    if (bytes > 0) {
      const void* source = shapeOf(property) == SimProperty::Kind::objectList
                               ? static_cast<const void*>(idPool_.data() + property.value)
                               : &property.value;
      std::memcpy(data, source, bytes);
    }
    return;
  }
  // The ids stay in the caller's pool, a deque: copied id by id, a last part id bytewise.
  const std::uint32_t whole = bytes / sizeof(AudioObjectID);
  // Of a 3-id list, 10 bytes are 2 whole ids and the first 2 bytes of the third. A non-zero part
  // means the list has an id after the whole ones, so reading it stays in range.
  const std::uint32_t part = bytes % sizeof(AudioObjectID);
  AudioObjectID last = 0;
  if (small) {
    const std::string_view bytes = outsideTexts_->view(property.value, property.length);
    // Goes through unsigned char because plain char may be signed: the id 200 would otherwise
    // widen to 4294967240.
    std::transform(bytes.begin(), bytes.begin() + whole, static_cast<AudioObjectID*>(data),
                   [](char id) { return static_cast<AudioObjectID>(static_cast<unsigned char>(id)); });
    if (part != 0) {
      last = static_cast<unsigned char>(bytes[whole]);
    }
  } else {
    const auto first = outsideIds_->begin() + property.value;
    std::copy(first, first + whole, static_cast<AudioObjectID*>(data));
    if (part != 0) {
      last = *(first + whole);
    }
  }
  if (part != 0) {
    std::memcpy(static_cast<char*>(data) + whole * sizeof(AudioObjectID), &last, part);
  }
}

std::optional<std::string_view> PropertyStore::outsideText(const Stored& property) const {
  if (property.kind == kOutsideText) {
    return outsideTexts_->view(property.value, property.length);
  }
  return std::nullopt;
}

// Always a copy, unlike outsideText. A string without a reference has length 0 and gives the empty
// text.
std::string PropertyStore::text(const Stored& property) const {
  if (property.kind == kOutsideText) {
    return std::string(outsideTexts_->view(property.value, property.length));
  }
  return std::string(std::string_view(textPool_).substr(property.value, property.length));
}

}  // namespace quorelwatch::standin
