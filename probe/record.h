#pragma once
// A recording: looks at an audio system and its running applications, each taken as the tool
// takes a request, written as a scenario that quorelwatch-sim replays reply for reply.

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace quorelwatch::probe {

// What a recording holds: everything the tool read at each look that its reply rests on, and
// nothing else. Paths under /Users/NAME/ are written under /Users/user/.
struct RecordSettings {
  std::size_t frames = 1;
  // Called before look k (1, 2 ...): moves a simulated world to request k, or waits on a live
  // one (between looks only).
  std::function<void(std::size_t)> beforeLook;
};

// Starts up as the tool does on `platform`, takes the looks, and gives the scenario document.
nlohmann::json record(platform::Platform& platform, const RecordSettings& settings);

// A path as a recording writes it: /Users/NAME/... as /Users/user/...
std::string privatePath(std::string_view path);

}  // namespace quorelwatch::probe
