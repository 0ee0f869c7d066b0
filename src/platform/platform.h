#pragma once

// Everything the program takes from the operating system, bundled so that core code receives
// one reference and each test can build a fresh world.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/audio_system.h"
#include "platform/os_version.h"
#include "platform/serial_queue.h"
#include "platform/workspace.h"

namespace quorelwatch::platform {

class Platform {
 public:
  virtual ~Platform() = default;
  virtual AudioSystem& audioSystem() = 0;
  virtual Workspace& workspace() = 0;
  // The running macOS version, or none when this is not macOS.
  virtual std::optional<OsVersion> operatingSystemVersion() = 0;
  // The id of this program's own process.
  virtual std::int32_t ownProcessId() = 0;
  // A new serial queue, or null when it (or its thread) cannot be made: out of memory or
  // threads. Never throws.
  virtual std::unique_ptr<SerialQueue> makeSerialQueue(const char* label) = 0;
};

// The platform this build runs on: the macOS layer on Apple, the stand-in elsewhere.
std::unique_ptr<Platform> makeHostPlatform();

}  // namespace quorelwatch::platform
