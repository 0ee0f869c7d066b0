#pragma once

// A scenario: the simulated Mac that quorelwatch-sim serves, frame by frame. Each accepted
// request consumes the next frame, and the last frame repeats. docs/scenario-format.md gives
// the format.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "audio/audio_object.h"
#include "platform/os_version.h"
#include "platform/standin/sim_platform.h"

namespace quorelwatch::sim {

// A scenario that breaks the format. what() names the place, such as
// "frames[2].processes[0].ppid: ...", or says why the text is not JSON.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Frame {
  struct Property {
    audio::AudioObjectID object;
    audio::PropertySelector selector;
    standin::SimProperty value;
  };
  std::vector<Property> properties;
  std::vector<standin::SimApplicationInfo> applications;
  std::uint64_t notificationsBefore = 0;
  bool serviceRestart = false;  // the audio server restarts before the snapshot
  // A notification for .second, delivered at the next read of .first.
  std::optional<std::pair<audio::PropertySelector, audio::PropertySelector>> notifyDuring;
};

struct Scenario {
  std::optional<platform::OsVersion> macos;
  std::vector<audio::PropertySelector> failingListeners;
  // Registrations that fail once the audio server has restarted.
  std::vector<audio::PropertySelector> failingAfterRestart;
  std::vector<Frame> frames;  // never empty
};

// The largest scenario file that is read at all.
inline constexpr std::size_t kMaxScenarioBytes = 64u << 20;

// Reads a scenario document. "self" as a process id becomes `ownPid`. Throws ScenarioError,
// whose message shows text of the document only through `printable`.
Scenario parseScenario(std::string_view text, std::int32_t ownPid);

// The bytes of a scenario file, at most kMaxScenarioBytes of them. Throws ScenarioError for a
// directory, a larger file, or any error of opening or reading. Opening a FIFO waits for a
// writer, as any reader of it does.
std::string readScenarioFile(const char* path);

// `text` fit to stand in a one-line message: control characters (U+0000 included) and bytes
// that are not UTF-8 written as escapes (\u001b, \xff), and cut short with "…" after `limit`
// characters.
std::string printable(std::string_view text, std::size_t limit = 80);

// Sets up the platform for the program's start-up: the version and the failing registrations.
void prepare(const Scenario& scenario, standin::SimPlatform& platform);

// Moves the simulated Mac to the next frame of the scenario.
class FramePlayer {
 public:
  FramePlayer(const Scenario& scenario, standin::SimPlatform& platform)
      : scenario_(scenario), platform_(platform) {}
  // Replaces the audio objects and applications with the next frame's, delivers its
  // notifications and arms its notification during the snapshot.
  void next();

 private:
  // The frame whose objects and applications are in place, or none yet.
  std::optional<std::size_t> applied_;
  const Scenario& scenario_;
  standin::SimPlatform& platform_;
  std::size_t nextFrame_ = 0;
};

}  // namespace quorelwatch::sim
