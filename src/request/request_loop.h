#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "request/snapshot_reply.h"

namespace quorelwatch {

using SnapshotFunction = std::function<SnapshotReply(std::int64_t seq)>;

// Reads `inputFd` line by line until the input ends. Each request is answered with one JSON line
// on `output`, written and flushed before the next line is looked at; every other line is
// dropped without output. Read errors count as the end of input; write errors are ignored.
void runRequestLoop(int inputFd, std::FILE* output, const SnapshotFunction& snapshot);

}  // namespace quorelwatch
