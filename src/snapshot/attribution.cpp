#include "snapshot/attribution.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quorelwatch {
namespace {

char lowered(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `text`, lower-cased, begins with the lower-case `prefix`. Only A to Z are mapped: no
// other character lower-cases to the ASCII text of the rules below (the Kelvin sign gives "k",
// which they lack), so this matches as the full Unicode lower-case mapping would.
bool startsWithLowered(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lowered(text[i]) != prefix[i]) {
      return false;
    }
  }
  return true;
}

bool equalsLowered(std::string_view text, std::string_view lowerCase) {
  return text.size() == lowerCase.size() && startsWithLowered(text, lowerCase);
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool teamsBundle(std::string_view bundleIdentifier) {
  return equalsLowered(bundleIdentifier, "com.microsoft.teams") ||
         startsWithLowered(bundleIdentifier, "com.microsoft.teams.") ||
         equalsLowered(bundleIdentifier, "com.microsoft.teams2") ||
         startsWithLowered(bundleIdentifier, "com.microsoft.teams2.");
}

std::vector<ApplicationHandle> teamsApplications(platform::Workspace& workspace) {
  std::vector<ApplicationHandle> teams;
  for (const ApplicationHandle& application : workspace.runningApplications()) {
    if (teamsBundle(application->bundleIdentifier().value_or(""))) {
      teams.push_back(application);
    }
  }
  return teams;
}

std::vector<std::string_view> teamsBundlePaths(const std::vector<ApplicationHandle>& applications) {
  // Each path once, in the order first met: many instances of one bundle are one path to test
  // each executable against, not one each. Found by sorting, not hashing: the paths may come
  // from a file, and no choice of them makes this worse than n log n comparisons.
  std::vector<std::string_view> all;
  for (const ApplicationHandle& application : applications) {
    if (const auto path = application->bundlePath()) {
      all.push_back(*path);
    }
  }
  std::vector<std::size_t> order(all.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return all[a] != all[b] ? all[a] < all[b] : a < b;
  });
  std::vector<std::size_t> first;  // where each path was first met
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || all[order[i]] != all[order[i - 1]]) {
      first.push_back(order[i]);
    }
  }
  std::sort(first.begin(), first.end());
  std::vector<std::string_view> paths;
  paths.reserve(first.size());
  for (const std::size_t at : first) {
    paths.push_back(all[at]);
  }
  return paths;
}

BundlePaths::BundlePaths(std::vector<std::string_view> paths)
    : paths_(std::move(paths)), endsHere_(1, 0) {
  // Each path by the parts between its slashes, every slash counted: "" is one empty part,
  // "/A/" is "", "A" and "". A path holds an executable exactly when its parts begin the
  // executable's and at least one more part follows.
  for (std::size_t index = 0; index < paths_.size(); ++index) {
    const std::string_view path = paths_[index];
    std::uint32_t node = 0;
    for (std::size_t at = 0;;) {
      const std::size_t slash = std::min(path.find('/', at), path.size());
      const auto [edge, added] = edges_.try_emplace({node, path.substr(at, slash - at)},
                                                    static_cast<std::uint32_t>(endsHere_.size()));
      if (added) {
        endsHere_.push_back(0);
      }
      node = edge->second;
      if (slash == path.size()) {
        break;
      }
      at = slash + 1;
    }
    if (endsHere_[node] == 0) {
      endsHere_[node] = static_cast<std::uint32_t>(index + 1);
    }
  }
}

BundlePaths::Holding BundlePaths::holding(std::string_view executablePath) const {
  Holding found;
  std::uint32_t first = 0;
  std::uint32_t node = 0;
  for (std::size_t at = 0; !edges_.empty();) {
    const std::size_t slash = std::min(executablePath.find('/', at), executablePath.size());
    ++steps_;
    const auto edge = edges_.find({node, executablePath.substr(at, slash - at)});
    if (edge == edges_.end() || slash == executablePath.size()) {
      break;  // no path goes on so, or no part follows: this node's path holds nothing
    }
    node = edge->second;
    if (const std::uint32_t ends = endsHere_[node]; ends != 0) {
      if (first == 0 || ends < first) {
        first = ends;
      }
      found.longest = paths_[ends - 1];
    }
    at = slash + 1;
  }
  if (first != 0) {
    found.first = paths_[first - 1];
  }
  return found;
}

bool insideBundle(std::string_view executablePath, std::string_view bundlePath) {
  return executablePath.size() > bundlePath.size() && startsWith(executablePath, bundlePath) &&
         executablePath[bundlePath.size()] == '/';
}

std::string processIdentity(std::int32_t pid, std::optional<double> launchDate) {
  const double seconds = launchDate.value_or(0.0);
  // Fixed notation of the largest double takes 309 digits.
  char buffer[400];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  std::string identity = std::to_string(pid);
  identity.push_back(':');
  identity.append(buffer, error == std::errc{} ? end : buffer);
  if (std::isfinite(seconds) && identity.find('.') == std::string::npos) {
    identity.append(".0");
  }
  return identity;
}

std::vector<std::string> applicationIdentities(const std::vector<ApplicationHandle>& applications) {
  std::vector<std::string> identities;
  identities.reserve(applications.size());
  for (const ApplicationHandle& application : applications) {
    identities.push_back(
        processIdentity(application->processIdentifier(), application->launchDate()));
  }
  return identities;
}

TeamsVerdict isTeamsProcess(platform::Workspace& workspace,
                            std::int32_t pid,
                            std::string_view bundleID,
                            const BundlePaths& bundlePaths) {
  // The lookup and the executable path come first, whatever the verdict turns out to be.
  TeamsVerdict verdict{false, workspace.applicationForProcess(pid)};
  const std::string_view executablePath =
      verdict.application ? verdict.application->executablePath().value_or("") : "";

  using Sign = TeamsVerdict::Sign;
  if (teamsBundle(bundleID)) {
    verdict.sign = Sign::ownBundleIdentifier;
  } else if (verdict.application &&
             teamsBundle(verdict.application->bundleIdentifier().value_or(""))) {
    verdict.sign = Sign::applicationBundleIdentifier;
  } else if (const auto holding = bundlePaths.holding(executablePath).first) {
    verdict.sign = Sign::executableInBundle;
    verdict.bundlePath = *holding;
  }
  verdict.isTeams = verdict.sign != Sign::none;
  return verdict;
}

}  // namespace quorelwatch
