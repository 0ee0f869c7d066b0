#pragma once

// One snapshot per request: which meeting-application processes run audio input or output, on
// which devices, and the two fingerprints. Past the version gate a snapshot is either complete
// or the default reply; it never throws and never returns a partly completed reply.

#include <cstdint>

#include "audio/device_watch.h"
#include "platform/platform.h"
#include "reply/snapshot_reply.h"
#include "snapshot/route_memory.h"

namespace quorelwatch {

class Snapshotter {
 public:
  static constexpr platform::OsVersion kMinimumVersion{14, 2, 0};

  Snapshotter(platform::Platform& platform,
              const audio::DeviceWatch& watch,
              RouteMemory& routeMemory);

  SnapshotReply snapshot(std::int64_t seq);

 private:
  struct Findings {
    bool inputActive;
    bool outputActive;
    std::string topology;
    std::string processEpoch;
  };

  // Everything past the gates. None means the default reply; a failed read throws.
  std::optional<Findings> observe();

  platform::Platform& platform_;
  const audio::DeviceWatch& watch_;
  RouteMemory& routeMemory_;
  const std::int32_t ownPid_;
};

}  // namespace quorelwatch
