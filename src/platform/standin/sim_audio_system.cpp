/*
 * Answers property calls out of a PropertyStore, counting each one before anything can make it
 * fail. A call goes through lookup, which turns an address into a stored property, and then the
 * fault set for that property shapes the answer. Strings are handed out as heap objects and kept
 * in a set until they are released. Listeners sit in one list under its own lock; notify and
 * restartService submit deliveries to the listeners' queues, and waitForDeliveries compares the
 * submitted count with the delivered one.
 */
#include "platform/standin/sim_audio_system.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/serial_queue.h"

namespace quorelwatch::standin {

// Frees the strings a caller never released; their references are dead from here on.
SimAudioSystem::~SimAudioSystem() {
  for (const SimString* text : liveStrings_) {
    delete text;
  }
}

// A later call for the same selector replaces the status. Listeners already in place stay
// registered.
void SimAudioSystem::failRegistration(PropertySelector selector, Status status) {
  registrationFailures_[selector] = status;
}

void SimAudioSystem::failRegistrationAfterRestart(PropertySelector selector, Status status) {
  restartFailures_[selector] = status;
}

CallCounts& SimAudioSystem::countsFor(PropertySelector selector) {
  // The factor is odd and the table has 32 slots, so the start depends on the selector's low five
  // bits alone: 'srst' ends in 0x74, low bits 20, and 20 * 17 % 32 gives slot 20. Selectors ending
  // in the same letter start at the same slot and move on to the next free one.
  std::size_t slot = (selector * 2654435761u) % kCounterSlots;
  for (std::size_t probe = 0; probe < kCounterSlots; ++probe) {
    // A free slot ends the search: entries are not removed one by one, so the selector cannot sit
    // further along.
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
  // Reached when all 32 slots belong to other selectors.
  return otherCounts_[selector];
}

// Scans the whole table instead of probing, and claims no slot, so asking about a selector that
// was never used answers zeros and changes nothing.
CallCounts SimAudioSystem::callsFor(PropertySelector selector) const {
  for (std::size_t slot = 0; slot < kCounterSlots; ++slot) {
    if (slotUsed_[slot] && bySelector_[slot].first == selector) {
      return bySelector_[slot].second;
    }
  }
  const auto found = otherCounts_.find(selector);
  return found == otherCounts_.end() ? CallCounts{} : found->second;
}

// The used flags go with the entries, which leaves no broken probe chain. The counts of string
// misuse and of deliveries are kept.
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

const PropertyStore::Stored* SimAudioSystem::lookup(
    AudioObjectID object,
    const AudioObjectPropertyAddress& address) const {
  // Addresses outside the main element match nothing, whatever the store holds.
  if (address.element != platform::kElementMain) {
    return nullptr;
  }
  PropertySelector selector = address.selector;
  if (address.scope != platform::kScopeGlobal) {
    // The store is keyed by object and selector without a scope, so a scoped 'pdv#' is looked up
    // under a selector of its own: in the input scope it becomes 'pdvi'. Other selectors exist in
    // the global scope alone.
    const bool devices = selector == 0x70647623;  // 'pdv#'
    if (devices && address.scope == platform::kScopeInput) {
      selector = kProcessDevicesInput;
    } else if (devices && address.scope == platform::kScopeOutput) {
      selector = kProcessDevicesOutput;
    } else {
      return nullptr;
    }
  }
  const PropertyStore::Stored* found = properties_.find(object, selector);
  // The store can hold an entry marked as not present; callers see it as an unknown property.
  return found != nullptr && found->present ? found : nullptr;
}

bool SimAudioSystem::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  ++totals_.hasProperty;
  ++countsFor(address.selector).hasProperty;
  // Faults are not consulted: a property whose reads fail still exists.
  return lookup(object, address) != nullptr;
}

Status SimAudioSystem::getPropertyDataSize(AudioObjectID object,
                                           const AudioObjectPropertyAddress& address,
                                           std::uint32_t qualifierSize,
                                           const void* qualifier,
                                           std::uint32_t& size) {
  ++totals_.getDataSize;
  ++countsFor(address.selector).getDataSize;
  const PropertyStore::Stored* property = lookup(object, address);
  if (property == nullptr) {
    return kUnknownPropertyStatus;
  }
  // No property here takes a qualifier. The check comes after lookup, so an unknown property is
  // reported as unknown even when a qualifier is passed.
  if (qualifierSize != 0 || qualifier != nullptr) {
    return kIllegalOperationStatus;
  }
  const PropertyStore::Fault& fault = properties_.faultOf(*property);
  if (fault.sizeStatus != 0) {
    return fault.sizeStatus;
  }
  // A string's size is that of the reference handed out, not of its text. On the failing paths
  // above, `size` is left as the caller set it.
  const std::uint32_t trueSize = PropertyStore::shapeOf(*property) == SimProperty::Kind::string
                                     ? static_cast<std::uint32_t>(sizeof(platform::StringReference))
                                     : PropertyStore::valueBytes(*property);
  // An announced size replaces the true one, so a caller can be told a size that the later read
  // does not match.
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
    // Disarmed before delivering, so a listener that reads the same selector does not set it off
    // again.
    notifyOnRead_.reset();
    if (notifySelector == kServiceRestartedSelector) {
      restartService();
    } else {
      notify(notifySelector);
    }
    // The wait comes before lookup, so the read answers with whatever the listeners changed. A
    // listener must not make the read that fires this: its own delivery counts as done only after
    // it returns, and the wait would not end.
    waitForDeliveries();
  }
  const PropertyStore::Stored* property = lookup(object, address);
  if (property == nullptr) {
    return kUnknownPropertyStatus;
  }
  if (qualifierSize != 0 || qualifier != nullptr || data == nullptr) {
    return kIllegalOperationStatus;
  }
  const PropertyStore::Fault& fault = properties_.faultOf(*property);
  if (PropertyStore::shapeOf(*property) == SimProperty::Kind::string) {
    // Too small a buffer is refused before a string is made, so no reference is left outstanding.
    if (size < sizeof(platform::StringReference)) {
      return kBadPropertySizeStatus;
    }
    platform::StringReference reference = nullptr;
    // A failing read can still hand out a reference, which the caller then has to release. The
    // opposite case, noReference, succeeds with a null one. Both write `data` and `size`.
    if (fault.readStatus != 0) {
      if (property->referenceOnFailure) {
        reference = newString(*property);
      }
    } else if (!property->noReference) {
      reference = newString(*property);
    }
    std::memcpy(data, &reference, sizeof reference);
    size = fault.returnedSize.value_or(sizeof reference);
    return fault.readStatus;
  }

  if (fault.readStatus != 0) {
    return fault.readStatus;
  }
  // On entry `size` is the buffer's capacity, and a short buffer truncates without an error: 8
  // bytes of room for a 12-byte value copies 8 and reports 8.
  std::uint32_t written = std::min(size, PropertyStore::valueBytes(*property));
  if (fault.returnedSize) {
    written = std::min(written, *fault.returnedSize);
  }
  properties_.copyValue(*property, written, data);
  // The reported size may exceed what was copied: with that same buffer and a returnedSize of 16,
  // 8 bytes are copied and 16 reported; with 4, both are 4.
  size = fault.returnedSize.value_or(written);
  return 0;
}

Status SimAudioSystem::addPropertyListener(AudioObjectID object,
                                           const AudioObjectPropertyAddress& address,
                                           platform::SerialQueue& queue,
                                           platform::PropertyListener listener) {
  ++totals_.addListener;
  ++countsFor(address.selector).addListener;
  // Checked before the restart failures, so this status wins when both are set for a selector. A
  // refused registration is counted but not stored.
  if (const auto failure = registrationFailures_.find(address.selector);
      failure != registrationFailures_.end()) {
    return failure->second;
  }
  // Once a restart has happened this stays true for the object's life.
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
  // The queue is kept by address and has to outlive the registration. Nothing merges duplicates:
  // registering twice means being notified twice.
  registrations_.push_back({object, address, &queue, std::move(listener)});
  return 0;
}

void SimAudioSystem::notify(PropertySelector selector,
                            std::vector<AudioObjectPropertyAddress> changed) {
  // Held while submitting, not while listeners run on their queues, so a listener may register
  // others. deliver takes deliveryMutex_ inside this lock; taking the two in the other order could
  // deadlock.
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
    // Counted before the queue gets the work, so a waiter cannot miss a delivery that is already
    // on its way.
    ++submitted_;
  }
  // The listener is copied into the task, since its registration may be dropped before the task
  // runs. The task also uses this object, which must still exist then.
  registration.queue->async(
      [this, listener = registration.listener, addresses = std::move(addresses)] {
        listener(static_cast<std::uint32_t>(addresses.size()), addresses.data());
        {
          // The count changes under the lock so that a waiter cannot check it, miss the change and
          // then sleep through the wake-up.
          std::lock_guard lock(deliveryMutex_);
          delivered_.fetch_add(1);
        }
        deliveredChanged_.notify_all();
      });
}

void SimAudioSystem::restartService(bool dropsRestartListeners) {
  // Set before any listener is notified, so registrations made while handling the restart already
  // meet the failures arranged for after it.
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
  // Fixed on entry: with 5 submitted and 3 delivered, the wait ends at 5 even if more are
  // submitted meanwhile.
  const std::uint64_t target = submitted_;
  deliveredChanged_.wait(lock, [&] { return delivered_.load() >= target; });
}

void SimAudioSystem::notifyOnNextRead(PropertySelector readSelector,
                                      PropertySelector notifySelector) {
  // One pair is armed at a time; a second call replaces the first.
  notifyOnRead_ = std::make_pair(readSelector, notifySelector);
}

platform::StringReference SimAudioSystem::newString(const PropertyStore::Stored& property) {
  auto string = std::make_unique<SimString>();
  if (const auto outside = properties_.outsideText(property)) {
    string->text = *outside;
  } else {
    string->owned = properties_.text(property);
    // The view points into the object's own string, so a SimString must stay where it was
    // allocated.
    string->text = string->owned;
  }
  // Inserted while the unique_ptr still owns it, so a failed insertion frees the string.
  liveStrings_.insert(string.get());
  return string.release();
}

std::string SimAudioSystem::stringText(platform::StringReference reference) {
  const auto* text = static_cast<const SimString*>(reference);
  // The address is looked up before it is followed, so a null or already released reference is
  // counted and answered with empty text.
  if (liveStrings_.count(text) == 0) {
    ++invalidStringUses_;
    return {};
  }
  return std::string(text->text);
}

void SimAudioSystem::releaseString(platform::StringReference reference) {
  const auto* text = static_cast<const SimString*>(reference);
  // Erasing first makes a second release find nothing and be counted, not freed twice.
  if (liveStrings_.erase(text) == 0) {
    ++invalidStringUses_;
    return;
  }
  delete text;
}

}  // namespace quorelwatch::standin
