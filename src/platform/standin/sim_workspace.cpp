/*
 * Keeps the running applications as a list of handles in the order they were added, with an
 * open-addressed table from pid to list position beside it. Every way of adding ends in append,
 * which grows the table when needed and indexes the new handle. Lookups by pid probe that table,
 * while runningApplications returns the list itself. Reads, lookups and probes are counted, and
 * failure flags make the calls throw.
 */
#include "platform/standin/sim_workspace.h"

#include <algorithm>

#include "platform/hash_slot.h"

namespace quorelwatch::standin {

std::optional<std::string_view> SimApplication::bundleIdentifier() const {
  ++bundleIdentifierReads_;
  return view(info_.bundleIdentifier);
}

// The caller shares ownership with the list, so the application outlives clear for as long as the
// caller holds it.
std::shared_ptr<SimApplication> SimWorkspace::add(SimApplicationInfo info) {
  auto application = std::make_shared<SimApplication>(std::move(info));
  append(application);
  return application;
}

void SimWorkspace::addPid(std::int32_t pid) {
  if (!pidApplications_) {
    pidApplications_ = std::make_shared<std::deque<PidApplication>>();
  }
  // A deque does not move its elements when it grows at the end, so the pointers in earlier
  // handles stay valid.
  pidApplications_->emplace_back(pid);
  // A handle of the block: the application lives as long as any handle of the block does.
  append(platform::ApplicationHandle(pidApplications_, &pidApplications_->back()));
}

void SimWorkspace::addViewed(const ViewedApplicationInfo& info) {
  if (!viewedApplications_) {
    viewedApplications_ = std::make_shared<std::deque<ViewedApplication>>();
  }
  viewedApplications_->emplace_back(info);
  append(platform::ApplicationHandle(viewedApplications_, &viewedApplications_->back()));
}

void SimWorkspace::reserve(std::size_t count) {
  applications_.reserve(count);
  // Enough slots to add `count` applications to an empty list without a rebuild: 100 asks for 151,
  // and append's test at the hundredth, 300 > 302, is false. The table is never shrunk here.
  if (count * 3 / 2 + 1 > byPid_.size()) {
    rebuildIndex(count * 3 / 2 + 1);
  }
}

void SimWorkspace::clear() {
  applications_.clear();
  pidApplications_.reset();  // handles still held keep the block they point into
  viewedApplications_.reset();
  byPid_.clear();
}

void SimWorkspace::append(platform::ApplicationHandle application) {
  // Keeps the table at most two thirds full, so a probe always meets an empty slot. The first
  // application makes 16 slots; the eleventh, 33 > 32, makes 33. This has to precede findSlot,
  // whose result a rebuild would invalidate.
  if ((applications_.size() + 1) * 3 > byPid_.size() * 2) {
    rebuildIndex(std::max<std::size_t>(16, (applications_.size() + 1) * 3));
  }
  const std::int32_t pid = application->processIdentifier();
  const std::size_t slot = findSlot(pid);
  applications_.push_back(std::move(application));
  if (byPid_[slot].application == 0) {  // of several with one pid, the first is found
    // Stores the position plus one, as 0 marks an empty slot.
    byPid_[slot] = {pid, static_cast<std::uint32_t>(applications_.size())};
  }
}

// Returns the slot holding `pid`, or the empty one where it would go. The table must have an empty
// slot, or the loop would not end for an unknown pid. Each slot looked at adds one to probes_.
std::size_t SimWorkspace::findSlot(std::int32_t pid) const {
  std::size_t slot = platform::hashSlot(static_cast<std::uint32_t>(pid), byPid_.size());
  for (++probes_; byPid_[slot].application != 0 && byPid_[slot].pid != pid; ++probes_) {
    slot = slot + 1 == byPid_.size() ? 0 : slot + 1;
  }
  return slot;
}

void SimWorkspace::rebuildIndex(std::size_t slots) {
  byPid_.assign(slots, PidSlot{});
  // Goes in list order, so the first of several applications with one pid stays the one found.
  for (std::size_t i = 0; i < applications_.size(); ++i) {
    const std::int32_t pid = applications_[i]->processIdentifier();
    const std::size_t slot = findSlot(pid);
    if (byPid_[slot].application == 0) {
      byPid_[slot] = {pid, static_cast<std::uint32_t>(i + 1)};
    }
  }
}

// Returns the live list, not a copy: adding or clearing changes what the caller sees and can
// invalidate its iterators.
const std::vector<platform::ApplicationHandle>& SimWorkspace::runningApplications() {
  ++listReads_;
  if (failing_) {
    throw platform::WorkspaceError();
  }
  return applications_;
}

platform::ApplicationHandle SimWorkspace::applicationForProcess(std::int32_t pid) {
  ++lookups_;
  // failingLookups_ fails this call alone, while failing_ fails the list as well. The lookup is
  // counted either way.
  if (failing_ || failingLookups_) {
    throw platform::WorkspaceError();
  }
  // Before the first application, and after clear, there is no slot for findSlot to start from.
  if (byPid_.empty()) {
    return nullptr;
  }
  const std::uint32_t found = byPid_[findSlot(pid)].application;
  return found == 0 ? nullptr : applications_[found - 1];
}

}  // namespace quorelwatch::standin
