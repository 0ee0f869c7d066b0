#pragma once

#include <cstdint>
#include <functional>

#include "reply/snapshot_reply.h"

namespace quorelwatch {

using SnapshotFunction = std::function<SnapshotReply(std::int64_t seq)>;

// Reads `inputFd` line by line until the input ends. Each request is answered with one JSON line
// on `outputFd`, written whole before the next line is looked at; every other line is dropped
// without output. Either descriptor may be non-blocking: the loop then waits until it can go
// on. The end of input or a read error ends the loop; a reply that cannot be written (a closed
// pipe, say) is dropped.
void runRequestLoop(int inputFd, int outputFd, const SnapshotFunction& snapshot);

}  // namespace quorelwatch
