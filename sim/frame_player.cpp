#include "sim/frame_player.h"

namespace quorelwatch::sim {

void prepare(const Scenario& scenario, standin::SimPlatform& platform) {
  platform.version = scenario.macos;
  for (const audio::PropertySelector selector : scenario.failingListeners) {
    platform.audio.failRegistration(selector);
  }
  for (const audio::PropertySelector selector : scenario.failingAfterRestart) {
    platform.audio.failRegistrationAfterRestart(selector);
  }
}

void FramePlayer::next() {
  const std::size_t index = frame_;
  Frame& frame = scenario_.frames[index];
  if (++taken_ >= frame.repeats && frame_ + 1 < scenario_.frames.size()) {
    ++frame_;
    taken_ = 0;
  }
  standin::SimAudioSystem& audio = platform_.audio;
  // A notification armed for a read that the last snapshot never reached delivers nothing.
  audio.disarmNotifyOnRead();
  // Snapshots only read: a frame already in place is still as it was loaded, and a frame never
  // comes back once the next one has taken its place.
  if (applied_ != index) {
    audio.clearProperties();
    for (Frame::Property& property : frame.properties) {
      audio.set(property.object, property.selector, std::move(property.value));
    }
    frame.properties = {};
    platform_.apps.clear();
    for (standin::SimApplicationInfo& info : frame.applications) {
      platform_.apps.add(std::move(info));
    }
    frame.applications = {};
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
  if (frame.notifyDuring) {
    audio.notifyOnNextRead(frame.notifyDuring->first, frame.notifyDuring->second);
  }
}

}  // namespace quorelwatch::sim
