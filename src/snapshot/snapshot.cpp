#include "snapshot/snapshot.h"

#include <exception>
#include <string>
#include <vector>

#include "audio/property_readers.h"
#include "snapshot/attribution.h"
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

SnapshotReply Snapshotter::snapshot(std::int64_t seq) {
  SnapshotReply reply(seq);
  const std::optional<platform::OsVersion> version = platform_.operatingSystemVersion();
  if (!version || *version < kMinimumVersion) {
    reply.health = Health::unsupported;
    return reply;
  }
  if (!watch_.listenersReady()) {
    return reply;
  }
  std::optional<Findings> findings;
  try {
    findings = observe();
  } catch (audio::MonitorError) {
    return reply;
  } catch (const std::exception&) {
    // The running-applications service failed, or memory ran out: the snapshot did not
    // complete.
    return reply;
  }
  if (!findings) {
    return reply;
  }
  reply.health = Health::ok;
  reply.input = findings->inputActive ? Activity::active : Activity::inactive;
  reply.output = findings->outputActive ? Activity::active : Activity::inactive;
  reply.topology = std::move(findings->topology);
  reply.processEpoch = std::move(findings->processEpoch);
  return reply;
}

std::optional<Snapshotter::Findings> Snapshotter::observe() {
  using namespace audio;
  platform::AudioSystem& hal = platform_.audioSystem();
  platform::Workspace& workspace = platform_.workspace();

  const std::uint64_t startEpoch = watch_.currentDeviceEpoch();
  const std::vector<AudioObjectID> processes =
      objectList(hal, platform::kSystemObject, kProcessObjectList);
  const std::vector<AudioObjectID> devices = objectList(hal, platform::kSystemObject, kDevices);
  if (devices.empty()) {
    return std::nullopt;
  }

  const std::vector<ApplicationHandle> teamsApps = teamsApplications(workspace);
  const std::vector<std::string> bundlePaths = teamsBundlePaths(teamsApps);
  std::vector<std::string> identities = applicationIdentities(teamsApps);

  std::vector<AudioObjectID> routeIds;
  bool inputActive = false;
  bool outputActive = false;
  for (const AudioObjectID process : processes) {
    const std::uint32_t runningInput = number(hal, process, kIsRunningInput);
    const std::uint32_t runningOutput = number(hal, process, kIsRunningOutput);
    if (runningInput == 0 && runningOutput == 0) {
      continue;
    }
    // The same 32 bits, as the signed process id they are.
    const auto pid = static_cast<std::int32_t>(number(hal, process, kProcessPID));
    if (pid <= 0 || pid == ownPid_) {
      continue;
    }
    const std::string bundleID = string(hal, process, kProcessBundleID);
    const TeamsVerdict verdict = isTeamsProcess(workspace, pid, bundleID, bundlePaths);
    if (!verdict.isTeams) {
      continue;
    }
    inputActive = inputActive || runningInput != 0;
    outputActive = outputActive || runningOutput != 0;
    const std::vector<AudioObjectID> used = objectList(hal, process, kProcessDevices);
    routeIds.insert(routeIds.end(), used.begin(), used.end());
    if (teamsApps.empty()) {
      identities.push_back(processIdentity(
          pid, verdict.application ? verdict.application->launchDate() : std::nullopt));
    }
  }

  // The route memory moves before the tests below, and keeps its change if they fail.
  const ObjectIdSet routes = makeObjectIdSet(std::move(routeIds));
  routeMemory_.remember(routes);

  std::vector<std::string> topologyItems;
  topologyItems.reserve(devices.size() + 2);
  for (const AudioObjectID device : devices) {
    topologyItems.push_back(std::to_string(device));
  }
  topologyItems.push_back(std::to_string(startEpoch));
  topologyItems.push_back(std::to_string(routeMemory_.routeEpoch));

  for (const AudioObjectID device : routes) {
    if (number(hal, device, kDeviceIsAlive) == 0) {
      return std::nullopt;
    }
  }
  if (watch_.currentDeviceEpoch() != startEpoch) {
    return std::nullopt;
  }
  return Findings{inputActive, outputActive, digest(topologyItems),
                  identities.empty() ? std::string() : digest(identities)};
}

}  // namespace quorelwatch
