#include "platform/standin/sim_audio_system.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <set>
#include <utility>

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

void SimAudioSystem::set(AudioObjectID object, PropertySelector selector, SimProperty property) {
  properties_.insert_or_assign(key(object, selector), std::move(property));
}

void SimAudioSystem::remove(AudioObjectID object, PropertySelector selector) {
  properties_.erase(key(object, selector));
}

void SimAudioSystem::clearProperties() {
  properties_.clear();
}

void SimAudioSystem::failRegistration(PropertySelector selector, Status status) {
  registrationFailures_[selector] = status;
}

CallCounts SimAudioSystem::callsFor(PropertySelector selector) const {
  const auto found = bySelector_.find(selector);
  return found == bySelector_.end() ? CallCounts{} : found->second;
}

void SimAudioSystem::resetCallCounts() {
  totals_ = {};
  bySelector_.clear();
}

std::vector<PropertySelector> SimAudioSystem::registeredSelectors() const {
  std::lock_guard lock(registrationsMutex_);
  std::vector<PropertySelector> selectors;
  for (const Registration& registration : registrations_) {
    selectors.push_back(registration.address.selector);
  }
  return selectors;
}

const SimProperty* SimAudioSystem::lookup(AudioObjectID object,
                                          const AudioObjectPropertyAddress& address) const {
  if (address.scope != platform::kScopeGlobal || address.element != platform::kElementMain) {
    return nullptr;
  }
  const auto found = properties_.find(key(object, address.selector));
  if (found == properties_.end() || !found->second.present) {
    return nullptr;
  }
  return &found->second;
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
  const SimProperty* property = lookup(object, address);
  if (property == nullptr) {
    return kUnknownPropertyStatus;
  }
  if (qualifierSize != 0 || qualifier != nullptr) {
    return kIllegalOperationStatus;
  }
  if (property->sizeStatus != 0) {
    return property->sizeStatus;
  }
  std::uint32_t trueSize = 0;
  switch (property->kind) {
    case SimProperty::Kind::objectList:
      trueSize = static_cast<std::uint32_t>(property->ids.size() * sizeof(AudioObjectID));
      break;
    case SimProperty::Kind::number:
      trueSize = sizeof(std::uint32_t);
      break;
    case SimProperty::Kind::string:
      trueSize = sizeof(platform::StringReference);
      break;
  }
  size = property->announcedSize.value_or(trueSize);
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
  if (notifyOnRead_ && notifyOnRead_->first == address.selector) {
    const PropertySelector notifySelector = notifyOnRead_->second;
    notifyOnRead_.reset();
    notify(notifySelector);
    waitForDeliveries();
  }
  const SimProperty* property = lookup(object, address);
  if (property == nullptr) {
    return kUnknownPropertyStatus;
  }
  if (qualifierSize != 0 || qualifier != nullptr || data == nullptr) {
    return kIllegalOperationStatus;
  }

  if (property->kind == SimProperty::Kind::string) {
    if (size < sizeof(platform::StringReference)) {
      return kBadPropertySizeStatus;
    }
    platform::StringReference reference = nullptr;
    if (property->readStatus != 0) {
      if (property->referenceOnFailure) {
        reference = newString(property->text);
      }
    } else if (!property->noReference) {
      reference = newString(property->text);
    }
    std::memcpy(data, &reference, sizeof reference);
    size = property->returnedSize.value_or(sizeof reference);
    return property->readStatus;
  }

  if (property->readStatus != 0) {
    return property->readStatus;
  }
  const void* source = nullptr;
  std::uint32_t available = 0;
  if (property->kind == SimProperty::Kind::objectList) {
    source = property->ids.data();
    available = static_cast<std::uint32_t>(property->ids.size() * sizeof(AudioObjectID));
  } else {
    source = &property->value;
    available = sizeof property->value;
  }
  std::uint32_t written = std::min(size, available);
  if (property->returnedSize) {
    written = std::min(written, *property->returnedSize);
  }
  if (written > 0) {
    std::memcpy(data, source, written);
  }
  size = property->returnedSize.value_or(written);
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
    std::vector<AudioObjectPropertyAddress> addresses =
        changed.empty() ? std::vector{registration.address} : changed;
    registration.queue->async(
        [this, listener = registration.listener, addresses = std::move(addresses)] {
          listener(static_cast<std::uint32_t>(addresses.size()), addresses.data());
          delivered_.fetch_add(1);
        });
  }
}

void SimAudioSystem::waitForDeliveries() {
  std::set<platform::SerialQueue*> queues;
  {
    std::lock_guard lock(registrationsMutex_);
    for (const Registration& registration : registrations_) {
      queues.insert(registration.queue);
    }
  }
  // The queues are serial: once a marker submitted now has run, so has all that came before it.
  for (platform::SerialQueue* queue : queues) {
    std::promise<void> done;
    queue->async([&done] { done.set_value(); });
    done.get_future().wait();
  }
}

void SimAudioSystem::notifyOnNextRead(PropertySelector readSelector,
                                      PropertySelector notifySelector) {
  notifyOnRead_ = std::make_pair(readSelector, notifySelector);
}

platform::StringReference SimAudioSystem::newString(const std::string& text) {
  const auto* reference = new std::string(text);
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
