#include "audio/device_watch.h"

#include "audio/audio_object.h"
#include "audio/property_readers.h"

namespace quorelwatch::audio {

DeviceWatch::DeviceWatch(platform::Platform& platform, std::uint64_t startEpoch)
    : epoch_(std::make_shared<Epoch>(startEpoch)),
      deviceQueue(platform.makeSerialQueue(kQueueLabel)),
      // A notification counts once, however many addresses it carries and whichever changed.
      deviceListener([epoch = epoch_](std::uint32_t, const platform::AudioObjectPropertyAddress*) {
        std::lock_guard lock(epoch->deviceLock);
        ++epoch->deviceEpoch;
      }),
      deviceListenersReady(true) {}

void DeviceWatch::registerDeviceListeners(platform::AudioSystem& audio) {
  if (audio.prepareListenerDelivery() != 0) {
    deviceListenersReady = false;
  }
  for (const PropertySelector selector :
       {kDevices, kDefaultInputDevice, kDefaultOutputDevice, kDefaultSystemOutputDevice}) {
    if (audio.addPropertyListener(platform::kSystemObject, address(selector), *deviceQueue,
                                  deviceListener) != 0) {
      deviceListenersReady = false;
    }
  }
}

std::uint64_t DeviceWatch::currentDeviceEpoch() const {
  std::lock_guard lock(epoch_->deviceLock);
  return epoch_->deviceEpoch;
}

}  // namespace quorelwatch::audio
