#include "platform/standin/sim_audio_system.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/hash_slot.h"
#include "platform/serial_queue.h"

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
SimProperty& SimProperty::referenceDespiteFailure() {
  referenceOnFailure = true;
  return *this;
}

SimAudioSystem::~SimAudioSystem() {
  for (const std::string* text : liveStrings_) {
    delete text;
  }
}

std::size_t SimAudioSystem::slotOf(std::uint64_t wanted) const {
  const std::size_t size = slots_.size();
  std::size_t slot = platform::hashSlot(wanted, size);
  while (slots_[slot] != 0 && keyOfSlot(slots_[slot]) != wanted) {
    if (++slot == size) {
      slot = 0;
    }
  }
  return slot;
}

std::uint64_t SimAudioSystem::keyOfSlot(std::uint32_t slot) const {
  if ((slot & kRecordSlot) != 0) {
    const PropertyRecord& record = (*records_)[outsideBegin_ + (slot & ~kRecordSlot)];
    return key(record.object, record.selector);
  }
  return keys_[slot - 1];
}

void SimAudioSystem::rebuildSlots(std::size_t capacity) {
  slots_.assign(capacity, 0);
  // In the order they were set, the later of two for one key taking its place.
  const auto own = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      slots_[slotOf(keys_[i])] = static_cast<std::uint32_t>(i + 1);
    }
  };
  own(0, keysBeforeRecords_);
  for (std::uint32_t i = 0; i < outsideCount_; ++i) {
    const PropertyRecord& record = (*records_)[outsideBegin_ + i];
    slots_[slotOf(key(record.object, record.selector))] = kRecordSlot | i;
  }
  own(keysBeforeRecords_, keys_.size());
}

void SimAudioSystem::makeRoom() {
  if ((keys_.size() + outsideCount_ + 1) * 3 > slots_.size() * 2) {
    rebuildSlots(std::max<std::size_t>(64, slots_.size() * 2));
  }
}

SimAudioSystem::Stored SimAudioSystem::stored(const SimProperty& property) {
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

std::uint32_t SimAudioSystem::faultIndex(const Fault& fault) {
  // Few faults differ: the last few are looked at, so that a frame of many failing properties
  // keeps one of each.
  const std::size_t from = faults_.size() > 8 ? faults_.size() - 8 : 0;
  const auto found =
      std::find(faults_.begin() + static_cast<std::ptrdiff_t>(from), faults_.end(), fault);
  if (found != faults_.end()) {
    return static_cast<std::uint32_t>(found - faults_.begin()) + 1;
  }
  faults_.push_back(fault);
  return static_cast<std::uint32_t>(faults_.size());
}

const SimAudioSystem::Fault& SimAudioSystem::faultOf(const Stored& property) const {
  static const Fault kNone;
  if (property.fault == kFoundFault) {
    return foundFault_;
  }
  return property.fault == 0 ? kNone : faults_[property.fault - 1];
}

void SimAudioSystem::reserveProperties(std::size_t count) {
  // Two thirds full at most: a frame of millions of properties is put in place once.
  const std::size_t capacity = std::max<std::size_t>(64, count + count / 2 + 2);
  if (capacity > slots_.size()) {
    rebuildSlots(capacity);
  }
}

void SimAudioSystem::setOutsideObjectList(AudioObjectID object,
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

void SimAudioSystem::setOutsideProperties(const std::deque<PropertyRecord>& records,
                                          std::uint32_t begin,
                                          std::uint32_t count,
                                          const std::deque<AudioObjectID>& ids,
                                          const std::deque<char>& texts) {
  if (records_ != nullptr) {
    throw std::logic_error("setOutsideProperties: records are in place already");
  }
  lastFound_ = nullptr;
  outsideIds_ = &ids;
  outsideTexts_ = &texts;
  records_ = &records;
  outsideBegin_ = begin;
  keysBeforeRecords_ = keys_.size();
  reserveProperties(keys_.size() + count);
  for (outsideCount_ = 0; outsideCount_ < count; ++outsideCount_) {
    const PropertyRecord& record = records[begin + outsideCount_];
    slots_[slotOf(key(record.object, record.selector))] = kRecordSlot | outsideCount_;
  }
}

void SimAudioSystem::setDefault(PropertySelector selector,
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

void SimAudioSystem::set(AudioObjectID object,
                         PropertySelector selector,
                         const SimProperty& property) {
  setStored(key(object, selector), stored(property));
}

void SimAudioSystem::setStored(std::uint64_t wanted, const Stored& property) {
  lastFound_ = nullptr;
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
  slots_[slotOf(wanted)] = static_cast<std::uint32_t>(keys_.size());
}

void SimAudioSystem::clearProperties() {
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
  records_ = nullptr;
  outsideBegin_ = outsideCount_ = 0;
  keysBeforeRecords_ = 0;
  defaults_ = {};
}

void SimAudioSystem::failRegistration(PropertySelector selector, Status status) {
  registrationFailures_[selector] = status;
}

void SimAudioSystem::failRegistrationAfterRestart(PropertySelector selector, Status status) {
  restartFailures_[selector] = status;
}

CallCounts& SimAudioSystem::countsFor(PropertySelector selector) {
  std::size_t slot = (selector * 2654435761u) % kCounterSlots;
  for (std::size_t probe = 0; probe < kCounterSlots; ++probe) {
    if (!slotUsed_[slot]) {
      slotUsed_[slot] = true;
      bySelector_[slot] = {selector, CallCounts{}};
      return bySelector_[slot].second;
    }
    if (bySelector_[slot].first == selector) {
      return bySelector_[slot].second;
    }
    slot = (slot + 1) % kCounterSlots;
  }
  return otherCounts_[selector];
}

CallCounts SimAudioSystem::callsFor(PropertySelector selector) const {
  for (std::size_t slot = 0; slot < kCounterSlots; ++slot) {
    if (slotUsed_[slot] && bySelector_[slot].first == selector) {
      return bySelector_[slot].second;
    }
  }
  const auto found = otherCounts_.find(selector);
  return found == otherCounts_.end() ? CallCounts{} : found->second;
}

void SimAudioSystem::resetCallCounts() {
  totals_ = {};
  bySelector_ = {};
  slotUsed_ = {};
  otherCounts_.clear();
}

std::vector<PropertySelector> SimAudioSystem::registeredSelectors() const {
  std::lock_guard lock(registrationsMutex_);
  std::vector<PropertySelector> selectors;
  for (const Registration& registration : registrations_) {
    selectors.push_back(registration.address.selector);
  }
  return selectors;
}

const SimAudioSystem::Stored& SimAudioSystem::storedOf(const PropertyRecord& record) const {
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

const SimAudioSystem::Stored* SimAudioSystem::lookup(
    AudioObjectID object,
    const AudioObjectPropertyAddress& address) const {
  if (address.element != platform::kElementMain) {
    return nullptr;
  }
  PropertySelector selector = address.selector;
  if (address.scope != platform::kScopeGlobal) {
    const bool devices = selector == 0x70647623;  // 'pdv#'
    if (devices && address.scope == platform::kScopeInput) {
      selector = kProcessDevicesInput;
    } else if (devices && address.scope == platform::kScopeOutput) {
      selector = kProcessDevicesOutput;
    } else {
      return nullptr;
    }
  }
  const std::uint64_t wanted = key(object, selector);
  if (lastFound_ == nullptr || lastKey_ != wanted) {
    const std::uint32_t slot = slots_.empty() ? 0 : slots_[slotOf(wanted)];
    const Stored* found = nullptr;
    if ((slot & kRecordSlot) != 0) {
      found = &storedOf((*records_)[outsideBegin_ + (slot & ~kRecordSlot)]);
    } else if (slot != 0) {
      found = &values_[slot - 1];
    }
    for (auto shared = defaults_.begin(); found == nullptr && shared != defaults_.end(); ++shared) {
      if (shared->selector == selector &&
          std::binary_search(shared->objects.begin(), shared->objects.end(), object)) {
        found = &shared->value;
      }
    }
    if (found == nullptr) {
      return nullptr;
    }
    lastKey_ = wanted;
    lastFound_ = found;
  }
  return lastFound_->present ? lastFound_ : nullptr;
}

bool SimAudioSystem::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  ++totals_.hasProperty;
  ++countsFor(address.selector).hasProperty;
  return lookup(object, address) != nullptr;
}

Status SimAudioSystem::getPropertyDataSize(AudioObjectID object,
                                           const AudioObjectPropertyAddress& address,
                                           std::uint32_t qualifierSize,
                                           const void* qualifier,
                                           std::uint32_t& size) {
  ++totals_.getDataSize;
  ++countsFor(address.selector).getDataSize;
  const Stored* property = lookup(object, address);
  if (property == nullptr) {
    return kUnknownPropertyStatus;
  }
  if (qualifierSize != 0 || qualifier != nullptr) {
    return kIllegalOperationStatus;
  }
  const Fault& fault = faultOf(*property);
  if (fault.sizeStatus != 0) {
    return fault.sizeStatus;
  }
  std::uint32_t trueSize = 0;
  switch (property->kind == kOutsideList || property->kind == kOutsideSmallList
              ? SimProperty::Kind::objectList
          : property->kind == kOutsideText ? SimProperty::Kind::string
                                           : static_cast<SimProperty::Kind>(property->kind)) {
    case SimProperty::Kind::objectList:
      trueSize = static_cast<std::uint32_t>(property->length * sizeof(AudioObjectID));
      break;
    case SimProperty::Kind::number:
      trueSize = sizeof(std::uint32_t);
      break;
    case SimProperty::Kind::string:
      trueSize = sizeof(platform::StringReference);
      break;
  }
  size = fault.announcedSize.value_or(trueSize);
  return 0;
}

Status SimAudioSystem::getPropertyData(AudioObjectID object,
                                       const AudioObjectPropertyAddress& address,
                                       std::uint32_t qualifierSize,
                                       const void* qualifier,
                                       std::uint32_t& size,
                                       void* data) {
  ++totals_.getData;
  ++countsFor(address.selector).getData;
  // The program's own reads are all in the global scope; a scoped read (the probe's, for
  // display) sets nothing off.
  if (notifyOnRead_ && notifyOnRead_->first == address.selector &&
      address.scope == platform::kScopeGlobal) {
    const PropertySelector notifySelector = notifyOnRead_->second;
    notifyOnRead_.reset();
    if (notifySelector == kServiceRestartedSelector) {
      restartService();
    } else {
      notify(notifySelector);
    }
    waitForDeliveries();
  }
  const Stored* property = lookup(object, address);
  if (property == nullptr) {
    return kUnknownPropertyStatus;
  }
  if (qualifierSize != 0 || qualifier != nullptr || data == nullptr) {
    return kIllegalOperationStatus;
  }
  const Fault& fault = faultOf(*property);
  const auto kind = static_cast<SimProperty::Kind>(property->kind);

  if (kind == SimProperty::Kind::string || property->kind == kOutsideText) {
    if (size < sizeof(platform::StringReference)) {
      return kBadPropertySizeStatus;
    }
    const auto text = [&] {
      if (property->kind == kOutsideText) {
        const auto first = outsideTexts_->begin() + property->value;
        return std::string(first, first + property->length);
      }
      return std::string(std::string_view(textPool_).substr(property->value, property->length));
    };
    platform::StringReference reference = nullptr;
    if (fault.readStatus != 0) {
      if (property->referenceOnFailure) {
        reference = newString(text());
      }
    } else if (!property->noReference) {
      reference = newString(text());
    }
    std::memcpy(data, &reference, sizeof reference);
    size = fault.returnedSize.value_or(sizeof reference);
    return fault.readStatus;
  }

  if (fault.readStatus != 0) {
    return fault.readStatus;
  }
  const bool small = property->kind == kOutsideSmallList;
  const bool outside = property->kind == kOutsideList || small;
  const void* source = &property->value;
  std::uint32_t available = sizeof property->value;
  if (outside || kind == SimProperty::Kind::objectList) {
    source = outside ? nullptr : idPool_.data() + property->value;
    available = static_cast<std::uint32_t>(property->length * sizeof(AudioObjectID));
  }
  std::uint32_t written = std::min(size, available);
  if (fault.returnedSize) {
    written = std::min(written, *fault.returnedSize);
  }
  if (outside) {
    // The ids stay in the caller's pool, a deque: copied id by id, a last part id bytewise.
    const std::uint32_t whole = written / sizeof(AudioObjectID);
    const std::uint32_t part = written % sizeof(AudioObjectID);
    AudioObjectID last = 0;
    if (small) {
      const auto first = outsideTexts_->begin() + property->value;
      std::transform(first, first + whole, static_cast<AudioObjectID*>(data),
                     [](char id) { return static_cast<AudioObjectID>(static_cast<unsigned char>(id)); });
      if (part != 0) {
        last = static_cast<unsigned char>(*(first + whole));
      }
    } else {
      const auto first = outsideIds_->begin() + property->value;
      std::copy(first, first + whole, static_cast<AudioObjectID*>(data));
      if (part != 0) {
        last = *(first + whole);
      }
    }
    if (part != 0) {
      std::memcpy(static_cast<char*>(data) + whole * sizeof(AudioObjectID), &last, part);
    }
  } else if (written > 0) {
    std::memcpy(data, source, written);
  }
  size = fault.returnedSize.value_or(written);
  return 0;
}

Status SimAudioSystem::addPropertyListener(AudioObjectID object,
                                           const AudioObjectPropertyAddress& address,
                                           platform::SerialQueue& queue,
                                           platform::PropertyListener listener) {
  ++totals_.addListener;
  ++countsFor(address.selector).addListener;
  if (const auto failure = registrationFailures_.find(address.selector);
      failure != registrationFailures_.end()) {
    return failure->second;
  }
  if (restarted_.load()) {
    if (memoryExhaustedAfterRestart_.load()) {
      throw std::bad_alloc();
    }
    if (const auto failure = restartFailures_.find(address.selector);
        failure != restartFailures_.end()) {
      return failure->second;
    }
  }
  std::lock_guard lock(registrationsMutex_);
  registrations_.push_back({object, address, &queue, std::move(listener)});
  return 0;
}

void SimAudioSystem::notify(PropertySelector selector,
                            std::vector<AudioObjectPropertyAddress> changed) {
  std::lock_guard lock(registrationsMutex_);
  for (const Registration& registration : registrations_) {
    if (registration.object != platform::kSystemObject ||
        registration.address.selector != selector) {
      continue;
    }
    deliver(registration, changed.empty() ? std::vector{registration.address} : changed);
  }
}

void SimAudioSystem::deliver(const Registration& registration,
                             std::vector<AudioObjectPropertyAddress> addresses) {
  {
    std::lock_guard lock(deliveryMutex_);
    ++submitted_;
  }
  registration.queue->async(
      [this, listener = registration.listener, addresses = std::move(addresses)] {
        listener(static_cast<std::uint32_t>(addresses.size()), addresses.data());
        {
          std::lock_guard lock(deliveryMutex_);
          delivered_.fetch_add(1);
        }
        deliveredChanged_.notify_all();
      });
}

void SimAudioSystem::restartService(bool dropsRestartListeners) {
  restarted_.store(true);
  std::lock_guard lock(registrationsMutex_);
  std::vector<Registration> kept;
  for (Registration& registration : registrations_) {
    const bool restartListener = registration.address.selector == kServiceRestartedSelector;
    if (registration.object != platform::kSystemObject) {
      kept.push_back(std::move(registration));
    } else if (restartListener) {
      // Notified now; what it registers while handling this lands after what is kept, since
      // the lock is held until then.
      deliver(registration, {registration.address});
      if (!dropsRestartListeners) {
        kept.push_back(std::move(registration));
      }
    }
  }
  registrations_ = std::move(kept);
}

void SimAudioSystem::waitForDeliveries() {
  std::unique_lock lock(deliveryMutex_);
  const std::uint64_t target = submitted_;
  deliveredChanged_.wait(lock, [&] { return delivered_.load() >= target; });
}

void SimAudioSystem::notifyOnNextRead(PropertySelector readSelector,
                                      PropertySelector notifySelector) {
  notifyOnRead_ = std::make_pair(readSelector, notifySelector);
}

platform::StringReference SimAudioSystem::newString(std::string text) {
  const auto* reference = new std::string(std::move(text));
  liveStrings_.insert(reference);
  return reference;
}

std::string SimAudioSystem::stringText(platform::StringReference reference) {
  const auto* text = static_cast<const std::string*>(reference);
  if (liveStrings_.count(text) == 0) {
    ++invalidStringUses_;
    return {};
  }
  return *text;
}

void SimAudioSystem::releaseString(platform::StringReference reference) {
  const auto* text = static_cast<const std::string*>(reference);
  if (liveStrings_.erase(text) == 0) {
    ++invalidStringUses_;
    return;
  }
  delete text;
}

}  // namespace quorelwatch::standin
