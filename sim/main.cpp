// quorelwatch-sim SCENARIO: serves stdin exactly as quorelwatch does, against a simulated Mac
// that the scenario file describes.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/standin/sim_platform.h"
#include "reply/snapshot_reply.h"
#include "service/service.h"
#include "sim/frame_player.h"
#include "sim/output.h"
#include "sim/scenario.h"

namespace {

constexpr const char* kUsage =
    "usage: quorelwatch-sim SCENARIO\n"
    "       quorelwatch-sim --verify RECORDING\n"
    "Serves request lines on stdin exactly as quorelwatch does, against the simulated Mac that\n"
    "the JSON file SCENARIO describes; each request takes the next frame of the scenario.\n"
    "--verify replays a recording (quorelwatch-probe --record) and compares each reply with the\n"
    "recorded one.\n"
    "The format: share/doc/quorelwatch/scenario-format.md, or man quorelwatch-sim.\n";

int refuse(const char* file, const std::string& why) {
  // One line, whatever the message holds.
  std::fprintf(stderr, "quorelwatch-sim: %s: %s\n", quorelwatch::sim::printable(file, 200).c_str(),
               quorelwatch::sim::printable(why, 400).c_str());
  return 2;
}

// Plays every frame, frame k as request k, and compares the reply of each frame that has a
// recorded one with it, member by member.
int verify(const char* file,
           const quorelwatch::sim::Scenario& scenario,
           quorelwatch::standin::SimPlatform& platform) {
  using nlohmann::json;
  quorelwatch::sim::prepare(scenario, platform);
  quorelwatch::sim::FramePlayer player(scenario, platform);
  quorelwatch::Service service(platform);
  std::int64_t request = 0;
  std::size_t verified = 0;
  static constexpr const char* kMembers[] = {"v",      "seq",      "health",      "input",
                                             "output", "topology", "processEpoch"};
  for (const quorelwatch::sim::Frame& frame : scenario.frames) {
    for (std::uint32_t repeat = 0; repeat < frame.repeats; ++repeat) {
      ++request;
      player.next();
      const auto line = quorelwatch::encodeReply(service.snapshotter().snapshot(request));
      if (frame.reply == 0) {
        continue;
      }
      const json recorded = json::parse(scenario.replies[frame.reply - 1]);
      const json replayed = line ? json::parse(*line) : json::object();
      for (const char* member : kMembers) {
        const auto shown = [&](const json& reply) {
          return reply.contains(member) ? reply[member].dump() : std::string("nothing");
        };
        if (shown(recorded) != shown(replayed)) {
          std::fprintf(
              stderr, "quorelwatch-sim: %s: frames[%lld].reply.%s: recorded %s, replayed %s\n",
              quorelwatch::sim::printable(file, 200).c_str(), static_cast<long long>(request - 1),
              member, quorelwatch::sim::printable(shown(recorded), 100).c_str(),
              quorelwatch::sim::printable(shown(replayed), 100).c_str());
          return 1;
        }
      }
      ++verified;
    }
  }
  return quorelwatch::sim::writeOut("quorelwatch-sim",
                                    "verified " + std::to_string(verified) + " replies\n")
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char** argv) {
  quorelwatch::sim::endOutOfMemoryInOneLine("quorelwatch-sim: not enough memory\n");
  quorelwatch::openMissingStandardDescriptors();
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    return quorelwatch::sim::writeOut("quorelwatch-sim", kUsage) ? 0 : 1;
  }
  const bool verifying = argc == 3 && std::strcmp(argv[1], "--verify") == 0;
  if (argc != 2 && !verifying) {
    std::fputs("usage: quorelwatch-sim SCENARIO | --verify RECORDING\n", stderr);
    return 2;
  }
  const char* file = argv[verifying ? 2 : 1];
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
    if (verifying) {
      return verify(file, scenario, platform);
    }
    quorelwatch::sim::prepare(scenario, platform);
    quorelwatch::sim::FramePlayer player(scenario, platform);
    return quorelwatch::serve(platform, STDIN_FILENO, STDOUT_FILENO, [&] { player.next(); });
  } catch (const std::bad_alloc&) {
    // Putting a frame in place took more memory than there is.
    return refuse(file, "not enough memory to load it");
  }
}
