// quorelwatch-probe [--json] [SCENARIO]: one look at what the tool sees and why it decides, on
// this Mac or on the first frame of a scenario's simulated Mac. It prints and exits.

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/standin/sim_platform.h"
#include "probe/look.h"
#include "sim/frame_player.h"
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
  bool asJson = false;
  std::optional<std::string> scenarioPath;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argument == "--version") {
      std::printf("quorelwatch-probe %s\n", QUORELWATCH_VERSION);
      return 0;
    }
    if (argument == "--json") {
      asJson = true;
    } else if (argument.rfind("-", 0) == 0 && argument != "-") {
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
      quorelwatch::standin::SimPlatform platform;
      quorelwatch::sim::Scenario scenario;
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
  const std::string shown =
      asJson ? document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"
             : quorelwatch::probe::render(document);
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  return 0;
}
