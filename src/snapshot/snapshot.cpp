/*
 * Takes one snapshot of whether the meeting application is using audio input or output, with one
 * fingerprint of the device topology and one of the application's processes. The entry method
 * tests the preconditions, leaves the reading to observe, and fills the reply only from complete
 * findings; otherwise both activities stay unknown and both fingerprints empty. The route memory
 * outlives a snapshot, so the topology fingerprint also depends on the snapshots taken before. An
 * observer, when given, is told of the progress and the outcome.
 */
#include "snapshot/snapshot.h"

#include <charconv>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "audio/property_readers.h"
#include "snapshot/digest.h"

namespace quorelwatch {

using audio::AudioObjectID;

Snapshotter::Snapshotter(platform::Platform& platform,
                         const audio::DeviceWatch& watch,
                         RouteMemory& routeMemory)
    : platform_(platform),
      watch_(watch),
      routeMemory_(routeMemory),
      ownPid_(platform.ownProcessId()) {}

SnapshotReply Snapshotter::snapshot(std::int64_t seq, SnapshotObserver* observer) {
  SnapshotReply reply(seq);
  Outcome outcome = Outcome::complete;
  // Captures by reference, so it reports the outcome as it stands when called: set the outcome
  // first, then return through this.
  const auto finish = [&] {
    if (observer != nullptr) {
      observer->finished(outcome);
    }
    return reply;
  };
  const std::optional<platform::OsVersion> version = platform_.operatingSystemVersion();
  if (!version || *version < kMinimumVersion) {
    reply.health = Health::unsupported;
    outcome = Outcome::unsupported;
    return finish();
  }
  if (!watch_.listenersReady()) {
    outcome = Outcome::listenersNotReady;
    return finish();
  }
  std::optional<Findings> findings;
  try {
    // A null result comes with the reason already written to outcome; an exception leaves that to
    // the handlers below.
    findings = observe(observer, outcome);
  } catch (audio::MonitorError) {
    outcome = Outcome::readFailed;
    return finish();
  } catch (const std::bad_alloc&) {
    // bad_alloc is itself a std::exception, so this handler must stand before the general one.
    outcome = Outcome::outOfMemory;
    return finish();
  } catch (const std::exception&) {
    // The running-applications service failed: the snapshot did not complete.
    outcome = Outcome::platformFailed;
    return finish();
  }
  if (!findings) {
    return finish();
  }
  reply.health = Health::ok;
  reply.input = findings->inputActive ? Activity::active : Activity::inactive;
  reply.output = findings->outputActive ? Activity::active : Activity::inactive;
  reply.topology = std::move(findings->topology);
  reply.processEpoch = std::move(findings->processEpoch);
  return finish();
}

// Gathers the findings in one pass, or gives none and sets the outcome when there are no devices,
// a route device is dead or the devices changed meanwhile. Read errors pass through to the caller
// as exceptions.
std::optional<Snapshotter::Findings> Snapshotter::observe(SnapshotObserver* observer,
                                                          Outcome& outcome) {
  using namespace audio;
  using Skip = SnapshotObserver::Skip;
  platform::AudioSystem& hal = platform_.audioSystem();
  platform::Workspace& workspace = platform_.workspace();
  // Each read, announced first to whoever listens.
  const auto announce = [observer](AudioObjectID object, PropertySelector selector) {
    if (observer != nullptr) {
      observer->reading(object, selector);
    }
  };
  const auto readList = [&](AudioObjectID object, PropertySelector selector) {
    announce(object, selector);
    return objectList(hal, object, selector);
  };
  const auto readNumber = [&](AudioObjectID object, PropertySelector selector) {
    announce(object, selector);
    return number(hal, object, selector);
  };
  const auto readString = [&](AudioObjectID object, PropertySelector selector) {
    announce(object, selector);
    return string(hal, object, selector);
  };

  // Taken before the lists are read, so that a device change counted during the reads shows up in
  // the comparison at the end.
  const std::uint64_t startEpoch = watch_.currentDeviceEpoch();
  const std::vector<AudioObjectID> processes = readList(platform::kSystemObject, kProcessObjectList);
  const std::vector<AudioObjectID> devices = readList(platform::kSystemObject, kDevices);
  if (observer != nullptr) {
    observer->sawLists(processes, devices);
  }
  if (devices.empty()) {
    outcome = Outcome::noDevices;
    return std::nullopt;
  }

  const std::vector<ApplicationHandle> teamsApps = teamsApplications(workspace);
  const BundlePaths bundlePaths(teamsBundlePaths(teamsApps));
  std::vector<std::string> identities = applicationIdentities(teamsApps);
  if (observer != nullptr) {
    observer->sawMeetingApps(teamsApps, bundlePaths.paths());
  }

  std::vector<AudioObjectID> routeIds;
  bool inputActive = false;
  bool outputActive = false;
  for (const AudioObjectID process : processes) {
    const std::uint32_t runningInput = readNumber(process, kIsRunningInput);
    const std::uint32_t runningOutput = readNumber(process, kIsRunningOutput);
    if (observer != nullptr) {
      observer->sawFlags(process, runningInput, runningOutput);
    }
    // Any non-zero flag counts as running. Idle processes are dropped before their pid and bundle
    // identifier are read, which saves those reads.
    if (runningInput == 0 && runningOutput == 0) {
      if (observer != nullptr) {
        observer->skipped(process, Skip::idle, 0);
      }
      continue;
    }
    // The same 32 bits, as the signed process id they are.
    const auto pid = static_cast<std::int32_t>(readNumber(process, kProcessPID));
    if (pid <= 0 || pid == ownPid_) {
      if (observer != nullptr) {
        observer->skipped(process, pid <= 0 ? Skip::nonPositivePid : Skip::ownProcess, pid);
      }
      continue;
    }
    const std::string bundleID = readString(process, kProcessBundleID);
    const TeamsVerdict verdict = isTeamsProcess(workspace, pid, bundleID, bundlePaths);
    if (observer != nullptr) {
      observer->judged(process, pid, bundleID, verdict);
    }
    if (!verdict.isTeams) {
      continue;
    }
    // The flags add up over the processes: one that only records and another that only plays make
    // both activities active.
    inputActive = inputActive || runningInput != 0;
    outputActive = outputActive || runningOutput != 0;
    // Read where they go: a long list is held once.
    announce(process, kProcessDevices);
    appendObjectList(hal, process, kProcessDevices, routeIds);
    // The running applications supply the identities when there are any. Only without them does a
    // matched process stand in with its own: pid 412 with no launch date gives "412:0.0".
    if (teamsApps.empty()) {
      identities.push_back(processIdentity(
          pid, verdict.application ? verdict.application->launchDate() : std::nullopt));
    }
  }

  // The route memory moves before the tests below, and keeps its change if they fail.
  const ObjectIdSet routes = makeObjectIdSet(std::move(routeIds));
  routeMemory_.remember(routes);

  // The device ids and both epochs as decimal texts, in one buffer: a long device list costs a
  // few bytes an id.
  TextList topologyItems;
  // Room for the ids and two epochs: a 32-bit id has at most 10 digits and a 64-bit epoch at most
  // 20. Three devices reserve 5 texts and 70 characters.
  topologyItems.reserve(devices.size() + 2, devices.size() * 10 + 40);
  char decimal[24];
  const auto pushDecimal = [&](std::uint64_t value) {
    // to_chars writes no terminating null, so the length comes from the end pointer. It cannot run
    // out of room, as 20 digits fit in the 24 characters.
    const auto end = std::to_chars(decimal, decimal + sizeof decimal, value).ptr;
    topologyItems.push_back(std::string_view(decimal, static_cast<std::size_t>(end - decimal)));
  };
  for (const AudioObjectID device : devices) {
    pushDecimal(device);
  }
  pushDecimal(startEpoch);
  // Read after remember, so a route change found by this snapshot already alters its own topology.
  // The digest sorts the texts: devices 57 and 41 with epochs 3 and 0 are hashed as "0|3|41|57".
  pushDecimal(routeMemory_.routeEpoch);
  if (observer != nullptr) {
    observer->sawFingerprintItems(topologyItems, identities);
  }

  // Without routes nothing is read here, and the snapshot can still complete with both activities
  // inactive.
  for (const AudioObjectID device : routes) {
    if (readNumber(device, kDeviceIsAlive) == 0) {
      outcome = Outcome::deadDevice;
      return std::nullopt;
    }
  }
  if (watch_.currentDeviceEpoch() != startEpoch) {
    outcome = Outcome::devicesChanged;
    return std::nullopt;
  }
  // Without identities the process fingerprint stays empty, instead of being the hash of an empty
  // list.
  return Findings{inputActive, outputActive, digest(topologyItems),
                  identities.empty() ? std::string() : digest(identities)};
}

}  // namespace quorelwatch
