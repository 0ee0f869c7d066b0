// quorelwatch-sim SCENARIO: serves stdin exactly as quorelwatch does, against a simulated Mac
// that the scenario file describes.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/standin/sim_platform.h"
#include "request/service.h"
#include "sim/scenario.h"

namespace {

int refuse(const char* file, const std::string& why) {
  std::fprintf(stderr, "quorelwatch-sim: %s: %s\n", file, why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: quorelwatch-sim SCENARIO\n", stderr);
    return 2;
  }
  const char* file = argv[1];
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return refuse(file, std::string("cannot read: ") + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return refuse(file, "cannot read");
  }

  quorelwatch::standin::SimPlatform platform;
  quorelwatch::sim::Scenario scenario;
  try {
    scenario = quorelwatch::sim::parseScenario(text.str(), platform.pid);
  } catch (const quorelwatch::sim::ScenarioError& error) {
    // One line, whatever the message holds.
    std::string line = error.what();
    for (char& c : line) {
      if (c == '\n' || c == '\r') {
        c = ' ';
      }
    }
    return refuse(file, line);
  }
  quorelwatch::sim::prepare(scenario, platform);
  quorelwatch::sim::FramePlayer player(scenario, platform);
  return quorelwatch::serve(platform, STDIN_FILENO, STDOUT_FILENO, [&] { player.next(); });
}
