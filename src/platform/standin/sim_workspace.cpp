#include "platform/standin/sim_workspace.h"

namespace quorelwatch::standin {

std::optional<std::string_view> SimApplication::bundleIdentifier() const {
  ++bundleIdentifierReads_;
  return view(info_.bundleIdentifier);
}

std::shared_ptr<SimApplication> SimWorkspace::add(SimApplicationInfo info) {
  auto application = std::make_shared<SimApplication>(std::move(info));
  applications_.push_back(application);
  byPid_.try_emplace(application->processIdentifier(), application);
  return application;
}

void SimWorkspace::clear() {
  applications_.clear();
  byPid_.clear();
}

const std::vector<platform::ApplicationHandle>& SimWorkspace::runningApplications() {
  ++listReads_;
  if (failing_) {
    throw platform::WorkspaceError();
  }
  return applications_;
}

platform::ApplicationHandle SimWorkspace::applicationForProcess(std::int32_t pid) {
  ++lookups_;
  if (failing_ || failingLookups_) {
    throw platform::WorkspaceError();
  }
  const auto found = byPid_.find(pid);
  return found == byPid_.end() ? nullptr : found->second;
}

}  // namespace quorelwatch::standin
