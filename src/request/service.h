#pragma once

#include <functional>

#include "platform/platform.h"

namespace quorelwatch {

// Runs when a request has been accepted, before its snapshot is taken. The simulator uses it
// to move its scenario on; the tool passes nothing.
using RequestHook = std::function<void()>;

// The whole program once the platform is chosen: start-up in its fixed order, then the request
// loop over `inputFd` until the input ends. Gives the exit status, always 0.
int serve(platform::Platform& platform,
          int inputFd,
          int outputFd,
          const RequestHook& beforeEachRequest = {});

}  // namespace quorelwatch
