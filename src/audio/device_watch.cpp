#include "audio/device_watch.h"

#include <exception>

#include "audio/audio_object.h"
#include "audio/property_readers.h"

namespace quorelwatch::audio {
namespace {

constexpr PropertySelector kDeviceSelectors[] = {kDevices, kDefaultInputDevice,
                                                 kDefaultOutputDevice, kDefaultSystemOutputDevice};

}  // namespace

DeviceWatch::DeviceWatch(platform::Platform& platform, std::uint64_t startEpoch)
    : state_(std::make_shared<State>(startEpoch)),
      deviceQueue(platform.makeSerialQueue(kQueueLabel)) {
  // A notification counts once, however many addresses it carries and whichever changed. The
  // listener holds the state weakly: the state holds the listener.
  state_->deviceListener = [weak = std::weak_ptr<State>(state_)](
                               std::uint32_t, const platform::AudioObjectPropertyAddress*) {
    if (const auto state = weak.lock()) {
      state->advance();
    }
  };
}

DeviceWatch::~DeviceWatch() {
  std::lock_guard lock(state_->restartLock);
  state_->audio = nullptr;
  state_->queue = nullptr;
}

void DeviceWatch::State::advance() {
  std::lock_guard lock(deviceLock);
  ++deviceEpoch;
}

bool DeviceWatch::State::registerDevices(platform::AudioSystem& hal, ListenerSetup* setup) {
  const platform::Status delivery = hal.prepareListenerDelivery();
  bool ready = delivery == 0;
  if (setup != nullptr) {
    setup->deliveryStatus = delivery;
  }
  for (const PropertySelector selector : kDeviceSelectors) {
    const platform::Status status =
        hal.addPropertyListener(platform::kSystemObject, address(selector), *queue, deviceListener);
    ready = ready && status == 0;
    if (setup != nullptr) {
      setup->registrations.push_back({selector, status});
    }
  }
  return ready;
}

platform::Status DeviceWatch::State::registerRestartListener(platform::AudioSystem& hal,
                                                             std::uint64_t generation) {
  return hal.addPropertyListener(
      platform::kSystemObject, address(kServiceRestarted), *queue,
      [weak = weak_from_this(), generation](std::uint32_t,
                                            const platform::AudioObjectPropertyAddress*) {
        if (const auto state = weak.lock()) {
          // Nothing may escape onto the queue's thread, where it would end the program. Out
          // of memory (a listener that cannot be copied, say), the round of registrations has
          // failed: no reply may rest on the epoch from now on.
          try {
            state->handleServiceRestart(generation);
          } catch (const std::exception&) {
            state->deviceListenersReady.store(false);
          }
        }
      });
}

void DeviceWatch::State::handleServiceRestart(std::uint64_t generation) {
  std::lock_guard lock(restartLock);
  // A restart listener that the server kept beside the one registered after the last restart
  // stays silent, so that each restart is handled once.
  if (generation != restartGeneration) {
    return;
  }
  // The restart is a device change like any other: a snapshot in progress fails, and the next
  // topology differs.
  advance();
  if (audio == nullptr || !deviceListenersReady.load()) {
    return;
  }
  // The server forgets every listener a client added. Should it have kept the device listeners
  // after all, each change now counts twice; only equality of two readings matters, so that is
  // harmless.
  if (!registerDevices(*audio, nullptr)) {
    deviceListenersReady.store(false);
    return;
  }
  // The restart listener too, or the next restart would go unnoticed. If that fails, the old
  // one may still be in place: it stays the one that acts.
  if (registerRestartListener(*audio, generation + 1) == 0) {
    restartGeneration = generation + 1;
  }
}

void DeviceWatch::registerDeviceListeners(platform::AudioSystem& hal) {
  {
    std::lock_guard lock(state_->restartLock);
    state_->audio = &hal;
    state_->queue = deviceQueue.get();
  }
  setup_ = {};
  if (!deviceQueue) {
    setup_.deliveryStatus = kNoQueueStatus;
    state_->deviceListenersReady.store(false);
    return;
  }
  if (!state_->registerDevices(hal, &setup_)) {
    state_->deviceListenersReady.store(false);
  }
  std::lock_guard lock(state_->restartLock);
  setup_.registrations.push_back(
      {kServiceRestarted, state_->registerRestartListener(hal, state_->restartGeneration)});
}

std::uint64_t DeviceWatch::currentDeviceEpoch() const {
  std::lock_guard lock(state_->deviceLock);
  return state_->deviceEpoch;
}

}  // namespace quorelwatch::audio
