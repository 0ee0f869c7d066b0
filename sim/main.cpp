// quorelwatch-sim SCENARIO: serves stdin exactly as quorelwatch does, against a simulated Mac
// that the scenario file describes.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "platform/standin/sim_platform.h"
#include "service/service.h"
#include "sim/frame_player.h"
#include "sim/output.h"
#include "sim/scenario.h"

namespace {

constexpr const char* kUsage =
    "usage: quorelwatch-sim SCENARIO\n"
    "Serves request lines on stdin exactly as quorelwatch does, against the simulated Mac that\n"
    "the JSON file SCENARIO describes; each request takes the next frame of the scenario.\n"
    "The format: share/doc/quorelwatch/scenario-format.md, or man quorelwatch-sim.\n";

int refuse(const char* file, const std::string& why) {
  // One line, whatever the message holds.
  std::fprintf(stderr, "quorelwatch-sim: %s: %s\n", quorelwatch::sim::printable(file, 200).c_str(),
               quorelwatch::sim::printable(why, 400).c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quorelwatch::sim::endOutOfMemoryInOneLine("quorelwatch-sim: not enough memory\n");
  quorelwatch::openMissingStandardDescriptors();
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    return quorelwatch::sim::writeOut("quorelwatch-sim", kUsage) ? 0 : 1;
  }
  if (argc != 2) {
    std::fputs("usage: quorelwatch-sim SCENARIO\n", stderr);
    return 2;
  }
  const char* file = argv[1];
  // The scenario outlives the platform: the platform's lists stay in the scenario's pool.
  quorelwatch::sim::Scenario scenario;
  quorelwatch::standin::SimPlatform platform;
  try {
    scenario = quorelwatch::sim::loadScenarioFile(file, platform.pid);
  } catch (const quorelwatch::sim::ScenarioError& error) {
    return refuse(file, error.what());
  } catch (const std::bad_alloc&) {
    return refuse(file, "not enough memory to load it");
  } catch (const std::exception& error) {
    return refuse(file, std::string("cannot load: ") + error.what());
  }
  try {
    quorelwatch::sim::prepare(scenario, platform);
    quorelwatch::sim::FramePlayer player(scenario, platform);
    return quorelwatch::serve(platform, STDIN_FILENO, STDOUT_FILENO, [&] { player.next(); });
  } catch (const std::bad_alloc&) {
    // Putting a frame in place took more memory than there is.
    return refuse(file, "not enough memory to load it");
  }
}
