#pragma once

// The devices the meeting application used at the last snapshot that found any, and a count
// of the times that set changed. Lives from start-up to exit; only the snapshot touches it.

#include <cstdint>
#include <vector>

#include "audio/audio_object.h"

namespace quorelwatch {

// A set of object ids, kept sorted and without duplicates so that equal sets compare equal.
using ObjectIdSet = std::vector<audio::AudioObjectID>;

// Sorts the ids and drops duplicates.
ObjectIdSet makeObjectIdSet(std::vector<audio::AudioObjectID> ids);

struct RouteMemory {
  ObjectIdSet lastRoutes;      // empty at start-up
  std::uint64_t routeEpoch = 0;  // wraps to 0 after its largest value

  // An empty set changes nothing. A non-empty one becomes the last routes, and raises the epoch
  // when it replaces a different non-empty set.
  void remember(const ObjectIdSet& routes);
};

}  // namespace quorelwatch
