#pragma once

// A simulated set of running applications, found in list order or by process id.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/workspace.h"

namespace quorelwatch::standin {

struct SimApplicationInfo {
  std::int32_t pid = 0;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> bundlePath;
  std::optional<std::string> executablePath;
  std::optional<double> launchDate;

  friend bool operator==(const SimApplicationInfo&, const SimApplicationInfo&) = default;
};

class SimApplication final : public platform::RunningApplication {
 public:
  explicit SimApplication(SimApplicationInfo info) : info_(std::move(info)) {}

  std::optional<std::string_view> bundleIdentifier() const override;
  std::optional<std::string_view> bundlePath() const override { return view(info_.bundlePath); }
  std::optional<std::string_view> executablePath() const override {
    return view(info_.executablePath);
  }
  std::int32_t processIdentifier() const override { return info_.pid; }
  std::optional<double> launchDate() const override { return info_.launchDate; }

  // How often the bundle identifier was asked for.
  std::uint64_t bundleIdentifierReads() const { return bundleIdentifierReads_; }

 private:
  static std::optional<std::string_view> view(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  }

  SimApplicationInfo info_;
  mutable std::uint64_t bundleIdentifierReads_ = 0;
};

// An application that has nothing but its process id: 16 bytes, in a block that the workspace
// shares with the handles it hands out.
class PidApplication final : public platform::RunningApplication {
 public:
  explicit PidApplication(std::int32_t pid) : pid_(pid) {}
  std::optional<std::string_view> bundleIdentifier() const override { return std::nullopt; }
  std::optional<std::string_view> bundlePath() const override { return std::nullopt; }
  std::optional<std::string_view> executablePath() const override { return std::nullopt; }
  std::int32_t processIdentifier() const override { return pid_; }
  std::optional<double> launchDate() const override { return std::nullopt; }

 private:
  std::int32_t pid_;
};

// An application whose texts stay where its caller holds them (a scenario's pool of texts), in a
// block that the workspace shares with its handles: the texts must outlive every handle.
struct ViewedApplicationInfo {
  std::int32_t pid = 0;
  std::optional<std::string_view> bundleIdentifier;
  std::optional<std::string_view> bundlePath;
  std::optional<std::string_view> executablePath;
  std::optional<double> launchDate;
};

class ViewedApplication final : public platform::RunningApplication {
 public:
  explicit ViewedApplication(const ViewedApplicationInfo& info) : info_(info) {}
  std::optional<std::string_view> bundleIdentifier() const override {
    return info_.bundleIdentifier;
  }
  std::optional<std::string_view> bundlePath() const override { return info_.bundlePath; }
  std::optional<std::string_view> executablePath() const override { return info_.executablePath; }
  std::int32_t processIdentifier() const override { return info_.pid; }
  std::optional<double> launchDate() const override { return info_.launchDate; }

 private:
  ViewedApplicationInfo info_;
};

class SimWorkspace final : public platform::Workspace {
 public:
  // --- What a test may set -------------------------------------------------------------------
  // Adds an application at the end of the list. Of several with one process id, the first
  // added is the one found by process id.
  std::shared_ptr<SimApplication> add(SimApplicationInfo info);
  // The same for an application with nothing but its process id: a few dozen bytes, where an
  // application of add() takes a few hundred.
  void addPid(std::int32_t pid);
  // The same for an application whose texts are the caller's (which see ViewedApplicationInfo):
  // none of them is copied.
  void addViewed(const ViewedApplicationInfo& info);
  // Room for this many applications in all, so that a long list is put in place without the
  // list and its index growing step by step.
  void reserve(std::size_t count);
  void clear();
  // Every later call of the service throws WorkspaceError, as a platform exception would make it.
  void failCalls(bool failing = true) { failing_ = failing; }
  // Only the lookup by process id throws WorkspaceError; the list still answers.
  void failLookups(bool failing = true) { failingLookups_ = failing; }

  // --- What a test may inspect ---------------------------------------------------------------
  std::uint64_t listReads() const { return listReads_; }
  std::uint64_t lookups() const { return lookups_; }
  // Slots of the index by process id looked at so far: what a file's pids cost it.
  std::uint64_t probes() const { return probes_; }

  // --- The running-applications service -----------------------------------------------------
  const std::vector<platform::ApplicationHandle>& runningApplications() override;
  platform::ApplicationHandle applicationForProcess(std::int32_t pid) override;

 private:
  void append(platform::ApplicationHandle application);
  // The index by process id: open addressing, at most two thirds full, each slot the pid and
  // 1 + the position in applications_ of the first application of it, or 0 when empty. The
  // pid in the slot spares each probe a look at an application elsewhere in memory.
  struct PidSlot {
    std::int32_t pid = 0;
    std::uint32_t application = 0;
  };
  std::size_t findSlot(std::int32_t pid) const;
  void rebuildIndex(std::size_t slots);

  std::vector<platform::ApplicationHandle> applications_;
  std::shared_ptr<std::deque<PidApplication>> pidApplications_;
  std::shared_ptr<std::deque<ViewedApplication>> viewedApplications_;
  std::vector<PidSlot> byPid_;
  bool failing_ = false;
  bool failingLookups_ = false;
  std::uint64_t listReads_ = 0;
  std::uint64_t lookups_ = 0;
  mutable std::uint64_t probes_ = 0;
};

}  // namespace quorelwatch::standin
