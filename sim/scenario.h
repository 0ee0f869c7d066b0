#pragma once

// A scenario: the simulated Mac that quorelwatch-sim serves, frame by frame. Each accepted
// request consumes the next frame, and the last frame repeats. docs/scenario-format.md gives
// the format. Reading and checking a scenario lives here; sim/frame_player.h applies it.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/audio_object.h"
#include "platform/os_version.h"
#include "platform/standin/sim_audio_system.h"
#include "platform/standin/sim_workspace.h"

namespace quorelwatch::sim {

// A scenario that breaks the format. what() names the place, such as
// "frames[2].processes[0].ppid: ...", or says why the text is not JSON.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A range of one of the scenario's pools: where a frame's items are.
struct Range {
  std::uint32_t begin = 0;
  std::uint32_t count = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// One property of a device or a process object, as the scenario gives it: a few bytes, its
// text or ids in the scenario's pools. The stand-in reads them where they are.
using PropertyRecord = standin::PropertyRecord;
using TextPool = standin::TextPool;

// What a running application has beyond its pid: its texts in Scenario::texts, its launch date.
struct ApplicationDetails {
  struct Text {
    bool present = false;
    std::uint32_t begin = 0;
    std::uint32_t length = 0;
  };
  Text bundleIdentifier, bundlePath, executablePath;
  bool hasLaunchDate = false;
  double launchDate = 0;

  bool empty() const {
    return !bundleIdentifier.present && !bundlePath.present && !executablePath.present &&
           !hasLaunchDate;
  }
};

// A running application: eight bytes, and its details apart only when it has any.
struct ApplicationRecord {
  std::int32_t pid = 0;
  std::uint32_t details = 0;  // 1 + its index in Scenario::applicationDetails, or 0 for none
};

// One frame: ranges of the scenario's pools, and its events. A few dozen bytes.
struct Frame {
  std::uint32_t ids = 0;  // Scenario::ids: the device list, then the process object list
  std::uint32_t deviceCount = 0;
  std::uint32_t processCount = 0;
  Range properties;    // Scenario::properties: those the frame gives ('livn' is 1 unless given)
  Range applications;  // Scenario::applications
  std::uint32_t notificationsBefore = 0;
  // A notification for `notifyWhat`, delivered at the next read of `notifyRead`; none when 0.
  audio::PropertySelector notifyRead = 0;
  audio::PropertySelector notifyWhat = 0;
  bool serviceRestart = false;  // the audio server restarts before the snapshot
  bool failingDeviceList = false;
  bool failingProcessList = false;
  // The running-applications service fails: every call, or only the lookup by process id.
  enum class WorkspaceFailure : std::uint8_t { none, calls, lookups };
  WorkspaceFailure failingWorkspace = WorkspaceFailure::none;
  // The reply recorded for this frame, for quorelwatch-sim --verify: a compact JSON object in
  // Scenario::texts, or none when its count is 0. Serving requests ignores it.
  Range reply;

  Range devices() const { return {ids, deviceCount}; }
  Range processes() const { return {ids + deviceCount, processCount}; }
};

// Pools that grow a block at a time: no reallocation doubles what they hold while they grow.
struct Scenario {
  std::optional<platform::OsVersion> macos;
  std::vector<audio::PropertySelector> failingListeners;
  // Registrations that fail once the audio server has restarted.
  std::vector<audio::PropertySelector> failingAfterRestart;
  // Each frame held once: one equal to a frame met a little before (in a row, or among the last
  // few different ones) is that frame again. Never empty.
  std::deque<Frame> frames;
  // The frames in the order that requests take them: an index into `frames`, and how many
  // requests in a row take it. Never empty.
  struct Turn {
    std::uint32_t frame = 0;
    std::uint32_t repeats = 1;
  };
  std::deque<Turn> turns;
  // What the frames' ranges are ranges of: each frame as compact records, a few bytes a value.
  std::deque<audio::AudioObjectID> ids;
  std::deque<PropertyRecord> properties;
  std::deque<ApplicationRecord> applications;
  std::deque<ApplicationDetails> applicationDetails;
  // The applications' and 'pbid' texts, and the recorded replies, each in one piece.
  TextPool texts;

  std::string text(std::uint32_t begin, std::uint32_t length) const {
    return std::string(texts.view(begin, length));
  }
};

// The largest scenario file that is read at all.
inline constexpr std::size_t kMaxScenarioBytes = 64u << 20;

// Reads a scenario document. "self" as a process id becomes `ownPid`. Throws ScenarioError,
// whose message shows text of the document only through `printable`, and std::bad_alloc when
// memory runs out. One pass, in time linear in the document's size, holding none of its text
// but the values it keeps; the first fault in the text is the one reported.
Scenario parseScenario(std::string_view text, std::int32_t ownPid);

// The same, streamed from the file at `path` without holding its text: at most
// kMaxScenarioBytes of it. Throws ScenarioError also for a directory, a larger file, or any
// error of opening or reading. Opening a FIFO waits for a writer, as any reader of it does.
Scenario loadScenarioFile(const char* path, std::int32_t ownPid);

// What a streamed reading hands each frame to: the scenario with its root members, that frame
// alone (frames[0], one turn of one request) and the pools it needs, valid for the call only.
using FrameSink = std::function<void(const Scenario&)>;

// The file at `path` read frame by frame, for a replay (quorelwatch-sim --verify) that never
// holds more than one: the file may be of any length, each frame at most kMaxScenarioBytes.
// The root members that set up a replay ("macos", the failing listeners) must come before
// "frames". Throws as loadScenarioFile does, and whatever `eachFrame` throws.
void streamScenarioFile(const char* path, std::int32_t ownPid, const FrameSink& eachFrame);

// The characters that are never shown raw, in a message or in the probe's output: C0 and C1
// controls, DEL, the bidirectional marks, embeddings, overrides and isolates (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069) and the line and paragraph separators (U+2028,
// U+2029), any of which can make a terminal show what is not there.
bool escapedWhenShown(std::uint32_t c);

// `text` fit to stand in a one-line message: the characters above written as escapes
// (\u001b, \u202e), bytes that are not UTF-8 too (\xff), and cut short with "…" after `limit`
// characters.
std::string printable(std::string_view text, std::size_t limit = 80);

// A JSON text (as a JSON library writes it, valid UTF-8) with the characters above that it
// holds raw written as \u escapes: the same document, safe to show.
std::string escapedJson(std::string_view json);

}  // namespace quorelwatch::sim
