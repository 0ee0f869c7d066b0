// quorelwatch-sim SCENARIO: serves stdin exactly as quorelwatch does, against a simulated Mac
// that the scenario file describes.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "platform/standin/sim_platform.h"
#include "service/last_words.h"
#include "service/service.h"
#include "sim/frame_player.h"
#include "sim/output.h"
#include "sim/scenario.h"
#include "sim/verify.h"

namespace {

// Turns the command line into one of two runs, replaying a recording or serving a scenario, and
// the outcome into an exit status. main settles the arguments first and opens no scenario or
// recording until they are all accepted. A usage error, a file that cannot be used and memory
// running out end in status 2, with the message on stderr. In a serving run, the scenario is
// loaded, the platform prepared from it, and a player then changes frames whenever the service
// calls back.
constexpr const char* kName = "quorelwatch-sim";
constexpr const char* kUsage =
    "usage: quorelwatch-sim SCENARIO\n"
    "       quorelwatch-sim --verify RECORDING\n"
    "Serves request lines on stdin exactly as quorelwatch does, against the simulated Mac that\n"
    "the JSON file SCENARIO describes; each request takes the next frame of the scenario.\n"
    "--verify replays a recording (quorelwatch-probe --record) and compares each reply with the\n"
    "recorded one.\n"
    "The format: share/doc/quorelwatch/scenario-format.md, or man quorelwatch-sim.\n";

// Returns the status as well as printing, so a caller can end with `return usageError(...)`; main
// also hands it to standAloneOption as the callback for its own errors.
int usageError(const std::string& why) {
  std::fprintf(stderr, "quorelwatch-sim: %s (quorelwatch-sim --help tells the usage)\n",
               quorelwatch::sim::printable(why, 200).c_str());
  return 2;
}

int refuse(const std::string& file, const std::string& why) {
  // One line, whatever the message holds.
  std::fprintf(stderr, "quorelwatch-sim: %s: %s\n", quorelwatch::sim::printable(file, 200).c_str(),
               quorelwatch::sim::printable(why, 400).c_str());
  return 2;
}

// Replays the recording and compares each recorded reply with the replayed one.
int verify(const std::string& file) {
  quorelwatch::sim::Verdict verdict;
  try {
    verdict = quorelwatch::sim::verifyRecordingFile(file.c_str());
  } catch (const quorelwatch::sim::ScenarioError& error) {
    return refuse(file, error.what());
  } catch (const std::bad_alloc&) {
    return refuse(file, "not enough memory to verify it");
  }
  // A difference is reported before the count is looked at, so status 1 stands even if no reply
  // had been verified by then.
  if (verdict.difference) {
    std::fprintf(stderr, "quorelwatch-sim: %s: %s\n", quorelwatch::sim::printable(file, 200).c_str(),
                 verdict.difference->c_str());
    return 1;
  }
  // Without this check a recording with no replies would count as a success, having compared
  // nothing.
  if (verdict.verified == 0) {
    return refuse(file, "holds no recorded reply to verify (quorelwatch-probe --record writes "
                        "one with each frame)");
  }
  // Status 0 also needs the result line to be written: when writeOut reports failure, the status
  // is 1 although the replies matched.
  return quorelwatch::sim::writeOut(kName, "verified " + std::to_string(verdict.verified) +
                                               (verdict.verified == 1 ? " reply\n" : " replies\n"))
             ? 0
             : 1;
}

int serveScenario(const std::string& file) {
  // The scenario outlives the platform: the platform's lists stay in the scenario's pool.
  quorelwatch::sim::Scenario scenario;
  quorelwatch::standin::SimPlatform platform;
  // Set before loading, because the loader is given the same pid that the platform will have.
  platform.pid = quorelwatch::standin::kSimulatedOwnPid;
  try {
    scenario = quorelwatch::sim::loadScenarioFile(file.c_str(), platform.pid);
  } catch (const quorelwatch::sim::ScenarioError& error) {
    return refuse(file, error.what());
  } catch (const std::bad_alloc&) {
    return refuse(file, "not enough memory to load it");
  }
  try {
    quorelwatch::sim::prepare(scenario, platform);
    quorelwatch::sim::FramePlayer player(scenario, platform);
    // The player is captured by reference and keeps its position between calls, so it has to live
    // until serve returns.
    return quorelwatch::serve(platform, STDIN_FILENO, STDOUT_FILENO, [&] { player.next(); });
  } catch (const std::bad_alloc&) {
    // Putting a frame in place took more memory than there is.
    return refuse(file, "not enough memory to load it");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first because the argument loop below builds strings outside the try block, whose
  // handlers would not see an exception from there.
  quorelwatch::endEveryExceptionInOneLine("quorelwatch-sim: not enough memory\n",
                                          "quorelwatch-sim: stopped by an internal error\n");
  // Must come before a file is opened: an open takes the lowest free descriptor, so a closed stdin
  // or stdout would lend its number to the scenario file.
  quorelwatch::openMissingStandardDescriptors();
  // --help and --version stand alone; anything beside them is a usage error, in either order.
  if (const auto status = quorelwatch::sim::standAloneOption(argc, argv, kName, QUORELWATCH_VERSION,
                                                             kUsage, usageError)) {
    return *status;
  }
  std::optional<std::string> recording;
  std::optional<std::string> scenario;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    std::optional<std::string> attached;  // --verify=RECORDING
    // `--verify=a.json` is split into the argument `--verify` and the attached `a.json`, so both
    // spellings share the branch below. `--verify=` attaches an empty name, which still counts as
    // given.
    if (options && argument.rfind("--verify=", 0) == 0) {
      attached = argument.substr(std::strlen("--verify="));
      argument.resize(std::strlen("--verify"));
    }
    // From here on a leading dash means nothing: `-- -x` takes `-x` as the scenario.
    if (options && argument == "--") {
      options = false;
    } else if (options && (argument == "--help" || argument == "-h" || argument == "--version")) {
      return usageError(argument + " takes nothing beside it");
    } else if (options && argument == "--verify") {
      if (recording) {
        return usageError("--verify is named twice");
      }
      // Has to precede the next check, which reads argv[i + 1].
      if (!attached && i + 1 >= argc) {
        return usageError("--verify needs a recording");
      }
      if (!attached && argv[i + 1][0] == '-' && argv[i + 1][1] != '\0') {
        // An option where the recording should be (a file named so is --verify=./-NAME).
        return usageError(std::strcmp(argv[i + 1], "--verify") == 0
                              ? std::string("--verify is named twice")
                              : "--verify needs a recording, not " + std::string(argv[i + 1]));
      }
      // The separate form also steps over the name, so the loop does not take it for a scenario.
      recording = attached ? *attached : std::string(argv[++i]);
    } else if (options && argument.rfind("-", 0) == 0 && argument != "-") {
      return usageError("unknown option " + argument);
    } else if (scenario) {
      return usageError("one scenario at most");
    } else {
      scenario = argument;
    }
  }
  try {
    if (recording) {
      // Tested after the loop, so the clash is found whichever of the two came first.
      if (scenario) {
        return usageError("--verify takes the recording; no scenario goes beside it");
      }
      return verify(*recording);
    }
    if (!scenario) {
      return usageError("a scenario is needed");
    }
    return serveScenario(*scenario);
  } catch (const std::bad_alloc&) {
    std::fputs("quorelwatch-sim: not enough memory\n", stderr);
    return 2;
  } catch (const std::exception&) {
    std::fputs("quorelwatch-sim: stopped by an internal error\n", stderr);
    return 2;
  }
}
