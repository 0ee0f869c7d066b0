#include "audio/device_watch.h"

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
  bool ready = true;
  const platform::Status delivery = hal.prepareListenerDelivery();
  ready = ready && delivery == 0;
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

void DeviceWatch::State::handleServiceRestart() {
  // The restart is a device change like any other: a snapshot in progress fails, and the next
  // topology differs.
  advance();
  std::lock_guard lock(restartLock);
  if (audio == nullptr || !deviceListenersReady.load()) {
    return;
  }
  // Should the server have kept the old listeners after all, each change now counts twice;
  // only equality of two readings matters, so that is harmless.
  if (!registerDevices(*audio, nullptr)) {
    deviceListenersReady.store(false);
  }
}

void DeviceWatch::registerDeviceListeners(platform::AudioSystem& hal) {
  {
    std::lock_guard lock(state_->restartLock);
    state_->audio = &hal;
    state_->queue = deviceQueue.get();
  }
  setup_ = {};
  if (!state_->registerDevices(hal, &setup_)) {
    state_->deviceListenersReady.store(false);
  }
  const platform::Status restart = hal.addPropertyListener(
      platform::kSystemObject, address(kServiceRestarted), *deviceQueue,
      [weak = std::weak_ptr<State>(state_)](std::uint32_t,
                                            const platform::AudioObjectPropertyAddress*) {
        if (const auto state = weak.lock()) {
          state->handleServiceRestart();
        }
      });
  setup_.registrations.push_back({kServiceRestarted, restart});
}

std::uint64_t DeviceWatch::currentDeviceEpoch() const {
  std::lock_guard lock(state_->deviceLock);
  return state_->deviceEpoch;
}

}  // namespace quorelwatch::audio
