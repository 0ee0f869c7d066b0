#pragma once

// Counts the audio system's device changes. Four listeners on the system object (the device
// list and the three default devices) each add 1 to the device epoch, on a serial queue of
// their own; a snapshot compares two readings to learn whether the devices changed meanwhile.

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/audio_system.h"
#include "platform/platform.h"

namespace quorelwatch::audio {

class DeviceWatch {
 public:
  static constexpr const char* kQueueLabel = "com.vantro.quorelwatch";

  // Start-up, in order: the lock, the epoch at `startEpoch` (0 in the program), the queue, the
  // listener, and the flag set to true. Registers nothing yet.
  explicit DeviceWatch(platform::Platform& platform, std::uint64_t startEpoch = 0);
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // Registers the four listeners, each attempted once whatever the others gave. Any failure,
  // including failing to arrange delivery off the main thread, clears the flag for good.
  void registerDeviceListeners(platform::AudioSystem& audio);

  // The device epoch, read under the lock. Safe from any thread.
  std::uint64_t currentDeviceEpoch() const;

  // True when every listener is in place. Final once start-up is over.
  bool listenersReady() const { return deviceListenersReady; }

 private:
  // Shared with every listener, so that a notification arriving while the program exits still
  // finds its counter alive.
  struct Epoch {
    explicit Epoch(std::uint64_t start) : deviceEpoch(start) {}
    std::mutex deviceLock;        // guards deviceEpoch, and nothing else
    std::uint64_t deviceEpoch;    // wraps to 0 after its largest value
  };

  std::shared_ptr<Epoch> epoch_;
  std::unique_ptr<platform::SerialQueue> deviceQueue;
  platform::PropertyListener deviceListener;
  bool deviceListenersReady;
};

}  // namespace quorelwatch::audio
