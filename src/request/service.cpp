#include "request/service.h"

#include <csignal>

#include "audio/device_watch.h"
#include "request/request_loop.h"
#include "snapshot/route_memory.h"
#include "snapshot/snapshot.h"

namespace quorelwatch {

int serve(platform::Platform& platform,
          int inputFd,
          int outputFd,
          const RequestHook& beforeEachRequest) {
  // A parent that closes its end of our stdout must not kill us: writes then fail, which is
  // ignored, and we go on reading until the end of input.
  std::signal(SIGPIPE, SIG_IGN);
  audio::DeviceWatch watch(platform);  // the lock, the epoch, the queue, the listener, the flag
  RouteMemory routeMemory;             // no last routes, route epoch 0
  watch.registerDeviceListeners(platform.audioSystem());
  Snapshotter snapshotter(platform, watch, routeMemory);

  runRequestLoop(inputFd, outputFd, [&](std::int64_t seq) {
    if (beforeEachRequest) {
      beforeEachRequest();
    }
    return snapshotter.snapshot(seq);
  });
  return 0;
}

}  // namespace quorelwatch
