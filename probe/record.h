#pragma once
// A recording: looks at an audio system and its running applications, each taken as the tool
// takes a request, written as a scenario that quorelwatch-sim replays reply for reply.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// A path as a recording writes it: a home folder's name, in any of its spellings
// (/Users/NAME, /users/NAME, /System/Volumes/Data/Users/NAME, /Volumes/DISK/Users/NAME, with
// or without what follows), as "user".
std::string privatePath(std::string_view path);

}  // namespace quorelwatch::probe
