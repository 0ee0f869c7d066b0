#pragma once
// A recording: looks at an audio system and its running applications, each taken as the tool
// takes a request, written as a scenario that quorelwatch-sim replays reply for reply.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace quorelwatch::probe {

// What a recording holds: everything the tool read at each look that its reply rests on, and
// nothing else. No user's name: see privatePath.
struct RecordSettings {
  std::size_t frames = 1;
  // Called before look k (1, 2 ...): moves a simulated world to request k, or waits on a live
  // one (between looks only).
  std::function<void(std::size_t)> beforeLook;
  // The home folders that this Mac names (the user's record, HOME): each one's last part is a
  // user's name, written as "user" wherever a path lies inside it.
  std::vector<std::string> homeFolders;
};

// What keeps a recording from being written: one line of ours.
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Starts up as the tool does on `platform`, takes the looks, and writes the scenario document
// through `write`, a frame at a time: the root members, then the frames. Throws RecordError,
// std::bad_alloc when memory runs out (during a look too), and whatever `write` throws.
void record(platform::Platform& platform,
            const RecordSettings& settings,
            const std::function<void(std::string_view)>& write);

// A path as a recording writes it: a home folder's name, in any of its spellings (/Users/NAME,
// /users/NAME, /home/NAME, /Network/Users/NAME, /Network/Servers/SERVER/Users/NAME,
// /Volumes/Users/NAME, /Volumes/DISK/Users/NAME, each also behind /System/Volumes/Data, with or
// without what follows), and the last part of each of `homes`, as "user".
// The home folders that this system names for the user who runs the probe.
std::vector<std::string> ownHomeFolders();

std::string privatePath(std::string_view path, const std::vector<std::string>& homes = {});

}  // namespace quorelwatch::probe
