#pragma once

// A scenario: the simulated Mac that quorelwatch-sim serves, frame by frame. Each accepted
// request consumes the next frame, and the last frame repeats. docs/scenario-format.md gives
// the format. Reading and checking a scenario lives here; sim/frame_player.h applies it.

#include <cstdint>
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

struct Frame {
  struct Property {
    audio::AudioObjectID object;
    audio::PropertySelector selector;
    standin::SimProperty value;
    friend bool operator==(const Property&, const Property&) = default;
  };
  std::vector<Property> properties;
  std::vector<standin::SimApplicationInfo> applications;
  std::uint64_t notificationsBefore = 0;
  bool serviceRestart = false;  // the audio server restarts before the snapshot
  // A notification for .second, delivered at the next read of .first.
  std::optional<std::pair<audio::PropertySelector, audio::PropertySelector>> notifyDuring;
  // How many requests in a row take this frame: equal frames in a row are held once.
  std::uint64_t repeats = 1;

  // The same Mac and the same events, however many requests take it.
  bool sameAs(const Frame& other) const {
    return properties == other.properties && applications == other.applications &&
           notificationsBefore == other.notificationsBefore &&
           serviceRestart == other.serviceRestart && notifyDuring == other.notifyDuring;
  }
};

struct Scenario {
  std::optional<platform::OsVersion> macos;
  std::vector<audio::PropertySelector> failingListeners;
  // Registrations that fail once the audio server has restarted.
  std::vector<audio::PropertySelector> failingAfterRestart;
  std::vector<Frame> frames;  // never empty; equal frames in a row are one, with its repeats
};

// The largest scenario file that is read at all.
inline constexpr std::size_t kMaxScenarioBytes = 64u << 20;

// Reads a scenario document. "self" as a process id becomes `ownPid`. Throws ScenarioError,
// whose message shows text of the document only through `printable`. Time and memory are
// linear in the document's size; the text is checked as it is read, so the first fault in it
// is the one reported.
Scenario parseScenario(std::string_view text, std::int32_t ownPid);

// The same, streamed from the file at `path` without holding its text: at most
// kMaxScenarioBytes of it. Throws ScenarioError also for a directory, a larger file, or any
// error of opening or reading. Opening a FIFO waits for a writer, as any reader of it does.
Scenario loadScenarioFile(const char* path, std::int32_t ownPid);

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
