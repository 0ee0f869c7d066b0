// quorelwatch-events end to end: the built program against the simulator, small shell tools that
// end, stall or print garbage, and hooks that are slow or outlive their timeout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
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
using testing::ProgramRun;
using testing::readFile;
using testing::shaped;
using testing::TemporaryFolder;
using testing::untimed;

// The JSON events without their time, which must be RFC 3339 UTC; each has the fixed members.
std::vector<json> untimedJson(const std::string& text) {
  std::vector<json> objects;
  for (const std::string& line : linesOf(text)) {
    json object = json::parse(line);
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) {
      names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"event", "health", "input", "meetingApp",
                                               "microphone", "output", "seq", "speaker", "state",
                                               "time"}))
        << line;
    EXPECT_TRUE(shaped(object["time"].get<std::string>(), "9999-99-99T99:99:99.999Z")) << line;
    object.erase("time");
    objects.push_back(object);
  }
  return objects;
}

// The time now to the second, as a text line (local time) or a JSON event (UTC) begins.
std::string timeNow(bool utc) {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  if (utc) {
    gmtime_r(&now, &parts);
  } else {
    localtime_r(&now, &parts);
  }
  char text[32];
  std::strftime(text, sizeof text, utc ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// Each line's time is the time it was written: between the times read before and after the run.
void expectTimesWithin(const std::string& out, const std::string& before, const std::string& after) {
  for (const std::string& line : linesOf(out)) {
    const std::size_t at = line.starts_with("{") ? line.find("\"time\":\"") + 8 : 0;
    const std::string time = line.substr(at, 19);
    EXPECT_TRUE(before <= time && time <= after) << before << " " << line << " " << after;
  }
}

TEST(EventsEndToEnd, TheCallAndTheHeadsetScenariosGiveTheirEventsLineForLine) {
  const std::string localBefore = timeNow(false), utcBefore = timeNow(true);
  const ProgramRun call = events({"--interval", "0", "--count", "6", "--", kSim, kScenarios + "/call.json"});
  ASSERT_EQ(call.status, 0) << call.errors;
  expectTimesWithin(call.out, localBefore, timeNow(false));
  EXPECT_EQ(call.errors, "");
  EXPECT_EQ(untimed(call.out),
            (std::vector<std::string>{"health ok", "microphone off", "speaker off",
                                      "meeting-app running", "microphone on", "speaker on",
                                      "microphone off", "devices changed", "speaker off"}));
  const ProgramRun headset = events(
      {"--json", "--interval", "0", "--count", "4", "--", kSim, kScenarios + "/headset.json"});
  ASSERT_EQ(headset.status, 0) << headset.errors;
  expectTimesWithin(headset.out, utcBefore, timeNow(true));
  // The microphone, speaker and meeting app are held through the "unknown" reply.
  const auto event = [](const char* name, const char* state, int seq, const char* health,
                        const char* input, const char* output) {
    return json{{"event", name},     {"state", state},     {"seq", seq},
                {"health", health},  {"input", input},     {"output", output},
                {"microphone", "on"}, {"speaker", "on"}, {"meetingApp", "running"}};
  };
  EXPECT_EQ(untimedJson(headset.out),
            (std::vector<json>{event("health", "ok", 1, "ok", "active", "active"),
                               event("microphone", "on", 1, "ok", "active", "active"),
                               event("speaker", "on", 1, "ok", "active", "active"),
                               event("meeting-app", "running", 1, "ok", "active", "active"),
                               event("health", "unknown", 2, "unknown", "unknown", "unknown"),
                               event("health", "ok", 3, "ok", "active", "active"),
                               event("devices", "changed", 3, "ok", "active", "active")}));
}

// The state is in the hook's environment only, never in its command's text; each reply's events
// are one run, whose QUORELWATCH_CHANGED names their kinds. The hook's output goes to our stderr,
// and a failing hook is told in one line, with the time and the event it ran for.
TEST(EventsEndToEnd, AHookGetsTheWholeStateAndWhatChangedInItsEnvironment) {
  TemporaryFolder folder;
  const std::string file = folder / "environment";
  const std::string command =
      "printf '%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s\\n' \"$QUORELWATCH_CHANGED\" "
      "\"$QUORELWATCH_EVENT\" \"$QUORELWATCH_STATE\" \"$QUORELWATCH_MICROPHONE\" "
      "\"$QUORELWATCH_SPEAKER\" \"$QUORELWATCH_MEETING_APP\" \"$QUORELWATCH_HEALTH\" "
      "\"$QUORELWATCH_SEQ\" \"$QUORELWATCH_REPLY\" \"$FOO\" \"${QUORELWATCH_STALE-none}\" >> '" +
      file + "'; printf '%s\\n' \"$QUORELWATCH_TIME\" >> '" + file + ".time'; echo to-stderr; exit 3";
  // An inherited variable of the user's stays; an inherited one of ours does not.
  const ProgramRun run = testing::runProgram(
      "/usr/bin/env", {"FOO=bar", "QUORELWATCH_STALE=stale", "QUORELWATCH_EVENT=stale", kEvents,
                       "--interval", "0", "--count", "2", "--exec", command, "--", kSim,
                       kScenarios + "/second-instance.json"});
  ASSERT_EQ(run.status, 0) << run.errors;
  const std::vector<std::string> seen = linesOf(readFile(file));
  ASSERT_EQ(seen.size(), 2u) << readFile(file);
  EXPECT_EQ(seen[0].rfind("health microphone speaker meeting-app|meeting-app|running|on|off|"
                          "running|ok|1|{\"v\":1,\"seq\":1,",
                          0),
            0u)
      << seen[0];
  EXPECT_EQ(seen[0].substr(seen[0].size() - 10), "}|bar|none") << seen[0];
  // The first run failed (status 3): the next carries the whole state, every kind.
  EXPECT_EQ(seen[1].rfind("health microphone speaker meeting-app devices restart|devices|changed|"
                          "on|on|running|ok|2|{\"v\":1,\"seq\":2,",
                          0),
            0u)
      << seen[1];
  for (const std::string& time : linesOf(readFile(file + ".time"))) {
    EXPECT_TRUE(shaped(time, "9999-99-99T99:99:99.999Z")) << time;
  }
  EXPECT_NE(run.errors.find("to-stderr\n"), std::string::npos) << run.errors;
  for (const char* event : {"meeting-app running", "devices changed"}) {
    const std::string tail = std::string(" the hook for ") + event + " exited with status 3\n";
    const std::size_t at = run.errors.find(tail);
    ASSERT_NE(at, std::string::npos) << run.errors;
    const std::size_t start = run.errors.rfind("quorelwatch-events: ", at);
    EXPECT_TRUE(shaped(run.errors.substr(start + 20, at - start - 20), "9999-99-99 99:99:99"))
        << run.errors;
  }
  EXPECT_EQ(untimed(run.out).size(), 7u) << run.out;
}

// A slow hook: never two at once, and the events that come meanwhile are one more run with the
// latest state, so that it never falls behind and nothing is lost at the end.
TEST(EventsEndToEnd, EventsThatComeWhileTheHookRunsAreCoalesced) {
  TemporaryFolder folder;
  const std::string file = folder / "runs";
  const std::string lock = folder / "lock";
  const ProgramRun run = events(
      {"--interval", "0", "--count", "6", "--exec",
       "mkdir '" + lock + "' || echo overlap >> '" + file + "'; echo \"$QUORELWATCH_EVENT " +
           "$QUORELWATCH_MICROPHONE $QUORELWATCH_SPEAKER\" >> '" + file + "'; sleep 0.3; rmdir '" +
           lock + "'",
       "--", kSim, kScenarios + "/call.json"});
  ASSERT_EQ(run.status, 0) << run.errors;
  const std::vector<std::string> runs = linesOf(readFile(file));
  ASSERT_GE(runs.size(), 2u) << readFile(file);
  EXPECT_EQ(readFile(file).find("overlap"), std::string::npos) << readFile(file);
  EXPECT_EQ(runs.front(), "meeting-app off off");  // the first reply's events, in one run
  EXPECT_EQ(runs.back(), "speaker off off");  // the last event, with the state it left
  EXPECT_LE(runs.size(), untimed(run.out).size());
}

TEST(EventsEndToEnd, AHookThatOutlivesItsTimeoutHasItsGroupEnded) {
  TemporaryFolder folder;
  const std::string file = folder / "pid";
  const ProgramRun run =
      events({"--count", "1", "--exec-timeout", "0.3", "--exec",
              "sleep 600 & echo $! > '" + file + "'; wait", "--", kSim,
              kScenarios + "/older-macos.json"});  // one event, one run of the hook
  EXPECT_EQ(run.status, 1);  // no complete reply came
  const std::vector<std::string> errors = linesOf(run.errors);
  ASSERT_EQ(errors.size(), 2u) << run.errors;
  EXPECT_TRUE(shaped(errors[0].substr(0, 40), "quorelwatch-events: 9999-99-99 99:99:99 ")) << errors[0];
  EXPECT_EQ(errors[0].substr(40),
            "the hook for health unsupported ran longer than 0.3 s; its process group was ended");
  EXPECT_EQ(errors[1], "quorelwatch-events: no complete reply came in 1 request");
  // A hook killed before it started its child has none to outlive it.
  if (const pid_t child = std::atoi(readFile(file).c_str()); child > 0) {
    EXPECT_TRUE(goneWithin(child)) << "the hook's child outlived it";
  }
}

// A tool that ends, one that writes garbage, one that stops answering: each is started again,
// a tool that never answered after a wait that doubles.
TEST(EventsEndToEnd, TheToolIsStartedAgainWhenItEndsStallsOrWritesGarbage) {
  TemporaryFolder folder;
  // Answers one request, then ends: started again at once, and the new one answers the next
  // request (the same health, so no event), and ends too.
  const ProgramRun ends = events({"--json", "--interval", "0", "--count", "4", "--", "/bin/sh",
                                  "-c", "head -n 1 | exec \"$0\" \"$1\"", kSim,
                                  kScenarios + "/older-macos.json"});
  ASSERT_EQ(ends.status, 1) << ends.errors;  // "unsupported" is no complete reply
  std::vector<std::string> seen;
  for (const json& event : untimedJson(ends.out)) {
    seen.push_back(event["event"].get<std::string>() + " " + event["state"].get<std::string>() +
                   " " + std::to_string(event["seq"].get<int>()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"health unsupported 1",
                                            "restart the tool exited with status 0 2",
                                            "restart the tool exited with status 0 4"}));
  // Two starts that fail in two ways, then one that answers: waits of 1 and 2 seconds.
  const std::string counter = folder / "starts";
  const ProgramRun failing = events(
      {"--interval", "0", "--count", "3", "--", "/bin/sh", "-c",
       "echo x >> \"$2\"; n=$(wc -l < \"$2\"); if [ $n -eq 1 ]; then read r; echo garbage; exit 0; "
       "elif [ $n -eq 2 ]; then exit 4; else exec \"$0\" \"$1\"; fi",
       kSim, kScenarios + "/call.json", counter});
  ASSERT_EQ(failing.status, 0) << failing.errors;
  EXPECT_EQ(untimed(failing.out),
            (std::vector<std::string>{
                "restart not a reply (not a JSON object); starting it again in 1 s",
                "restart the tool exited with status 4; starting it again in 2 s", "health ok",
                "microphone off", "speaker off", "meeting-app running"}));
  // A tool that stops answering: ended at the reply timeout, its whole group with it.
  const std::string pid = folder / "stalled";
  const ProgramRun stalls =
      events({"--timeout", "0.2", "--count", "1", "--", "/bin/sh", "-c",
              "read r; sleep 600 & echo $! > \"$0\"; wait", pid});
  EXPECT_EQ(stalls.status, 1) << stalls.errors;
  EXPECT_EQ(untimed(stalls.out),
            (std::vector<std::string>{"restart no reply within 0.2 s"}));  // the last request
  if (const pid_t child = std::atoi(readFile(pid).c_str()); child > 0) {
    EXPECT_TRUE(goneWithin(child)) << "the stalled tool's child lives";
  }
}

// A long run of "unknown" replies starts the tool again; the run doubles for a new tool that
// stays "unknown" (whose replies, the same as before, are no event).
TEST(EventsEndToEnd, ALongRunOfUnknownStartsTheToolAgainAndTheRunDoubles) {
  TemporaryFolder folder;
  const std::string scenario = folder.write(
      "scenario.json", R"({"macos": [14, 5, 0], "failingListeners": ["dev#"], "frames": [{}]})");
  const ProgramRun run = events({"--interval", "0", "--count", "7", "--restart-after-unknown",
                                 "2", "--", kSim, scenario});
  ASSERT_EQ(run.status, 1) << run.errors;
  EXPECT_EQ(untimed(run.out),
            (std::vector<std::string>{"health unknown",
                                      "restart answered \"unknown\" 2 times in a row",
                                      "restart answered \"unknown\" 4 times in a row"}));
}

// --once: the state without a time, as a menu bar shows it, asked again while it is "unknown";
// each way it can end has a status of its own.
TEST(EventsEndToEnd, OnceTellsTheStateAndHowItsLookEnded) {
  TemporaryFolder folder;
  const ProgramRun complete = events({"--once", "--", kSim, kScenarios + "/call.json"});
  EXPECT_EQ(complete.status, 0) << complete.errors;
  EXPECT_EQ(complete.errors, "");
  EXPECT_EQ(linesOf(complete.out), (std::vector<std::string>{"health ok", "microphone off",
                                                             "speaker off", "meeting-app running"}));
  // "unknown" twice, then complete: it asks until it knows.
  const std::string script = folder.write("script", "unknown\nunknown\nok active active a b\n");
  const std::string position = folder / "position";
  const ProgramRun known = events({"--once", "--json", "--", kScriptedTool, script, position});
  EXPECT_EQ(known.status, 0) << known.errors;
  EXPECT_EQ(known.errors, "");
  EXPECT_EQ(untimedJson(known.out),
            (std::vector<json>{{{"event", "state"}, {"state", "ok"}, {"seq", 3}, {"health", "ok"},
                                {"input", "active"}, {"output", "active"}, {"microphone", "on"},
                                {"speaker", "on"}, {"meetingApp", "running"}}}));
  // "unknown", then no answer to the next ask: the look's bound (its default, which a scripted
  // tool's first reply fits many times over) ends it still "unknown", not without a reply.
  const std::string unknownScript = folder.write("unknown-script", "unknown\nstall\n");
  const ProgramRun unknown =
      events({"--once", "--", kScriptedTool, unknownScript, folder / "unknown-position"});
  EXPECT_EQ(unknown.status, 3) << unknown.errors;
  EXPECT_EQ(linesOf(unknown.out), (std::vector<std::string>{"health unknown"}));
  const ProgramRun older = events({"--once", "--json", "--", kSim, kScenarios + "/older-macos.json"});
  EXPECT_EQ(older.status, 4);
  EXPECT_EQ(untimedJson(older.out),
            (std::vector<json>{{{"event", "state"}, {"state", "unsupported"}, {"seq", 1},
                                {"health", "unsupported"}, {"input", "unknown"},
                                {"output", "unknown"}, {"microphone", "unknown"},
                                {"speaker", "unknown"}, {"meetingApp", "unknown"}}}));
  const ProgramRun missing = events({"--once", "--", "/nonexistent/quorelwatch"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.errors,
            "quorelwatch-events: cannot start /nonexistent/quorelwatch: No such file or directory\n");
  EXPECT_EQ(linesOf(missing.out), (std::vector<std::string>{"health unknown"}));
  const ProgramRun mute = events({"--once", "--", "/bin/sh", "-c", "exec sleep 600 >&-"});
  EXPECT_EQ(mute.status, 1);
}

// SIGTERM and SIGINT while a hook runs: the hook finishes (within its timeout), the tool is
// ended, and the program exits 0 and 130. One event, so one run of the hook, then the stop's.
TEST(EventsEndToEnd, SigtermAndSigintEndTheToolAndWaitForTheHook) {
  for (const int signal : {SIGTERM, SIGINT}) {
    TemporaryFolder folder;
    const std::string file = folder / "hook";
    ChildProcess program(kEvents, {"--interval", "30", "--exec",
                                   "echo \"$QUORELWATCH_EVENT\" started >> '" + file +
                                       "'; sleep 0.3; echo done >> '" + file + "'",
                                   "--", kSim, kScenarios + "/older-macos.json"});
    program.closeInput();
    ASSERT_TRUE(program.readLine().has_value());  // serving, its handlers in place
    for (int i = 0; i < 6000 && readFile(file).empty(); ++i) {
      ::usleep(10000);
    }
    ::kill(program.pid(), signal);
    program.readRest();
    const std::string errors = program.readAllErrors();
    EXPECT_NE(errors.find(" waiting up to "), std::string::npos) << errors;
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
    EXPECT_EQ(program.wait(), signal == SIGINT ? 130 : 0) << signal;
    EXPECT_EQ(readFile(file), "health started\ndone\nstop started\ndone\n") << signal;
  }
}

// Its own output: a reader that has gone ends it in silence, a full disk in one line.
TEST(EventsEndToEnd, OutputThatCannotBeWrittenEndsItWithStatusOne) {
  const std::vector<std::string> arguments = {"--interval", "0", "--count", "3", "--", kSim,
                                              kScenarios + "/call.json"};
  ChildOptions gone;
  gone.brokenOutput = true;
  ChildProcess filter(kEvents, arguments, gone);
  filter.closeInput();
  EXPECT_EQ(filter.readAllErrors(), "");
  EXPECT_EQ(filter.wait(), 1);
  if (::access("/dev/full", W_OK) != 0) {
    GTEST_SKIP() << "no /dev/full here (macOS has none)";
  }
  std::vector<std::string> full = {"-c", "exec \"$0\" \"$@\" >/dev/full", kEvents};
  full.insert(full.end(), arguments.begin(), arguments.end());
  const ProgramRun run = testing::runProgram("/bin/sh", full);
  EXPECT_EQ(run.errors, "quorelwatch-events: cannot write: No space left on device\n");
  EXPECT_EQ(run.status, 1);
}

TEST(EventsEndToEnd, RefusesABadArgumentInOneLine) {
  const std::pair<std::vector<std::string>, std::string> kCases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--interval"}, "--interval needs a value"},
      {{"--interval", "0x10"}, "--interval takes a number of seconds from 0 to 86400, not 0x10"},
      {{"--interval", "-1"}, "--interval takes a number of seconds from 0 to 86400, not -1"},
      {{"--timeout", "0"}, "--timeout takes a number of seconds greater than 0 to 86400, not 0"},
      {{"--count", "1.5"}, "--count takes a whole number from 0 to 1000000000000, not 1.5"},
      {{"--count", "1", "--count=2"}, "--count is named twice"},
      {{"--count", "1000000000001"},
       "--count takes a whole number from 0 to 1000000000000, not 1000000000001"},
      {{"--on", "microphone,mic"},
       "--on takes a comma list of health, microphone, speaker, meeting-app, devices and "
       "restart, not microphone,mic"},
      {{"--on", "a\nb"},
       "--on takes a comma list of health, microphone, speaker, meeting-app, devices and "
       "restart, not a\\x0ab"},
      {{"--once", "--on", "speaker"}, "--once takes one look; --on goes without it"},
      {{"--json", "--json"}, "--json is named twice"},
      {{"--json=1"}, "--json takes no value"},
      {{"--exec", ""}, "--exec needs a command"},
      {{"--exec-timeout", "3"}, "--exec-timeout goes with --exec or --service"},
      {{"--service", "--exec", "true"},
       "--service runs the hook in ~/.config/quorelwatch; --exec goes without it"},
      {{"--once", "--service"}, "--once takes one look; --service goes without it"},
      {{"--once", "--log", "events.log"}, "--once takes one look; --log goes without it"},
      {{"--log", ""}, "--log needs a file"},
      {{"--launch-agent", "--json"}, "--launch-agent takes nothing beside it"},
      {{"--json", "--launch-agent"}, "--launch-agent takes nothing beside it"},
      {{"--once", "--count", "2"}, "--once takes one look; --count goes without it"},
      {{"--once", "--exec", "true"}, "--once takes one look; --exec goes without it"},
      {{"quorelwatch"}, "the command to start goes after --, not quorelwatch"},
      {{"--"}, "-- needs the command to start after it"},
      {{"--help", "--json"}, "--help takes nothing beside it"},
      {{"--json", "--help"}, "--help takes nothing beside it"},
      {{"--json", "--version"}, "--version takes nothing beside it"},
      {{"--exec", "true", "--exec-timeout", "0"},
       "--exec-timeout takes a number of seconds greater than 0 to 86400, not 0"},
      {{"--exec", "true", "--exec-timeout", "86401"},
       "--exec-timeout takes a number of seconds greater than 0 to 86400, not 86401"},
      {{"--hold", "86401"}, "--hold takes a number of seconds from 0 to 86400, not 86401"},
      {{"--hold", ".5"}, "--hold takes a number of seconds from 0 to 86400, not .5"},
      {{"--once", "--hold", "1"}, "--once takes one look; --hold goes without it"},
      {{"--status", "--count", "1"},
       "--status reads the running service's state; --count goes without it"},
      {{"--status", "--", "quorelwatch"},
       "--status reads the running service's state; it starts no tool"},
      {{"--mqtt-node", "kitchen"}, "the --mqtt- options go with --mqtt URL"},
      {{"--mqtt", "http://host"}, "a broker is mqtt://[USER@]HOST[:PORT] or mqtts://..., not http://host"},
      {{"--mqtt", "mqtt://light:secret@host"},
       "a broker URL holds no password: it goes in --mqtt-password-file or "
       "QUORELWATCH_MQTT_PASSWORD"},
      {{"--mqtt", "mqtt://host", "--mqtt-node", "a/b"},
       "the MQTT node is 1 to 64 letters, digits, '_' and '-', not a/b"},
      {{"--once", "--mqtt", "mqtt://host"}, "--once takes one look; --mqtt goes without it"},
      // A value shown is cut after 40 bytes, and marked so only when it was longer.
      {{"--interval", std::string(40, 'x')},
       "--interval takes a number of seconds from 0 to 86400, not " + std::string(40, 'x')},
      {{"--interval", std::string(41, 'x')},
       "--interval takes a number of seconds from 0 to 86400, not " + std::string(40, 'x') + "…"},
      {{"--bogus\x7f"}, "unknown option --bogus\\x7f"},
  };
  for (const auto& [arguments, message] : kCases) {
    const ProgramRun run = events(arguments);
    EXPECT_EQ(run.status, 2) << message;
    EXPECT_EQ(run.out, "") << message;
    EXPECT_EQ(run.errors, "quorelwatch-events: " + message +
                              " (quorelwatch-events --help tells the usage)\n")
        << run.errors;
  }
  const ProgramRun version = events({"--version"});
  EXPECT_EQ(version.out.rfind("quorelwatch-events ", 0), 0u);
  EXPECT_EQ(version.status, 0);
  const ProgramRun help = events({"--help"});
  EXPECT_EQ(help.out.rfind("usage: quorelwatch-events ", 0), 0u);
  EXPECT_EQ(help.status, 0);
}

// Argument lists nobody chose, from the options' words and their near misses: each is taken or
// refused in one line of ours, never a signal. Each that is taken looks once at a scenario.
// Two batches of 100 lists, each from a seed of its own, that CTest runs side by side.
class EventsArgumentLists : public ::testing::TestWithParam<unsigned> {};

TEST_P(EventsArgumentLists, AreTakenOrRefusedInOneLine) {
  // --service's hook and --log's file in a folder of the test's own (a bare --log would name a
  // file by the next word, here).
  TemporaryFolder folder;
  ::setenv("XDG_CONFIG_HOME", folder.path().c_str(), 1);
  const std::vector<std::string> kWords = {
      "--service", "--launch-agent", "--log=", "--log=" + folder / "events.log",
      "--interval", "--timeout", "--count", "--json", "--once", "--exec", "--exec-timeout",
      "--restart-after-unknown", "--interval=0", "--count=1", "0", "1", "0.5", "1e-400", "0x10",
      "-1", "", "--bogus", "--help", "--version", "=", "true", "86401", "nan", " 1", "--json=",
      "--on", "--on=speaker", "microphone,devices", "restart,", "--hold", "--hold=0.5",
      "--status", "--mqtt", "--mqtt=mqtt://127.0.0.1:1", "mqtt://light:secret@host",
      "--mqtt-ca", "--mqtt-node=a/b", "--mqtt-discovery=off", "--mqtt-password-file",
      "--mqtt-prefix=", "mqtts://[::1]:0"};
  std::mt19937 random(5 + GetParam());
  for (int round = 0; round < 100; ++round) {
    std::vector<std::string> arguments;
    const int count = std::uniform_int_distribution<int>(1, 4)(random);
    for (int i = 0; i < count; ++i) {
      arguments.push_back(kWords[std::uniform_int_distribution<std::size_t>(0, kWords.size() - 1)(random)]);
    }
    std::string shown;
    for (const std::string& argument : arguments) {
      shown += " [" + argument + "]";
    }
    // Whatever the options, a short run: one request (a --count of theirs is then named
    // twice), a tool that answers at once.
    std::vector<std::string> full = arguments;
    if (std::find(arguments.begin(), arguments.end(), "--once") == arguments.end()) {
      full.insert(full.begin(), {"--count", "1"});
    }
    full.insert(full.end(), {"--", kSim, kScenarios + "/older-macos.json"});
    const ProgramRun run = events(full);
    ASSERT_TRUE(run.status == 0 || run.status == 1 || run.status == 2 || run.status == 4 ||
                run.status == 5)
        << shown << ": " << run.status;
    if (run.status == 2) {
      EXPECT_EQ(run.errors.rfind("quorelwatch-events: ", 0), 0u) << shown << ": " << run.errors;
      EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << shown << ": " << run.errors;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EventsEndToEnd, EventsArgumentLists, ::testing::Range(0u, 2u));

}  // namespace
}  // namespace quorelwatch
