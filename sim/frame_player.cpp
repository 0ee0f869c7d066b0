#include "sim/frame_player.h"

namespace quorelwatch::sim {
namespace {

using standin::SimProperty;

std::optional<std::string_view> textOf(const Scenario& scenario,
                                       const ApplicationDetails::Text& text) {
  if (!text.present) {
    return std::nullopt;
  }
  return scenario.texts.view(text.begin, text.length);
}

}  // namespace

void prepare(const Scenario& scenario, standin::SimPlatform& platform) {
  platform.version = scenario.macos;
  for (const audio::PropertySelector selector : scenario.failingListeners) {
    platform.audio.failRegistration(selector);
  }
  for (const audio::PropertySelector selector : scenario.failingAfterRestart) {
    platform.audio.failRegistrationAfterRestart(selector);
  }
}

void FramePlayer::stage(const Frame& frame) {
  standin::SimAudioSystem& audio = platform_.audio;
  audio.clearProperties();
  // The lists and the frame's properties stay in the scenario's pools: the stand-in's table
  // holds where they are, sized for them all when the properties are put in place.
  const auto list = [&](audio::PropertySelector selector, Range range, bool failing) {
    audio.setOutsideObjectList(platform::kSystemObject, selector, scenario_.ids, range.begin,
                               range.count, failing ? standin::kIllegalOperationStatus : 0);
  };
  list(audio::kDevices, frame.devices(), frame.failingDeviceList);
  list(audio::kProcessObjectList, frame.processes(), frame.failingProcessList);
  // A device is alive unless the frame says otherwise.
  const auto devices = scenario_.ids.begin() + frame.ids;
  audio.setDefault(audio::kDeviceIsAlive,
                   std::vector<audio::AudioObjectID>(devices, devices + frame.deviceCount),
                   SimProperty::number(1));
  audio.setOutsideProperties(scenario_.properties, frame.properties.begin, frame.properties.count,
                             scenario_.ids, scenario_.texts);
  platform_.apps.clear();
  platform_.apps.failCalls(frame.failingWorkspace == Frame::WorkspaceFailure::calls);
  platform_.apps.failLookups(frame.failingWorkspace == Frame::WorkspaceFailure::lookups);
  platform_.apps.reserve(frame.applications.count);
  for (std::uint32_t i = 0; i < frame.applications.count; ++i) {
    const ApplicationRecord& app = scenario_.applications[frame.applications.begin + i];
    if (app.details == 0) {
      platform_.apps.addPid(app.pid);
      continue;
    }
    const ApplicationDetails& details = scenario_.applicationDetails[app.details - 1];
    // Its texts stay in the scenario, which outlives the platform it plays into.
    platform_.apps.addViewed({app.pid, textOf(scenario_, details.bundleIdentifier),
                             textOf(scenario_, details.bundlePath),
                             textOf(scenario_, details.executablePath),
                             details.hasLaunchDate ? std::optional<double>(details.launchDate)
                                                   : std::nullopt});
  }
}

void FramePlayer::next() {
  const Scenario::Turn& turn = scenario_.turns[turn_];
  const std::size_t index = turn.frame;
  const Frame& frame = scenario_.frames[index];
  if (++taken_ >= turn.repeats && turn_ + 1 < scenario_.turns.size()) {
    ++turn_;
    taken_ = 0;
  }
  standin::SimAudioSystem& audio = platform_.audio;
  // A notification armed for a read that the last snapshot never reached delivers nothing.
  audio.disarmNotifyOnRead();
  // Snapshots only read: a frame already in place is still as it was put there.
  if (applied_ != index) {
    stage(frame);
    applied_ = index;
  }
  if (frame.notificationsBefore > 0 || frame.serviceRestart) {
    for (std::uint64_t i = 0; i < frame.notificationsBefore; ++i) {
      audio.notify(audio::kDevices);
    }
    if (frame.serviceRestart) {
      audio.restartService();
    }
    audio.waitForDeliveries();
  }
  if (frame.notifyRead != 0) {
    audio.notifyOnNextRead(frame.notifyRead, frame.notifyWhat);
  }
}

}  // namespace quorelwatch::sim
