// quorelwatch-events as its users drive it: hooks that filter on what changed, the state held
// through "unknown", signals at any moment, its descriptors and what its children inherit, and
// the tool's life, against a scripted tool that ends, stalls or writes garbage on cue.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/events_support.h"

namespace quorelwatch {
namespace {

using nlohmann::json;
using testing::ChildOptions;
using testing::events;
using testing::kEvents;
using testing::kScenarios;
using testing::kScriptedTool;
using testing::kSim;
using testing::ChildProcess;
using testing::goneWithin;
using testing::linesOf;
using testing::pidsIn;
using testing::ProgramRun;
using testing::readFile;
using testing::shaped;
using testing::TemporaryFolder;
using testing::untimed;

// The options, then the scripted tool playing `lines` from a script in `folder`.
std::vector<std::string> scripted(const TemporaryFolder& folder, std::vector<std::string> options,
                                  const std::vector<std::string>& lines) {
  std::string script;
  for (const std::string& line : lines) {
    script += line + "\n";
  }
  options.insert(options.end(), {"--", kScriptedTool, folder.write("script", script),
                                 folder / "position"});
  return options;
}

std::vector<json> jsonLines(const std::string& text) {
  std::vector<json> objects;
  for (const std::string& line : linesOf(text)) {
    objects.push_back(json::parse(line));
  }
  return objects;
}

// The restart reasons of a run's lines.
std::vector<std::string> restarts(const std::string& out) {
  std::vector<std::string> reasons;
  for (const std::string& line : untimed(out)) {
    if (line.rfind("restart ", 0) == 0) {
      reasons.push_back(line.substr(8));
    }
  }
  return reasons;
}

// Replies of two-digit and longer sequence numbers, each an event; the JSON time lies between
// the clock's readings before and after the run.
TEST(EventsBehaviour, RepliesOfManyDigitsAreReadAndTheirTimesAreNow) {
  TemporaryFolder folder;
  std::vector<std::string> script;
  for (int i = 0; i < 12; ++i) {
    script.push_back(i % 2 == 0 ? "ok active inactive a -" : "ok inactive inactive a -");
  }
  // The same clock as the program's, in the same form (time() may lag it by a tick).
  const auto utcNow = [] {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char withMillis[48];
    std::snprintf(withMillis, sizeof withMillis, "%s.%03dZ", text, static_cast<int>(millis));
    return std::string(withMillis);
  };
  const std::string before = utcNow();
  const ProgramRun run =
      events(scripted(folder, {"--json", "--interval", "0", "--count", "12"}, script));
  const std::string afterRun = utcNow();
  ASSERT_EQ(run.status, 0) << run.errors;
  std::vector<int> seqs;
  for (const json& event : jsonLines(run.out)) {
    const std::string time = event["time"];
    EXPECT_TRUE(time >= before && time <= afterRun) << time << " not within " << before;
    if (event["event"] == "microphone") {
      seqs.push_back(event["seq"]);
    }
  }
  EXPECT_EQ(seqs, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// The interval is kept between requests, and the simulator (which reads its input as the tool
// does, blocking) waits for each without taking the pause for an end.
TEST(EventsBehaviour, TheIntervalSpacesTheRequests) {
  const auto start = std::chrono::steady_clock::now();
  const ProgramRun run =
      events({"--interval", "0.3", "--count", "3", "--", kSim, kScenarios + "/call.json"});
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_GE(took, 0.6);  // two pauses at least; no upper bound is asserted
  EXPECT_EQ(restarts(run.out), std::vector<std::string>{});
}

// A hook that filters on what changed, as the README's webhook does, against reply sequences
// nobody chose: tools that end, stall, write garbage or leave a child, runs of "unknown" that
// restart the tool, hooks of various lengths that succeed or fail, holds, and stops. Every
// microphone and speaker change the lines show is in the next run's QUORELWATCH_CHANGED; the
// last run holds the final state, or is the stop's, with the microphone and speaker off; after
// the first complete reply no run shows "unknown"; two runs never overlap.
class EveryChangeReachesAHook : public ::testing::TestWithParam<unsigned> {};

TEST_P(EveryChangeReachesAHook, ThatFiltersOnWhatChanged) {
  std::mt19937 random(101 + GetParam());
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  for (int round = 0; round < 6; ++round) {
    TemporaryFolder folder;
    std::vector<std::string> script;
    bool answered = false;
    const int length = 8 + pick(10);
    for (int i = 0; i < length; ++i) {
      if (answered && pick(100) < 18) {
        static const char* const kFailures[] = {"end", "garbage", "child", "killed", "partial",
                                                "stall"};
        script.push_back(kFailures[pick(pick(4) == 0 ? 6 : 5)]);
        answered = false;
      } else if (pick(100) < 30) {
        script.push_back("unknown");
        answered = true;
      } else {
        static const char* const kActivity[] = {"active", "inactive"};
        static const char* const kEpoch[] = {"a", "b", "-"};
        script.push_back(std::string("ok ") + kActivity[pick(2)] + " " + kActivity[pick(2)] +
                         " " + (pick(2) == 0 ? "a" : "b") + " " + kEpoch[pick(3)]);
        answered = true;
      }
    }
    const std::string runs = folder / "runs";
    const std::string lock = folder / "lock";
    // Some hooks fail at some runs (and are run again), some rounds hold, some end by a signal.
    const std::string failing = pick(3) == 0 ? std::to_string(2 + pick(3)) : "";
    const std::string hold = pick(3) == 0 ? "0.05" : "0";
    const bool stop = pick(2) == 0;
    const std::string hook =
        "mkdir '" + lock + "' || echo overlap >> '" + runs + "'; echo \"$QUORELWATCH_SEQ|" +
        "$QUORELWATCH_CHANGED|$QUORELWATCH_MICROPHONE|$QUORELWATCH_SPEAKER|$QUORELWATCH_EVENT\" >> '" +
        runs + "'; case \" $QUORELWATCH_CHANGED \" in *\" microphone \"*|*\" speaker \"*) : act ;; esac; " +
        "sleep 0.0$((QUORELWATCH_SEQ % " + std::to_string(2 + pick(6)) + ")); rmdir '" + lock + "'" +
        (failing.empty() ? "" : "; [ $((QUORELWATCH_SEQ % " + failing + ")) -ne 0 ]");
    std::string shown = "hold " + hold + (failing.empty() ? "" : ", failing") +
                        (stop ? ", stopped" : "") + ": ";
    for (const std::string& line : script) {
      shown += line + "; ";
    }
    std::vector<std::string> options = {"--json", "--interval", "0.01", "--hold", hold,
                                        "--timeout", "0.3", "--restart-after-unknown", "3",
                                        "--exec", hook};
    ProgramRun run;
    if (stop) {
      // Past the script's end the tool answers "unknown": the signal comes then.
      ChildProcess program(kEvents, scripted(folder, options, script));
      program.closeInput();
      for (int i = 0; i < 6000 && std::atoi(readFile(folder / "position").c_str()) <= length;
           ++i) {
        ::usleep(10000);
      }
      ::kill(program.pid(), SIGTERM);
      run.out = program.readRest();
      run.errors = program.readAllErrors();
      run.status = program.wait();
      ASSERT_EQ(run.status, 0) << shown << run.errors;
    } else {
      options.insert(options.end(), {"--count", std::to_string(length + 2)});
      run = events(scripted(folder, options, script));
      ASSERT_TRUE(run.status == 0 || run.status == 1) << shown << run.errors;
    }
    const std::string recorded = readFile(runs);
    EXPECT_EQ(recorded.find("overlap"), std::string::npos) << shown << recorded;
    struct Run {
      long long seq;
      std::string changed, microphone, speaker, event;
    };
    std::vector<Run> seen;
    for (const std::string& line : linesOf(recorded)) {
      std::vector<std::string> fields;
      std::stringstream in(line);
      for (std::string field; std::getline(in, field, '|');) {
        fields.push_back(field);
      }
      ASSERT_EQ(fields.size(), 5u) << line;
      seen.push_back({std::stoll(fields[0]), " " + fields[1] + " ", fields[2], fields[3], fields[4]});
    }
    long long firstComplete = -1;
    json last;
    for (const json& event : jsonLines(run.out)) {
      const long long seq = event["seq"];
      const std::string kind = event["event"];
      if (firstComplete < 0 && event["health"] == "ok" && kind != "restart") {
        firstComplete = seq;
      }
      last = event;
      if (kind != "microphone" && kind != "speaker") {
        continue;  // the stop's line among them
      }
      const auto next = std::find_if(seen.begin(), seen.end(),
                                     [&](const Run& r) { return r.seq >= seq; });
      ASSERT_NE(next, seen.end()) << shown << "no run after " << event.dump();
      EXPECT_NE(next->changed.find(" " + kind + " "), std::string::npos)
          << shown << event.dump() << " went into a run of" << next->changed;
    }
    if (stop) {
      // The stop's run is the last, whatever came before it, and puts the light out.
      ASSERT_FALSE(seen.empty()) << shown;
      EXPECT_EQ(seen.back().event, "stop") << shown << recorded;
      EXPECT_EQ(seen.back().microphone + " " + seen.back().speaker, "off off") << shown << recorded;
      EXPECT_EQ(last["event"], "stop") << shown << run.out;
      seen.pop_back();
    } else if (!seen.empty()) {
      EXPECT_EQ(seen.back().microphone, last["microphone"]) << shown << recorded;
      EXPECT_EQ(seen.back().speaker, last["speaker"]) << shown << recorded;
    }
    for (const Run& r : seen) {
      if (firstComplete >= 0 && r.seq >= firstComplete) {
        EXPECT_NE(r.microphone, "unknown") << shown << recorded;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EventsBehaviour, EveryChangeReachesAHook, ::testing::Range(0u, 4u));

// A hook whose first run lasts until every request has been answered (the second tool's input is
// closed at the end of --count): everything that came meanwhile is one more run, which names every kind
// that it folds.
TEST(EventsBehaviour, ASlowHookGetsOneMoreRunForAllThatCameMeanwhile) {
  TemporaryFolder folder;
  const std::string runs = folder / "runs";
  const std::string hook = "echo \"$QUORELWATCH_CHANGED|$QUORELWATCH_MICROPHONE\" >> '" + runs +
                           "'; while [ \"$(cat '" + (folder / "position.eof") +
                           "' 2>/dev/null | wc -l)\" -lt 2 ]; do sleep 0.01; done";
  const ProgramRun run = events(scripted(
      folder, {"--interval", "0", "--count", "6", "--exec-timeout", "60", "--exec", hook},
      {"ok active active a a", "ok inactive active a a", "unknown", "ok inactive inactive b -",
       "garbage", "ok active inactive b -"}));
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(linesOf(readFile(runs)),
            (std::vector<std::string>{"health microphone speaker meeting-app|on",
                                      "health microphone speaker meeting-app devices restart|on"}))
      << run.out;
}

// --on keeps only the kinds it names, on the lines and for the hook; the hook's environment
// still shows the whole state.
TEST(EventsBehaviour, OnKeepsOnlyTheKindsItNames) {
  TemporaryFolder folder;
  const ProgramRun run = events({"--interval", "0", "--count", "6", "--on", "microphone,speaker",
                                 "--exec",
                                 "echo \"$QUORELWATCH_CHANGED|$QUORELWATCH_MEETING_APP\" >> '" +
                                     (folder / "runs") + "'",
                                 "--", kSim, kScenarios + "/call.json"});
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(untimed(run.out),
            (std::vector<std::string>{"microphone off", "speaker off", "microphone on",
                                      "speaker on", "microphone off", "speaker off"}));
  for (const std::string& line : linesOf(readFile(folder / "runs"))) {
    EXPECT_TRUE(line.find("devices") == std::string::npos &&
                line.find("health") == std::string::npos && line.substr(line.size() - 8) == "|running")
        << line;
  }
}

// --count counts failed starts too, and a run with no complete reply ends with status 1.
TEST(EventsBehaviour, CountEndsAfterFailedStartsAndSaysNoCompleteReplyCame) {
  const ProgramRun run = events({"--count", "2", "--", "/nonexistent/quorelwatch"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(untimed(run.out),
            (std::vector<std::string>{"restart cannot start /nonexistent/quorelwatch: No such file "
                                      "or directory; trying again in 1 s"}));
  EXPECT_EQ(run.errors,
            "quorelwatch-events: no complete reply came in 0 requests and 2 failed starts\n");
}

// Every way a tool that answered can go wrong, each told by its own reason, the next tool
// starting afresh (no partial line of the last one kept), and the end told by the exit even
// while a child of the tool holds its output (the timeout is far).
TEST(EventsBehaviour, EachEndOfAToolIsToldByItsOwnReason) {
  TemporaryFolder folder;
  const ProgramRun run =
      events(scripted(folder, {"--interval", "0", "--count", "12", "--timeout", "600"},
                      {"ok active inactive a -", "child", "ok inactive inactive a -", "killed",
                       "ok active inactive a -", "partial", "ok inactive inactive a -", "long",
                       "ok active inactive a -", "garbage", "ok inactive inactive a -", "end"}));
  ASSERT_EQ(run.status, 0) << run.errors;
  const std::vector<std::string> reasons = restarts(run.out);
  ASSERT_EQ(reasons.size(), 6u) << run.out;
  EXPECT_EQ(reasons[0], "the tool exited with status 3");
  EXPECT_EQ(reasons[1], "the tool was killed by signal SIGKILL");
  EXPECT_EQ(reasons[2], "the tool exited with status 0");
  EXPECT_EQ(reasons[3], "not a reply (a line longer than a reply can be)");
  EXPECT_EQ(reasons[4], "not a reply (not a JSON object)");
  EXPECT_EQ(reasons[5], "the tool exited with status 0");
}

// A run of "unknown" restarts the tool at exactly its length, then at twice it; 0 never does.
// A tool that is ended has its input closed first, so it ends on its own.
TEST(EventsBehaviour, RestartsAfterUnknownComeAtExactlyTheirRun) {
  TemporaryFolder folder;
  const ProgramRun run = events(scripted(
      folder, {"--json", "--interval", "0", "--count", "10", "--restart-after-unknown", "3"},
      {"unknown"}));
  std::vector<long long> at;
  for (const json& event : jsonLines(run.out)) {
    if (event["event"] == "restart") {
      at.push_back(event["seq"]);
    }
  }
  EXPECT_EQ(at, (std::vector<long long>{3, 9}));
  // Each of the three ended on its own once its input was closed.
  EXPECT_EQ(readFile(folder / "position.eof"), "eof\neof\neof\n");
  TemporaryFolder never;
  const ProgramRun kept = events(scripted(
      never, {"--interval", "0", "--count", "8", "--restart-after-unknown", "0"}, {"unknown"}));
  EXPECT_EQ(untimed(kept.out), std::vector<std::string>{"health unknown"});
}

// A value with control characters (a tool's name with a line feed) cannot forge a line, on
// stdout or on stderr, and is escaped once wherever it is written.
TEST(EventsBehaviour, ATextLineIsOneLineWhateverAValueHolds) {
  const ProgramRun run =
      events({"--count", "1", "--exec", "exit 3", "--",
              "/nonexistent\n2026-12-19 12:00:00 microphone on\x1b[2J\\"});
  EXPECT_EQ(run.status, 1);
  const std::string shown =
      "cannot start /nonexistent\\x0a2026-12-19 12:00:00 microphone on\\x1b[2J\\\\: No such file "
      "or directory";
  const std::vector<std::string> lines = untimed(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  EXPECT_EQ(lines[0], "restart " + shown);
  const std::vector<std::string> errors = linesOf(run.errors);
  ASSERT_EQ(errors.size(), 2u) << run.errors;
  for (const std::string& line : errors) {
    EXPECT_EQ(line.rfind("quorelwatch-events: ", 0), 0u) << line;
  }
  EXPECT_EQ(errors[0].substr(40), "the hook for restart " + shown + " exited with status 3");
}

// A hook's background job runs on after the hook's shell has ended, until --exec-timeout, and
// its group is ended then, while the program waits for its next request.
TEST(EventsBehaviour, AHooksBackgroundJobsRunUntilItsTimeout) {
  TemporaryFolder folder;
  ChildProcess program(kEvents, {"--interval", "600", "--count", "2", "--exec-timeout", "1",
                                 "--exec",
                                 "(sleep 0.2; echo late >> '" + (folder / "late") +
                                     "') & sleep 600 & echo $! > '" + (folder / "pid") + "'",
                                 "--", kSim, kScenarios + "/older-macos.json"});
  program.closeInput();
  ASSERT_TRUE(program.readLine().has_value());
  for (int i = 0; i < 6000 && readFile(folder / "late").empty(); ++i) {
    ::usleep(10000);
  }
  EXPECT_EQ(readFile(folder / "late"), "late\n");
  const std::vector<pid_t> sleeper = pidsIn(folder / "pid");
  ASSERT_EQ(sleeper.size(), 1u);
  EXPECT_TRUE(goneWithin(sleeper[0]));
  EXPECT_EQ(::kill(program.pid(), 0), 0) << "the program ended before its second request";
  ::kill(program.pid(), SIGTERM);
  program.readRest();
  EXPECT_EQ(program.wait(), 0);
  EXPECT_EQ(program.readAllErrors(), "");  // no line for a group ended at its time
}

// A hook that is not found, or not executable, is told once, not at every event.
TEST(EventsBehaviour, AHookThatCannotRunIsToldOnce) {
  TemporaryFolder folder;
  const std::string plain = folder.write("hook", "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  for (const auto& [hook, told] :
       {std::pair{folder / "missing", ": a command in it was not found (the shell's status 127)"},
        std::pair{plain, ", or a command in it, is not executable (the shell's status 126)"}}) {
    const ProgramRun run =
        events({"--interval", "0", "--count", "6", "--exec", hook, "--", kSim,
                kScenarios + "/call.json"});
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> ours;
    for (const std::string& line : linesOf(run.errors)) {
      if (line.rfind("quorelwatch-events: ", 0) == 0) {
        ours.push_back(line.substr(40));
      }
    }
    ASSERT_EQ(ours.size(), 1u) << run.errors;
    EXPECT_EQ(ours[0].rfind("the hook for ", 0), 0u) << ours[0];
    EXPECT_NE(ours[0].find(told), std::string::npos) << ours[0];
  }
}

// "Not found" is said again once a run of the hook has ended otherwise: runs that exit 127, 3
// and 127 tell it twice, and 127, 0, 127 likewise. The tool answers each request only once the
// hook has started for the one before, so that each change is a run of its own.
TEST(EventsBehaviour, NotFoundIsToldAgainAfterARunThatEndedOtherwise) {
  TemporaryFolder folder;
  const std::string runs = folder / "runs";
  const std::string tool = folder.write(
      "tool",
      "#!/bin/sh\nn=0\nwhile read -r seq; do\n"
      "  while [ \"$(cat \"$1\" 2>/dev/null || echo 0)\" -lt $n ]; do sleep 0.01; done\n"
      "  n=$((n + 1))\n"
      "  if [ $((seq % 2)) = 0 ]; then input=active; else input=inactive; fi\n"
      "  printf '{\"v\":1,\"seq\":%s,\"health\":\"ok\",\"input\":\"%s\",\"output\":\"inactive\","
      "\"topology\":\"%s\",\"processEpoch\":\"\"}\\n' \"$seq\" \"$input\" "
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
      "done\n");
  ::chmod(tool.c_str(), 0755);
  for (const char* statuses : {"127 3 127 0", "127 0 127 0"}) {
    ::unlink(runs.c_str());
    const std::string hook = "n=$(cat '" + runs + "' 2>/dev/null || echo 0); echo $((n + 1)) > '" +
                             runs + "'; set -- " + statuses + "; shift $n; exit ${1:-0}";
    const ProgramRun run =
        events({"--interval", "0", "--count", "4", "--exec", hook, "--", tool, runs});
    EXPECT_EQ(run.status, 0) << run.errors;
    std::size_t notFound = 0;
    for (const std::string& line : linesOf(run.errors)) {
      notFound += line.find("was not found") != std::string::npos;
    }
    EXPECT_EQ(notFound, 2u) << statuses << ":\n" << run.errors;
    EXPECT_EQ(readFile(runs), "4\n") << statuses;
  }
}

// Between looks it sleeps: three looks a second apart, with a hook, take a small part of the run's
// time on the CPU (a loop that polled without waiting would take all of it).
TEST(EventsBehaviour, WaitsBetweenLooksWithoutSpinning) {
  const auto start = std::chrono::steady_clock::now();
  testing::ChildProcess program(kEvents, {"--interval", "1", "--count", "3", "--exec", "true", "--",
                                          kSim, kScenarios + "/call.json"});
  program.closeInput();
  program.skipRest();
  EXPECT_EQ(program.wait(), 0) << program.readAllErrors();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const struct rusage& usage = program.usage();
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  EXPECT_GE(wall, 2.0);
  EXPECT_LT(cpu, wall / 4) << cpu << " s on the CPU in " << wall << " s";
}

// The hook and the tool start with no descriptor of ours beyond 0, 1 and 2, no signal ignored
// or blocked, and the user's environment; the program holds as many descriptors after restarts
// as before them.
TEST(EventsBehaviour, ChildrenInheritNothingOfOursAndNothingLeaks) {
  if (::access("/proc/self/status", R_OK) != 0) {
    GTEST_SKIP() << "no /proc here (macOS has none)";
  }
  TemporaryFolder folder;
  // One line for each start: the shell's descriptors (listed by a child whose redirection is
  // its own), what its children inherit of signals, and a variable of the user's. What a child
  // of the test's own gets is the measure: the test may have inherited descriptors itself.
  const auto report = [&](const std::string& name) {
    const std::string file = folder / name;
    return "ls /proc/$$/fd > '" + file + ".fds'; { tr '\\n' ' ' < '" + file +
           ".fds'; grep -E '^Sig(Ign|Blk)' /proc/self/status | tr '\\t\\n' '  '; echo \"$FOO\"; } >> '" +
           file + "'";
  };
  ASSERT_EQ(testing::runProgram("/usr/bin/env", {"FOO=bar", "/bin/sh", "-c", report("plain")}).status, 0);
  const std::string plain = readFile(folder / "plain");
  const std::string script = folder.write(
      "script", "fds\nok active active a a\ngarbage\nfds\nchild\nfds\nend\nfds\n");
  const ProgramRun run = testing::runProgram(
      "/bin/sh",
      {"-c", "trap '' PIPE; exec env FOO=bar \"$0\" \"$@\"", kEvents, "--interval", "0", "--count",
       "8", "--exec", report("hook"), "--", "/bin/sh", "-c",
       report("tool") + "; exec \"$0\" \"$@\"", kScriptedTool, script, folder / "position"});
  ASSERT_EQ(run.status, 0) << run.errors;
  for (const char* who : {"tool", "hook"}) {
    const std::vector<std::string> lines = linesOf(readFile(folder / who));
    ASSERT_GE(lines.size(), 3u) << who;
    for (const std::string& line : lines) {
      EXPECT_EQ(line + "\n", plain) << who;
    }
  }
  // As many descriptors of the program's own, seen by each new tool, after restarts as before.
  EXPECT_EQ(linesOf(readFile(folder / "position.fds")).size(), 4u);
  for (const std::string& count : linesOf(readFile(folder / "position.fds"))) {
    EXPECT_EQ(count, linesOf(readFile(folder / "position.fds")).front());
  }
  // A failed start keeps nothing: after it, the hook sees the program holding two descriptors
  // fewer than a running tool sees (its input and output).
  events({"--count", "1", "--exec", "ls /proc/$PPID/fd > '" + (folder / "ours") + "'", "--",
          "/nonexistent/quorelwatch"});
  EXPECT_EQ(std::to_string(linesOf(readFile(folder / "ours")).size() + 2),
            linesOf(readFile(folder / "position.fds")).front())
      << readFile(folder / "ours");
}

// SIGTERM, SIGINT and SIGHUP at moments nobody chose, some while the program's output is a full
// pipe: each ends it with its status, and nothing it started lives on.
class SignalsEndIt : public ::testing::TestWithParam<unsigned> {};

TEST_P(SignalsEndIt, AtAnyMomentAndLeaveNothingRunning) {
  std::mt19937 random(7 + GetParam());
  for (int round = 0; round < 20; ++round) {
    TemporaryFolder folder;
    const std::string pids = folder / "pids";
    static const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
    const int signal = kSignals[std::uniform_int_distribution<int>(0, 2)(random)];
    const bool full = std::uniform_int_distribution<int>(0, 2)(random) == 0;
    const int moment = std::uniform_int_distribution<int>(0, 150000)(random);
    ChildOptions options;
    options.fillableOutput = full;
    ChildProcess program(
        kEvents,
        {"--interval", "0.01", "--exec", "echo $$ >> '" + pids + "'; sleep 0.05", "--",
         "/bin/sh", "-c", "echo $$ >> \"$0\"; exec \"$1\" \"$2\"", pids, kSim,
         kScenarios + "/call.json"},
        options);
    program.closeInput();
    if (full) {
      program.fillOutputPipe();
    }
    // From the tool's start on, its handlers are in place.
    for (int i = 0; i < 6000 && pidsIn(pids).empty(); ++i) {
      ::usleep(1000);
    }
    ::usleep(static_cast<useconds_t>(moment));
    ::kill(program.pid(), signal);
    // Where /proc can tell, a program that has not ended 20 s after the signal says where it
    // waits, rather than leaving the test to CTest's timeout.
    if (::access("/proc/self/stat", R_OK) == 0 && !goneWithin(program.pid(), 2000)) {
      ADD_FAILURE() << "signal " << signal << " at " << moment << " us"
                    << (full ? ", output full" : "") << ": still running after 20 s\n"
                    << testing::whereItIs(program.pid());
      ::kill(program.pid(), SIGKILL);
    }
    // A full output is left full: the program must end without anyone reading it.
    if (!full) {
      program.skipRest();
    }
    const int status = program.wait();
    program.skipRest();
    EXPECT_EQ(status, signal == SIGINT ? 130 : 0)
        << "signal " << signal << " at " << moment << " us" << (full ? ", output full" : "");
    for (const pid_t pid : pidsIn(pids)) {
      EXPECT_TRUE(goneWithin(pid)) << "signal " << signal << ": " << pid << " lives on";
    }
    program.readAllErrors();
  }
}

INSTANTIATE_TEST_SUITE_P(EventsBehaviour, SignalsEndIt, ::testing::Range(0u, 3u));

// At the first signal while a hook runs, one line says how long it waits; a second signal ends
// the hook's group at once.
TEST(EventsBehaviour, ASecondSignalEndsTheHookAtOnce) {
  TemporaryFolder folder;
  ChildProcess program(kEvents, {"--exec-timeout", "600", "--exec",
                                 "echo $$ > '" + (folder / "pid") + "'; exec sleep 600", "--", kSim,
                                 kScenarios + "/older-macos.json"});
  program.closeInput();
  ASSERT_TRUE(program.readLine().has_value());
  for (int i = 0; i < 6000 && pidsIn(folder / "pid").empty(); ++i) {
    ::usleep(10000);
  }
  ::kill(program.pid(), SIGTERM);
  const std::optional<std::string> told = program.readErrorLine();
  ASSERT_TRUE(told.has_value());
  EXPECT_TRUE(shaped(told->substr(0, 40), "quorelwatch-events: 9999-99-99 99:99:99 ")) << *told;
  // What is left of the hook's 600 s, however long the machine took to get here.
  ASSERT_EQ(told->substr(40, 14), "waiting up to ") << *told;
  const double left = std::atof(told->c_str() + 54);
  EXPECT_TRUE(left > 0 && left <= 600) << *told;
  EXPECT_NE(told->find(" s for the hook for health unsupported to end; a second signal ends it now"),
            std::string::npos)
      << *told;
  ::kill(program.pid(), SIGINT);
  program.readRest();
  EXPECT_EQ(program.wait(), 0);  // the first signal's status
  for (const pid_t pid : pidsIn(folder / "pid")) {
    EXPECT_TRUE(goneWithin(pid));
  }
}

// At SIGTERM a run that waits for the running one is dropped: the stop's run comes instead.
TEST(EventsBehaviour, APendingRunIsDroppedAtSigterm) {
  TemporaryFolder folder;
  ChildProcess program(
      kEvents, {"--interval", "0", "--exec",
                "echo \"$QUORELWATCH_EVENT\" >> '" + (folder / "runs") + "'; while [ ! -f '" +
                    (folder / "go") + "' ]; do sleep 0.01; done",
                "--", kSim, kScenarios + "/call.json"});
  program.closeInput();
  // The call's second reply is a change, while the first run waits.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(program.readLine().has_value());
  }
  ::kill(program.pid(), SIGTERM);
  ASSERT_TRUE(program.readErrorLine().has_value());  // it says it waits for the hook
  std::ofstream(folder / "go") << "";
  program.readRest();
  EXPECT_EQ(program.wait(), 0);
  EXPECT_EQ(readFile(folder / "runs"), "meeting-app\nstop\n");
}

// A stalled tool is ended at its timeout though a hook ends meanwhile; a hook longer than the
// timeout delays no reply.
TEST(EventsBehaviour, TheReplyTimeoutHoldsWhateverTheHookDoes) {
  TemporaryFolder folder;
  const ProgramRun stalled = events(scripted(
      folder, {"--interval", "0", "--count", "2", "--timeout", "2", "--exec", "sleep 0.1"},
      {"ok active active a a", "stall"}));
  EXPECT_EQ(restarts(stalled.out), std::vector<std::string>{"no reply within 2.0 s"});
  const ProgramRun slowHook =
      events({"--interval", "0", "--count", "3", "--timeout", "2", "--exec", "sleep 3", "--",
              kSim, kScenarios + "/call.json"});
  EXPECT_EQ(slowHook.status, 0) << slowHook.errors;
  EXPECT_EQ(restarts(slowHook.out), std::vector<std::string>{});
}

// Closed standard descriptors are held on /dev/null before any pipe is made: with no stdout it
// says so, with no stdin or stderr its events still go to stdout.
TEST(EventsBehaviour, ClosedStandardDescriptorsAreHeld) {
  ChildOptions noOutput;
  noOutput.input = ChildOptions::Input::closed;
  noOutput.closedOutput = true;
  ChildProcess silent(kEvents, {"--count", "1", "--", kSim, kScenarios + "/older-macos.json"},
                      noOutput);
  EXPECT_EQ(silent.readAllErrors(), "quorelwatch-events: cannot write: Bad file descriptor\n");
  EXPECT_EQ(silent.wait(), 1);
  ChildOptions noInput;
  noInput.input = ChildOptions::Input::closed;
  noInput.closedErrors = true;
  ChildProcess program(kEvents, {"--count", "1", "--", kSim, kScenarios + "/older-macos.json"},
                       noInput);
  EXPECT_EQ(untimed(program.readRest()), std::vector<std::string>{"health unsupported"});
  EXPECT_EQ(program.wait(), 1);
}

// Without a command it starts the quorelwatch beside its own executable.
TEST(EventsBehaviour, ItStartsTheToolBesideItself) {
  TemporaryFolder folder;
  std::filesystem::copy_file(kEvents, folder / "quorelwatch-events");
  ::chmod((folder / "quorelwatch-events").c_str(), 0755);
  const std::string tool = folder.write(
      "quorelwatch", "#!/bin/sh\nexec '" + kSim + "' '" + kScenarios + "/call.json'\n");
  ::chmod(tool.c_str(), 0755);
  const ProgramRun run = testing::runProgram(folder / "quorelwatch-events", {"--once"});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(linesOf(run.out), (std::vector<std::string>{"health ok", "microphone off",
                                                        "speaker off", "meeting-app running"}));
}


// What --on leaves out is still said where the user would otherwise never learn it: an
// unsupported Mac, and a tool that stays "unknown", once each on stderr.
TEST(EventsBehaviour, WhatOnFiltersOutOfHealthIsStillSaidOnce) {
  TemporaryFolder folder;
  const ProgramRun unsupported = events({"--interval", "0", "--count", "5", "--on", "microphone",
                                         "--", kSim, kScenarios + "/older-macos.json"});
  EXPECT_EQ(unsupported.out, "");
  EXPECT_EQ(unsupported.errors,
            "quorelwatch-events: the tool answers \"unsupported\": this is not macOS 14.2 or "
            "later; said once, as --on leaves health out\n"
            "quorelwatch-events: no complete reply came in 5 requests\n");
  const ProgramRun blind = events(scripted(
      folder, {"--interval", "0", "--count", "9", "--on", "microphone", "--restart-after-unknown", "2"},
      {"ok active inactive a -"}));
  EXPECT_EQ(untimed(blind.out), std::vector<std::string>{"microphone on"});
  EXPECT_EQ(blind.errors,
            "quorelwatch-events: the tool answered \"unknown\" 2 times in a row, so it is started "
            "again; said once until a complete reply, as --on leaves health out\n");
}

// --once's bound is its whole run: a tool that neither answers nor ends when its input closes is
// killed at the bound, not a second after it.
TEST(EventsBehaviour, OncesTimeoutBoundsItsWholeRun) {
  const auto start = std::chrono::steady_clock::now();
  const ProgramRun run =
      events({"--once", "--timeout", "2", "--", "/bin/sh", "-c", "trap '' TERM; exec sleep 600"});
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.status, 1) << run.errors;
  EXPECT_GE(took, 2.0);
  // The end of a tool whose input is closed takes up to a second more than the bound when it
  // is not held to it.
  EXPECT_LT(took, 2.9) << run.errors;
}

// A run that fails is run again, with the state as it is then and every kind, and no more once it
// has succeeded; at the stop the hook runs once more.
TEST(EventsBehaviour, AFailedRunIsRunAgainUntilItSucceeds) {
  TemporaryFolder folder;
  const std::string runs = folder / "runs";
  ChildProcess program(
      kEvents, {"--exec",
                "echo \"$QUORELWATCH_EVENT|$QUORELWATCH_CHANGED\" >> '" + runs + "'; [ \"$(wc -l < '" +
                    runs + "')\" -ge 2 ]",
                "--", kSim, kScenarios + "/older-macos.json"});
  program.closeInput();
  ASSERT_TRUE(program.readLine().has_value());
  for (int i = 0; i < 6000 && linesOf(readFile(runs)).size() < 2; ++i) {
    ::usleep(10000);
  }
  ::kill(program.pid(), SIGTERM);
  program.readRest();
  EXPECT_EQ(program.wait(), 0);
  EXPECT_EQ(linesOf(readFile(runs)),
            (std::vector<std::string>{"health|health",
                                      "health|health microphone speaker meeting-app devices restart",
                                      "stop|health microphone speaker meeting-app devices restart"}));
  EXPECT_NE(program.readAllErrors().find(" the hook for health unsupported exited with status 1\n"),
            std::string::npos);
}


// A hook reads /dev/null, never our input, and one that kills itself is told by its signal.
// --once with a tool that closes its output at once says the tool ended before it answered, and
// SIGINT and SIGTERM end a look with 130 and 0.
TEST(EventsBehaviour, HooksAndOnceAtTheirEdges) {
  TemporaryFolder folder;
  const std::string read = folder / "read";
  ChildProcess program(kEvents, {"--count", "1", "--exec", "cat >> '" + read + "'; kill -TERM $$",
                                 "--", kSim, kScenarios + "/older-macos.json"});
  ASSERT_TRUE(program.write("secret\n"));
  program.readRest();
  const std::string errors = program.readAllErrors();
  EXPECT_EQ(program.wait(), 1);  // no complete reply from an older macOS
  EXPECT_EQ(readFile(read), "");
  EXPECT_NE(errors.find(" the hook for health unsupported was killed by signal SIGTERM\n"),
            std::string::npos)
      << errors;
  const ProgramRun closed = events({"--once", "--", "/bin/sh", "-c", "exec >&-; sleep 1"});
  EXPECT_EQ(closed.status, 1);
  EXPECT_NE(closed.errors.find("the tool ended before it answered"), std::string::npos)
      << closed.errors;
  for (const auto& [signal, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 0}}) {
    ChildProcess look(kEvents, {"--once", "--timeout", "30", "--", "/bin/sh", "-c",
                                "echo $$ > '" + (folder / "pid") + "'; exec sleep 60"});
    look.closeInput();
    for (int i = 0; i < 6000 && readFile(folder / "pid").empty(); ++i) {
      ::usleep(10000);
    }
    ::kill(look.pid(), signal);
    look.readRest();
    look.readAllErrors();
    EXPECT_EQ(look.wait(), status) << signal;
    ::unlink((folder / "pid").c_str());
  }
}

}  // namespace
}  // namespace quorelwatch
