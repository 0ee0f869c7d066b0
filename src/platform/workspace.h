#pragma once

// The running applications. Every property is read when asked for, and may be absent. Texts
// stay valid for as long as the application handle does. Any call may throw WorkspaceError.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorelwatch::platform {

class RunningApplication {
 public:
  virtual ~RunningApplication() = default;
  virtual std::optional<std::string_view> bundleIdentifier() const = 0;
  // Paths are already in the platform's standard form: absolute, no trailing "/".
  virtual std::optional<std::string_view> bundlePath() const = 0;
  virtual std::optional<std::string_view> executablePath() const = 0;
  virtual std::int32_t processIdentifier() const = 0;
  // Seconds since 1970-01-01 00:00:00 UTC.
  virtual std::optional<double> launchDate() const = 0;
};

using ApplicationHandle = std::shared_ptr<const RunningApplication>;

// A call that failed inside the platform (its object runtime raised an exception, which is
// caught at the call). No call of this interface reports failure any other way; the snapshot
// answers it with the default reply, never with an empty list that would look like the truth.
class WorkspaceError : public std::runtime_error {
 public:
  WorkspaceError() : std::runtime_error("running-applications service failed") {}
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // The applications running now, in the platform's order; empty when there is no list. The
  // list stays valid until the next call.
  virtual const std::vector<ApplicationHandle>& runningApplications() = 0;
  // The running application with this process id, or null.
  virtual ApplicationHandle applicationForProcess(std::int32_t pid) = 0;
};

}  // namespace quorelwatch::platform
