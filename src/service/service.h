#pragma once

// Start-up and serving: the one place that puts the device watch, the route memory, the
// snapshotter and the request loop together, for the tool, the simulator and the probe.

#include <functional>

#include "audio/device_watch.h"
#include "platform/platform.h"
#include "snapshot/route_memory.h"
#include "snapshot/snapshot.h"

namespace quorelwatch {

// The program's state once start-up is over, built in its fixed order: the lock, the epoch,
// the queue, the listener and the flag; no last routes and route epoch 0; then the listeners
// registered; then the snapshotter.
class Service {
 public:
  explicit Service(platform::Platform& platform);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const audio::DeviceWatch& watch() const { return watch_; }
  Snapshotter& snapshotter() { return snapshotter_; }

 private:
  audio::DeviceWatch watch_;
  RouteMemory routeMemory_;
  Snapshotter snapshotter_;
};

// Opens each of descriptors 0, 1 and 2 that is closed onto /dev/null, so that no file the program
// or a framework opens later takes its number, and replies or messages never land in that file.
// Each is opened the other way round (0 for writing, 1 and 2 for reading), so that using it
// still fails as on a closed descriptor. Called first in main; one that cannot be opened stays
// closed.
void openMissingStandardDescriptors();

// Runs when a request has been accepted, before its snapshot is taken. The simulator uses it
// to move its scenario on; the tool passes nothing.
using RequestHook = std::function<void()>;

// The whole program once the platform is chosen: start-up, then the request loop over
// `inputFd` until the input ends, replies on `outputFd`. Gives the exit status, always 0.
int serve(platform::Platform& platform,
          int inputFd,
          int outputFd,
          const RequestHook& beforeEachRequest = {});

}  // namespace quorelwatch
