#pragma once

// What belongs to the meeting application (Microsoft Teams, classic and new): its running
// instances, their bundle locations and identities, and whether an audio process is one of
// its processes. Nothing here fails: a missing value has a fixed substitute.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The bundle paths of the meeting-app instances, with an index by the parts between their
// slashes: which of them an executable lies inside is found by walking the executable's path
// once, however many paths there are (many instances of distinct bundles cost no more per
// process than one).
class BundlePaths {
 public:
  BundlePaths() = default;
  explicit BundlePaths(std::vector<std::string_view> paths);

  const std::vector<std::string_view>& paths() const { return paths_; }

  // Of the paths that `executablePath` lies inside (see insideBundle): the first in their order,
  // and the longest; none when it lies inside none.
  struct Holding {
    std::optional<std::string_view> first;
    std::optional<std::string_view> longest;
  };
  Holding holding(std::string_view executablePath) const;

  // Parts of executable paths looked up in the index so far: what the attribution costs.
  std::uint64_t steps() const { return steps_; }

 private:
  std::vector<std::string_view> paths_;
  // The index: a node for each run of parts that begins some path, the root (no part) node 0.
  // An edge is a node and the next part; a path ends at its node.
  std::map<std::pair<std::uint32_t, std::string_view>, std::uint32_t> edges_;
  std::vector<std::uint32_t> endsHere_;  // per node: 1 + the index of the path ending there, or 0
  mutable std::uint64_t steps_ = 0;
};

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
                            const BundlePaths& bundlePaths);

}  // namespace quorelwatch
