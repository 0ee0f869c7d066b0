/*
 * Makes id lists comparable as sets and counts how often the remembered set gives way to a
 * different one.
 */
#include "snapshot/route_memory.h"

#include <algorithm>

namespace quorelwatch {

ObjectIdSet makeObjectIdSet(std::vector<audio::AudioObjectID> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

void RouteMemory::remember(const ObjectIdSet& routes) {
  if (routes.empty()) {
    return;
  }
  // {5}, {}, {5} leaves the epoch alone; {5}, {6} raises it by one.
  if (!lastRoutes.empty() && lastRoutes != routes) {
    ++routeEpoch;
  }
  lastRoutes = routes;
}

}  // namespace quorelwatch
