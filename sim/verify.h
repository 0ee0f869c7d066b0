#pragma once

// Replaying a recording (quorelwatch-probe --record) and comparing each reply with the recorded
// one: what quorelwatch-sim --verify does.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/scenario.h"

namespace quorelwatch::sim {

struct Verdict {
  std::size_t verified = 0;  // replies compared and found the same, up to a difference
  // The first difference: "frames[K].reply.MEMBER: recorded X, replayed Y", K the frame's
  // request less one.
  std::optional<std::string> difference;
};

// Plays every frame, frame k as request k, from a fresh start-up, and compares the reply of
// each frame that has a recorded one with it, member by member, to the first difference.
// Throws std::bad_alloc when memory runs out, during a snapshot too (whose reply would then be
// the tool's "unknown", not a replay of the frame), and ScenarioError from the reading.
Verdict verifyScenario(const Scenario& scenario);

// The same for the file at `path`: a recording of up to kMaxScenarioBytes is loaded as any
// scenario is; a larger regular file is played as it is read, one frame held at a time, and
// must give its root members before "frames", as quorelwatch-probe --record writes them.
Verdict verifyRecordingFile(const char* path);

}  // namespace quorelwatch::sim
