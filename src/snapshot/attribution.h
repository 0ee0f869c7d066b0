#pragma once

// What belongs to the meeting application (Microsoft Teams, classic and new): its running
// instances, their bundle locations and identities, and whether an audio process is one of
// its processes. Nothing here fails: a missing value has a fixed substitute.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/workspace.h"

namespace quorelwatch {

using platform::ApplicationHandle;

// True for com.microsoft.teams, com.microsoft.teams2 and every identifier below either in the
// dotted hierarchy, in any case.
bool teamsBundle(std::string_view bundleIdentifier);

// The running applications whose bundle identifier passes teamsBundle, in the platform's order.
std::vector<ApplicationHandle> teamsApplications(platform::Workspace& workspace);

// The bundle paths of the applications that have one, each once, in the order first met: views
// of the applications' own texts, valid while the applications are.
std::vector<std::string_view> teamsBundlePaths(const std::vector<ApplicationHandle>& applications);

// "pid:seconds": the launch time as the shortest decimal that reads back to the same double, in
// positional notation with at least one digit after the point; 0.0 without a launch date.
std::string processIdentity(std::int32_t pid, std::optional<double> launchDate);

// Whether `executablePath` lies inside the bundle at `bundlePath`: the bundle path, then "/",
// then more. An empty executable path lies inside nothing, since it cannot hold the "/".
bool insideBundle(std::string_view executablePath, std::string_view bundlePath);

// One identity per application, in order.
std::vector<std::string> applicationIdentities(const std::vector<ApplicationHandle>& applications);

struct TeamsVerdict {
  // Which sign made the process the meeting application's, the first that held.
  enum class Sign { none, ownBundleIdentifier, applicationBundleIdentifier, executableInBundle };

  bool isTeams = false;
  ApplicationHandle application;  // the running application of the pid, or null
  Sign sign = Sign::none;
  std::string_view bundlePath;    // with executableInBundle: the bundle that holds it
};

// Whether the audio process with this pid and reported bundle identifier is the meeting
// application's: by its own identifier, by its application's identifier, or by an executable
// inside one of `bundlePaths`. Gives the application looked up for the pid in every case.
TeamsVerdict isTeamsProcess(platform::Workspace& workspace,
                            std::int32_t pid,
                            std::string_view bundleID,
                            const std::vector<std::string_view>& bundlePaths);

}  // namespace quorelwatch
