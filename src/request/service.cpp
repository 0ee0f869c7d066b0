#include "request/service.h"

#include <csignal>

#include "audio/device_watch.h"
#include "request/request_loop.h"

namespace quorelwatch {

int serve(platform::Platform& platform,
          int inputFd,
          std::FILE* output,
          const RequestHook& beforeEachRequest) {
  // A parent that closes its end of our stdout must not kill us: writes then fail, which is
  // ignored, and we go on reading until the end of input.
  std::signal(SIGPIPE, SIG_IGN);
  audio::DeviceWatch watch(platform);  // the lock, the epoch, the queue, the listener, the flag
  watch.registerDeviceListeners(platform.audioSystem());

  runRequestLoop(inputFd, output, [&](std::int64_t seq) {
    if (beforeEachRequest) {
      beforeEachRequest();
    }
    return SnapshotReply(seq);
  });
  return 0;
}

}  // namespace quorelwatch
