#include "platform/platform.h"
#include "platform/standin/sim_platform.h"

namespace quorelwatch::platform {

// Off macOS there are no process-level audio objects: an empty audio system and no macOS
// version, so every request is answered "unsupported", which is the honest answer here.
std::unique_ptr<Platform> makeHostPlatform() {
  return std::make_unique<standin::SimPlatform>(std::nullopt);
}

}  // namespace quorelwatch::platform
