#include "service/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "request/request_loop.h"

namespace quorelwatch {
namespace {

audio::DeviceWatch& registered(audio::DeviceWatch& watch, platform::AudioSystem& audio) {
  watch.registerDeviceListeners(audio);
  return watch;
}

}  // namespace

Service::Service(platform::Platform& platform)
    : watch_(platform),
      routeMemory_(),
      snapshotter_(platform, registered(watch_, platform.audioSystem()), routeMemory_) {}

void openMissingStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free number: this one, since those below it are open by now.
      const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
      if (opened >= 0 && opened != fd) {
        ::close(opened);
      }
    }
  }
}

int serve(platform::Platform& platform,
          int inputFd,
          int outputFd,
          const RequestHook& beforeEachRequest) {
  // A parent that closes its end of our stdout must not kill us: writes then fail, which is
  // ignored, and we go on reading until the end of input.
  std::signal(SIGPIPE, SIG_IGN);
  Service service(platform);
  runRequestLoop(inputFd, outputFd, [&](std::int64_t seq) {
    if (beforeEachRequest) {
      beforeEachRequest();
    }
    return service.snapshotter().snapshot(seq);
  });
  return 0;
}

}  // namespace quorelwatch
