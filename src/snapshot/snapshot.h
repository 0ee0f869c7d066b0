#pragma once

// One snapshot per request: which meeting-application processes run audio input or output, on
// which devices, and the two fingerprints. Past the version gate a snapshot is either complete
// or the default reply; it never throws and never returns a partly completed reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/device_watch.h"
#include "platform/platform.h"
#include "reply/snapshot_reply.h"
#include "snapshot/attribution.h"
#include "snapshot/digest.h"
#include "snapshot/route_memory.h"

namespace quorelwatch {

// What a snapshot finds on its way, for a caller that shows it (the probe). Listening changes
// neither the calls the snapshot makes nor the reply it gives. Each call reports something the
// snapshot has already read; nothing is reported of what it never reached.
class SnapshotObserver {
 public:
  enum class Skip { idle, nonPositivePid, ownProcess };
  enum class Outcome {
    unsupported,        // macOS older than 14.2, or not macOS
    listenersNotReady,  // a device listener is not in place
    readFailed,         // the read last announced by reading() failed
    platformFailed,     // the running-applications service failed
    outOfMemory,        // memory ran out
    noDevices,          // the device list is empty
    deadDevice,         // a device in the meeting application's use is not alive
    devicesChanged,     // the device epoch moved while the snapshot ran
    complete,
  };

  virtual ~SnapshotObserver() = default;
  // Before every property read.
  virtual void reading(audio::AudioObjectID /*object*/, audio::PropertySelector /*selector*/) {}
  virtual void sawLists(const std::vector<audio::AudioObjectID>& /*processes*/,
                        const std::vector<audio::AudioObjectID>& /*devices*/) {}
  virtual void sawMeetingApps(const std::vector<ApplicationHandle>& /*applications*/,
                              const std::vector<std::string_view>& /*bundlePaths*/) {}
  virtual void sawFlags(audio::AudioObjectID /*process*/, std::uint32_t /*input*/,
                        std::uint32_t /*output*/) {}
  // `pid` is meaningless when `why` is idle: it was not read.
  virtual void skipped(audio::AudioObjectID /*process*/, Skip /*why*/, std::int32_t /*pid*/) {}
  virtual void judged(audio::AudioObjectID /*process*/, std::int32_t /*pid*/,
                      std::string_view /*bundleID*/, const TeamsVerdict& /*verdict*/) {}
  virtual void sawFingerprintItems(const TextList& /*topologyItems*/,
                                   const std::vector<std::string>& /*identities*/) {}
  virtual void finished(Outcome /*outcome*/) {}
};

class Snapshotter {
 public:
  static constexpr platform::OsVersion kMinimumVersion{14, 2, 0};

  Snapshotter(platform::Platform& platform,
              const audio::DeviceWatch& watch,
              RouteMemory& routeMemory);

  SnapshotReply snapshot(std::int64_t seq, SnapshotObserver* observer = nullptr);

 private:
  using Outcome = SnapshotObserver::Outcome;

  struct Findings {
    bool inputActive;
    bool outputActive;
    std::string topology;
    std::string processEpoch;
  };

  // Everything past the gates. None means the default reply, for the reason left in
  // `outcome`; a failed read throws.
  std::optional<Findings> observe(SnapshotObserver* observer, Outcome& outcome);

  platform::Platform& platform_;
  const audio::DeviceWatch& watch_;
  RouteMemory& routeMemory_;
  const std::int32_t ownPid_;
};

}  // namespace quorelwatch
