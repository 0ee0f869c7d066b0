#pragma once

// Counts the audio system's device changes. Four listeners on the system object (the device
// list and the three default devices) each add 1 to the device epoch, on a serial queue of
// their own; a snapshot compares two readings to learn whether the devices changed meanwhile.
//
// When the audio server restarts it forgets every listener a client added. A fifth listener,
// for the restart itself, counts it as a device change and puts the four back, and itself; if
// the four cannot be put back the flag is cleared for good, since no reply may then rest on the
// epoch.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio_system.h"
#include "platform/platform.h"

namespace quorelwatch::audio {

// What start-up asked of the audio system, and what each request answered.
struct ListenerSetup {
  struct Registration {
    platform::PropertySelector selector;
    platform::Status status;
  };
  // Moving notifications off the main thread: the platform's status, or kNoQueueStatus when
  // the queue itself could not be made (no thread or no memory left).
  platform::Status deliveryStatus = 0;
  std::vector<Registration> registrations;  // in the order made, the restart listener last
};

class DeviceWatch {
 public:
  static constexpr const char* kQueueLabel = "com.vantro.quorelwatch";
  // The delivery status of a watch that has no queue: '!que'. Nothing is registered then.
  static constexpr platform::Status kNoQueueStatus = 0x21717565;

  // Start-up, in order: the lock, the epoch at `startEpoch` (0 in the program), the queue, the
  // listener, and the flag set to true. Registers nothing yet.
  explicit DeviceWatch(platform::Platform& platform, std::uint64_t startEpoch = 0);
  // After this returns, no restart handled on the queue touches the audio system or the queue.
  ~DeviceWatch();
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // Registers the four device listeners, each attempted once whatever the others gave; any
  // failure, including failing to arrange delivery off the main thread, clears the flag for
  // good. Then registers the restart listener, whose failure leaves the flag alone. Without a
  // queue nothing can be registered: the delivery fails with kNoQueueStatus, and the flag is
  // cleared.
  void registerDeviceListeners(platform::AudioSystem& audio);

  // The device epoch, read under the lock. Safe from any thread.
  std::uint64_t currentDeviceEpoch() const;

  // True while every device listener is in place. Once false it stays false.
  bool listenersReady() const { return state_->deviceListenersReady.load(); }

  // The start-up registrations; restarts do not change it.
  const ListenerSetup& setup() const { return setup_; }

 private:
  // Shared with every listener, so that a notification arriving while the program exits still
  // finds what it touches alive.
  struct State : std::enable_shared_from_this<State> {
    explicit State(std::uint64_t start) : deviceEpoch(start) {}
    std::mutex deviceLock;      // guards deviceEpoch, and nothing else
    std::uint64_t deviceEpoch;  // wraps to 0 after its largest value
    // Written on the queue after a restart, read by every snapshot on the main thread.
    std::atomic<bool> deviceListenersReady{true};
    // Held for a whole restart; `audio` and `queue` are null once the watch is gone.
    std::mutex restartLock;
    platform::AudioSystem* audio = nullptr;
    platform::SerialQueue* queue = nullptr;
    // The restart listener that acts: the one registered last.
    std::uint64_t restartGeneration = 0;
    platform::PropertyListener deviceListener;

    void advance();
    // Arranges delivery and registers the four device listeners; false when any step failed.
    bool registerDevices(platform::AudioSystem& audio, ListenerSetup* setup);
    platform::Status registerRestartListener(platform::AudioSystem& audio,
                                             std::uint64_t generation);
    void handleServiceRestart(std::uint64_t generation);
  };

  std::shared_ptr<State> state_;
  std::unique_ptr<platform::SerialQueue> deviceQueue;
  ListenerSetup setup_;
};

}  // namespace quorelwatch::audio
