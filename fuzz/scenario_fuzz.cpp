// Scenario loading: any bytes give a refusal or a scenario, never a crash, and a loaded
// scenario can be played frame by frame.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/standin/sim_platform.h"
#include "sim/frame_player.h"
#include "sim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quorelwatch::sim::Scenario scenario;
  try {
    scenario = quorelwatch::sim::parseScenario(text, 4242);
  } catch (const quorelwatch::sim::ScenarioError&) {
    return 0;
  }
  quorelwatch::standin::SimPlatform platform;
  quorelwatch::sim::prepare(scenario, platform);
  quorelwatch::sim::FramePlayer player(scenario, platform);
  for (std::size_t i = 0; i <= scenario.frames.size() && i < 8; ++i) {
    player.next();
  }
  return 0;
}
