// quorelwatch-probe [--json] [SCENARIO]: one look at what the tool sees and why it decides, on
// this Mac or on the first frame of a scenario's simulated Mac. It prints and exits.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/standin/sim_platform.h"
#include "probe/look.h"
#include "service/service.h"
#include "sim/frame_player.h"
#include "sim/output.h"
#include "sim/scenario.h"

namespace {

constexpr const char* kUsage =
    "usage: quorelwatch-probe [--json] [SCENARIO]\n"
    "Takes one look at what quorelwatch sees: the macOS version, the listeners, the devices, every\n"
    "audio process object with the tool's verdict, the meeting-app instances and the reply line.\n"
    "With SCENARIO it looks at the first frame of that simulated Mac instead of this one; with\n"
    "--json it prints one JSON document. See man quorelwatch-probe.\n";

int usageError(const std::string& why) {
  std::fprintf(stderr, "quorelwatch-probe: %s (quorelwatch-probe --help tells the usage)\n",
               quorelwatch::sim::printable(why, 200).c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quorelwatch::sim::endOutOfMemoryInOneLine("quorelwatch-probe: not enough memory\n");
  constexpr const char* kName = "quorelwatch-probe";
  quorelwatch::openMissingStandardDescriptors();
  bool asJson = false;
  std::optional<std::string> scenarioPath;
  // --help and --version stand alone; anything beside them is a usage error, in either order.
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                    std::strcmp(argv[1], "--version") == 0)) {
    if (argc > 2) {
      return usageError(std::string(argv[1]) + " takes nothing beside it");
    }
    const std::string text = std::strcmp(argv[1], "--version") == 0
                                 ? std::string(kName) + " " + QUORELWATCH_VERSION + "\n"
                                 : std::string(kUsage);
    return quorelwatch::sim::writeOut(kName, text) ? 0 : 1;
  }
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (options && argument == "--") {
      options = false;
    } else if (options && (argument == "--help" || argument == "-h" || argument == "--version")) {
      return usageError(argument + " takes nothing beside it");
    } else if (options && argument == "--json") {
      asJson = true;
    } else if (options && argument.rfind("-", 0) == 0 && argument != "-") {
      return usageError("unknown option " + argument);
    } else if (scenarioPath) {
      return usageError("one scenario at most");
    } else {
      scenarioPath = argument;
    }
  }

  nlohmann::json document;
  try {
    if (scenarioPath) {
      // The scenario outlives the platform: the platform's lists stay in the scenario's pool.
      quorelwatch::sim::Scenario scenario;
      quorelwatch::standin::SimPlatform platform;
      try {
        scenario = quorelwatch::sim::loadScenarioFile(scenarioPath->c_str(), platform.pid);
      } catch (const quorelwatch::sim::ScenarioError& error) {
        std::fprintf(stderr, "quorelwatch-probe: %s: %s\n",
                     quorelwatch::sim::printable(*scenarioPath, 200).c_str(),
                     quorelwatch::sim::printable(error.what(), 400).c_str());
        return 2;
      } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "quorelwatch-probe: %s: not enough memory to load it\n",
                     quorelwatch::sim::printable(*scenarioPath, 200).c_str());
        return 2;
      }
      quorelwatch::sim::prepare(scenario, platform);
      quorelwatch::sim::FramePlayer player(scenario, platform);
      document = quorelwatch::probe::look(platform, "the first frame of " + *scenarioPath,
                                          [&] { player.next(); });
    } else {
      const auto platform = quorelwatch::platform::makeHostPlatform();
      document = quorelwatch::probe::look(*platform, "this system");
    }
  } catch (const std::bad_alloc&) {
    std::fputs("quorelwatch-probe: not enough memory\n", stderr);
    return 2;
  }
  const std::string shown = asJson ? quorelwatch::sim::escapedJson(document.dump(
                                         2, ' ', false, nlohmann::json::error_handler_t::replace)) +
                                         "\n"
                                   : quorelwatch::probe::render(document);
  return quorelwatch::sim::writeOut(kName, shown) ? 0 : 1;
}
