// Scenario loading: any bytes give a refusal or a scenario, never a crash; a loaded scenario can
// be played frame by frame, and what the recorder writes of it is a recording that the reader
// takes and that verifies reply for reply.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/standin/sim_platform.h"
#include "probe/record.h"
#include "sim/frame_player.h"
#include "sim/scenario.h"
#include "sim/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quorelwatch::sim::Scenario scenario;
  try {
    scenario = quorelwatch::sim::parseScenario(text, 4242);
  } catch (const quorelwatch::sim::ScenarioError&) {
    return 0;
  }
  std::string recording;
  {
    quorelwatch::standin::SimPlatform platform;
    quorelwatch::sim::prepare(scenario, platform);
    quorelwatch::sim::FramePlayer player(scenario, platform);
    const std::size_t looks = scenario.turns.size() < 4 ? scenario.turns.size() + 1 : 5;
    quorelwatch::probe::record(platform, {looks, [&](std::size_t) { player.next(); }},
                               [&](std::string_view part) { recording.append(part); });
  }
  quorelwatch::sim::Scenario recorded;
  try {
    recorded = quorelwatch::sim::parseScenario(recording, 4242);
  } catch (const quorelwatch::sim::ScenarioError& error) {
    std::fprintf(stderr, "the recording is refused: %s\n%s\n", error.what(), recording.c_str());
    std::abort();
  }
  const quorelwatch::sim::Verdict verdict = quorelwatch::sim::verifyScenario(recorded);
  if (verdict.difference || verdict.verified == 0) {
    std::fprintf(stderr, "the recording does not verify: %s\n%s\n",
                 verdict.difference.value_or("no reply").c_str(), recording.c_str());
    std::abort();
  }
  return 0;
}
