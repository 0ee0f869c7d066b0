// Runs the built simulator over scenarios, through pipes, as a parent process does.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "snapshot/digest.h"
#include "support/child_process.h"

namespace quorelwatch {
namespace {

using nlohmann::json;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::testFolder;

const std::string kSim = QUORELWATCH_SIM;
const std::string kExamples = std::string(QUORELWATCH_SOURCE_DIR) + "/examples";

struct SimRun {
  std::vector<json> replies;
  std::string out;
  std::string errors;
  int status;
};

SimRun runSim(const std::vector<std::string>& arguments, const std::string& input) {
  ChildProcess sim(kSim, arguments);
  sim.write(input);  // a refusing simulator may have gone before reading
  sim.closeInput();
  SimRun run;
  run.out = sim.readRest();
  for (std::size_t at = 0; at < run.out.size();) {
    const std::size_t lf = run.out.find('\n', at);
    EXPECT_NE(lf, std::string::npos);
    run.replies.push_back(json::parse(run.out.substr(at, lf - at)));
    EXPECT_EQ(run.replies.back().size(), 7u);
    at = lf + 1;
  }
  run.errors = sim.readAllErrors();
  run.status = sim.wait();
  return run;
}

std::string writeScenario(const std::string& text) {
  static int counter = 0;
  const std::string path = testFolder() + "/scenario-" + std::to_string(++counter) + ".json";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

SimRun runScenario(const std::string& scenario, const std::string& input) {
  return runSim({writeScenario(scenario)}, input);
}

std::string requests(int count) {
  std::string lines;
  for (int seq = 1; seq <= count; ++seq) {
    lines += std::to_string(seq) + "\n";
  }
  return lines;
}

// A frame with devices 41 and 42 and one meeting process using `devices`.
std::string callFrame(const std::string& devices, const std::string& extra = "") {
  return R"({"devices": [{"id": 41}, {"id": 42}],
             "processes": [{"id": 9, "piri": 1, "piro": 0, "ppid": 5100,
                            "pbid": "com.microsoft.teams2", "pdv#": )" +
         devices + "}]" + extra + "}";
}

std::string scenarioOf(const std::vector<std::string>& frames) {
  std::string list;
  for (const std::string& frame : frames) {
    list += (list.empty() ? "" : ",") + frame;
  }
  return R"({"macos": [14, 2, 0], "frames": [)" + list + "]}";
}

TEST(SimEndToEnd, TheCallScenarioAnswersCompleteRepliesThatFollowItsFrames) {
  const SimRun run = runSim({kExamples + "/scenarios/call.json"}, requests(6));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"inactive", "inactive"}, {"active", "active"},     {"active", "active"},
      {"inactive", "active"},   {"inactive", "inactive"}, {"inactive", "inactive"}};
  ASSERT_EQ(run.replies.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const json& reply = run.replies[i];
    EXPECT_EQ(reply.at("seq"), i + 1);
    EXPECT_EQ(reply.at("health"), "ok");
    EXPECT_EQ(reply.at("input"), expected[i].first) << "request " << i + 1;
    EXPECT_EQ(reply.at("output"), expected[i].second) << "request " << i + 1;
    EXPECT_EQ(reply.at("topology").get<std::string>().size(), 64u);
    EXPECT_EQ(reply.at("processEpoch"), digest({"5100:1765000000.5"}));
  }
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.status, 0);
}

// Two frames that differ in one record alone are two frames: a used device alive, then dead.
TEST(SimEndToEnd, FramesThatDifferInOneRecordAreNotMerged) {
  const std::string frame = R"({"devices": [{"id": 41, "livn": %d}], "processes": [{"id": 9,
      "piri": 1, "piro": 0, "ppid": 5100, "pbid": "com.microsoft.teams2", "pdv#": [41]}]})";
  std::string alive = frame, dead = frame;
  alive.replace(alive.find("%d"), 2, "1");
  dead.replace(dead.find("%d"), 2, "0");
  const SimRun run = runScenario(scenarioOf({alive, dead}), requests(2));
  ASSERT_EQ(run.replies.size(), 2u) << run.errors;
  EXPECT_EQ(run.replies[0].at("input"), "active");
  EXPECT_EQ(run.replies[1].at("health"), "unknown");  // a device it uses is gone
}

TEST(SimEndToEnd, OnlyRequestsConsumeFramesAndTheLastFrameRepeats) {
  const SimRun run = runScenario(
      scenarioOf({callFrame("[41]"), R"({"devices": [{"id": 41}]})"}), "x\n1\n\n-3\n2\n3\n");
  ASSERT_EQ(run.replies.size(), 3u);
  EXPECT_EQ(run.replies[0].at("input"), "active");
  EXPECT_EQ(run.replies[1].at("input"), "inactive");
  EXPECT_EQ(run.replies[2].at("input"), "inactive");
}

TEST(SimEndToEnd, AFaultGivesTheDefaultReplyAndTheNextRequestStartsAfresh) {
  const std::string faulty = R"({"devices": [{"id": 41}],
      "processes": [{"id": 9, "piri": 1, "piro": 1, "ppid": 77, "pbid": {"fault": "failing"}}]})";
  const SimRun run = runScenario(scenarioOf({callFrame("[41]"), faulty, callFrame("[41]")}),
                                 requests(3));
  ASSERT_EQ(run.replies.size(), 3u);
  EXPECT_EQ(run.replies[0].at("health"), "ok");
  EXPECT_EQ(run.replies[1],
            json::parse(R"({"v":1,"seq":2,"health":"unknown","input":"unknown",
                            "output":"unknown","topology":"","processEpoch":""})"));
  EXPECT_EQ(run.replies[2].at("health"), "ok");
  EXPECT_EQ(run.replies[2].at("topology"), run.replies[0].at("topology"));
}

TEST(SimEndToEnd, TheRouteMemoryCarriesAcrossRequests) {
  const SimRun run = runScenario(scenarioOf({callFrame("[41, 42]"), callFrame("[42, 41]"),
                                             callFrame("[41]"), callFrame("[]"), callFrame("[41]"),
                                             callFrame("[42]")}),
                                 requests(6));
  const int routeEpochs[] = {0, 0, 1, 1, 1, 2};
  ASSERT_EQ(run.replies.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(run.replies[i].at("topology"),
              digest({"41", "42", "0", std::to_string(routeEpochs[i])}))
        << "request " << i + 1;
  }
}

TEST(SimEndToEnd, ADeviceChangeDuringTheSnapshotInvalidatesOnlyThatReply) {
  const SimRun run = runScenario(
      scenarioOf({callFrame("[41]", R"(, "notifyDuring": {"read": "livn", "notify": "sOut"})"),
                  callFrame("[41]", R"(, "notificationsBefore": 2)"), callFrame("[41]")}),
      requests(3));
  ASSERT_EQ(run.replies.size(), 3u);
  EXPECT_EQ(run.replies[0].at("health"), "unknown");
  EXPECT_EQ(run.replies[1].at("topology"), digest({"41", "42", "3", "0"}));
  EXPECT_EQ(run.replies[2].at("topology"), digest({"41", "42", "3", "0"}));
}

TEST(SimEndToEnd, AnAudioServerRestartCountsAndTheListenersComeBack) {
  struct Case {
    const char* name;
    std::string scenario;
    std::vector<std::string> health;
    std::vector<std::string> deviceEpochs;  // of the complete replies
  };
  const std::string restart = R"(, "serviceRestart": true)";
  const std::string withFailures = R"({"macos": [14, 2, 0], "failingAfterRestart": ["dIn "],
      "frames": [)" + callFrame("[41]") + "," + callFrame("[41]", restart) + "]}";
  const Case kCases[] = {
      {"restart, then a change during a snapshot, then one before",
       scenarioOf({callFrame("[41]"), callFrame("[41]", restart),
                   callFrame("[41]", R"(, "notifyDuring": {"read": "pdv#", "notify": "dOut"})"),
                   callFrame("[41]", R"(, "notificationsBefore": 1)")}),
       {"ok", "ok", "unknown", "ok"},
       {"0", "1", "", "3"}},
      {"a restart during a snapshot",
       scenarioOf({callFrame("[41]", R"(, "notifyDuring": {"read": "piri", "notify": "srst"})"),
                   callFrame("[41]")}),
       {"unknown", "ok", "ok"},
       {"", "1", "1"}},
      {"a re-registration that fails", withFailures, {"ok", "unknown", "unknown"}, {"0", "", ""}},
  };
  for (const Case& c : kCases) {
    const SimRun run = runScenario(c.scenario, requests(static_cast<int>(c.health.size())));
    ASSERT_EQ(run.replies.size(), c.health.size()) << c.name;
    for (std::size_t i = 0; i < c.health.size(); ++i) {
      EXPECT_EQ(run.replies[i].at("health"), c.health[i]) << c.name << ", request " << i + 1;
      if (!c.deviceEpochs[i].empty()) {
        EXPECT_EQ(run.replies[i].at("topology"), digest({"41", "42", c.deviceEpochs[i], "0"}))
            << c.name << ", request " << i + 1;
      }
    }
  }
}

TEST(SimEndToEnd, AProcessWhoseBundleReadGivesNoStringIsNoFailure) {
  const std::string frame = R"({"devices": [{"id": 41}, {"id": 42}], "processes": [
      {"id": 8, "piri": 0, "piro": 1, "ppid": 6000, "pbid": null, "pdv#": [42]},
      {"id": 9, "piri": 1, "piro": 0, "ppid": 5100, "pbid": "com.microsoft.teams2", "pdv#": [41]}]})";
  const SimRun run = runScenario(scenarioOf({frame}), requests(1));
  ASSERT_EQ(run.replies.size(), 1u);
  EXPECT_EQ(run.replies[0].at("health"), "ok");
  EXPECT_EQ(run.replies[0].at("input"), "active");
  EXPECT_EQ(run.replies[0].at("output"), "inactive");
}

TEST(SimEndToEnd, EachFrameMemberDoesWhatItSays) {
  struct Case {
    const char* name;
    std::string scenario;
    std::vector<std::string> expected;  // health, or the topology's device epoch when "ok"
  };
  const Case kCases[] = {
      {"failingSystemReads prs#",
       scenarioOf({callFrame("[41]", R"(, "failingSystemReads": ["prs#"])"), callFrame("[41]")}),
       {"unknown", "0"}},
      {"failingSystemReads dev#",
       scenarioOf({callFrame("[41]"), callFrame("[41]", R"(, "failingSystemReads": ["dev#"])")}),
       {"0", "unknown"}},
      {"notificationsBefore 1",
       scenarioOf({callFrame("[41]"), callFrame("[41]", R"(, "notificationsBefore": 1)")}),
       {"0", "1"}},
      {"notifyDuring a read the snapshot never reaches",
       scenarioOf({R"({"devices": [{"id": 41}, {"id": 42}], "notifyDuring": {"read": "pdv#"}})",
                   callFrame("[41]")}),
       {"0", "0"}},
  };
  for (const Case& c : kCases) {
    const SimRun run = runScenario(c.scenario, requests(static_cast<int>(c.expected.size())));
    ASSERT_EQ(run.replies.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      if (c.expected[i] == "unknown") {
        EXPECT_EQ(run.replies[i].at("health"), "unknown") << c.name << ", request " << i + 1;
      } else {
        EXPECT_EQ(run.replies[i].at("health"), "ok") << c.name << ", request " << i + 1;
        EXPECT_EQ(run.replies[i].at("topology"), digest({"41", "42", c.expected[i], "0"}))
            << c.name << ", request " << i + 1;
      }
    }
  }
}

// What the frame player stages is what the snapshot meets: a workspace whose lookups fail fails
// the snapshot that needs one (a process without a bundle id of its own), and a device that a
// process uses but the frame does not list is no device, alive or not.
TEST(SimEndToEnd, AFailingLookupAndAnUnlistedDeviceInUseAreNoCompleteAnswer) {
  const std::string kProcess =
      R"("processes": [{"id": 9, "piri": 1, "piro": 0, "ppid": 5100, "pbid": null, "pdv#": [41]}],
         "applications": [{"pid": 5100, "bundleIdentifier": "com.microsoft.teams2", "launchDate": 1.5}])";
  const std::pair<std::string, std::string> kCases[] = {
      {R"({"devices": [{"id": 41}], )" + kProcess + "}", "ok"},
      {R"({"devices": [{"id": 41}], "failingWorkspace": "lookups", )" + kProcess + "}", "unknown"},
      {R"({"devices": [{"id": 41}], "failingWorkspace": "calls", )" + kProcess + "}", "unknown"},
      {R"({"devices": [{"id": 42}], )" + kProcess + "}", "unknown"},
  };
  for (const auto& [frame, health] : kCases) {
    const SimRun run = runScenario(scenarioOf({frame}), "1\n");
    ASSERT_EQ(run.replies.size(), 1u) << frame << run.errors;
    EXPECT_EQ(run.replies[0].at("health"), health) << frame;
  }
}

TEST(SimEndToEnd, AHelperIsCountedByItsExecutablePathAlone) {
  // second-instance.json: the helper has no bundle identifier of its own, from the audio system
  // or from its application; only its executable inside the classic bundle makes it count.
  const SimRun run = runSim({kExamples + "/scenarios/second-instance.json"}, requests(2));
  ASSERT_EQ(run.replies.size(), 2u);
  EXPECT_EQ(run.replies[0].at("health"), "ok");
  EXPECT_EQ(run.replies[0].at("input"), "active");
  EXPECT_EQ(run.replies[0].at("output"), "inactive");
  EXPECT_EQ(run.replies[0].at("processEpoch"), digest({"5300:1765000123.25"}));
  EXPECT_EQ(run.replies[1].at("health"), "ok");
  EXPECT_EQ(run.replies[1].at("input"), "active");
  EXPECT_EQ(run.replies[1].at("output"), "active");
  EXPECT_EQ(run.replies[1].at("processEpoch"),
            digest({"5100:1765000000.5", "5300:1765000123.25"}));
}

TEST(SimEndToEnd, TheSimulatorsOwnProcessIsSkipped) {
  const SimRun run = runScenario(
      scenarioOf({R"({"devices": [{"id": 41}], "processes": [{"id": 9, "piri": 1, "piro": 1,
                     "ppid": "self", "pbid": "com.microsoft.teams", "pdv#": [41]}]})"}),
      requests(1));
  ASSERT_EQ(run.replies.size(), 1u);
  EXPECT_EQ(run.replies[0].at("health"), "ok");
  EXPECT_EQ(run.replies[0].at("input"), "inactive");
  EXPECT_EQ(run.replies[0].at("processEpoch"), "");
}

// The simulated tool's own process is "self" alone: a scenario's process whose id happens to be
// the simulator's real one (as a recycled pid makes it, now and then) is a process like any
// other. The shell writes its own pid into the scenario and becomes the simulator.
TEST(SimEndToEnd, AProcessWithTheSimulatorsRealPidIsNotItsOwn) {
  const std::string scenario = testFolder() + "/own-pid.json";
  ChildProcess sim("/bin/sh",
                   {"-c",
                    "printf '{\"macos\": [14, 5, 0], \"frames\": [{\"devices\": [{\"id\": 41}], "
                    "\"processes\": [{\"id\": 9, \"piri\": 1, \"piro\": 1, \"ppid\": %s, "
                    "\"pbid\": \"com.microsoft.teams\", \"pdv#\": [41]}]}]}' $$ > \"$1\"; "
                    "exec \"$0\" \"$1\"",
                    kSim, scenario});
  sim.write("1\n");
  sim.closeInput();
  const std::string out = sim.readRest();
  ASSERT_FALSE(out.empty()) << sim.readAllErrors();
  EXPECT_EQ(json::parse(out).at("input"), "active") << out;
  EXPECT_EQ(sim.wait(), 0);
}

TEST(SimEndToEnd, EveryExampleScenarioIsServed) {
  const std::pair<const char*, const char*> kExamplesHealth[] = {
      {"call.json", "ok"},
      {"headset.json", "ok"},
      {"second-instance.json", "ok"},
      {"older-macos.json", "unsupported"},
      {"failed-listener.json", "unknown"},
  };
  for (const auto& [file, health] : kExamplesHealth) {
    const SimRun run = runSim({kExamples + "/scenarios/" + file}, requests(4));
    ASSERT_EQ(run.replies.size(), 4u) << file;
    EXPECT_EQ(run.replies.back().at("health"), health) << file;
    EXPECT_EQ(run.errors, "") << file;
  }
}

// Nothing of a refusal may steer a terminal: no control character but the final line feed, no
// byte that is not UTF-8, none of the JSON library's exception ids.
void expectPrintable(const std::string& message) {
  for (std::size_t i = 0; i + 1 < message.size(); ++i) {
    const auto byte = static_cast<unsigned char>(message[i]);
    EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << "control byte " << int(byte) << ": " << message;
  }
  EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
  EXPECT_EQ(message.find("\xc2\x85"), std::string::npos) << "a C1 control: " << message;
  EXPECT_EQ(message.find("\xc2\x9b"), std::string::npos) << "a C1 control: " << message;
  EXPECT_NO_THROW((void)json(message).dump()) << "not UTF-8: " << message;
}

TEST(SimEndToEnd, RefusesABadScenarioWithOneLineNamingThePlace) {
  const std::pair<std::string, std::string> kBad[] = {
      {"", "not JSON"},
      {"{\"macos\": [14, 2, 0], \"frames\": [{}]", "not JSON"},
      {"[]", "scenario: expected an object"},
      {R"({"frames": [{}]})", "scenario: missing member \"macos\""},
      {R"({"macos": [14, 2], "frames": [{}]})", "macos: expected [major, minor, patch] or null"},
      {R"({"macos": null, "frames": []})", "frames: expected at least one frame"},
      {R"({"macos": null, "frames": [{}], "extra": 1})", "extra: unknown member"},
      {R"({"macos": null, "failingListeners": ["prs#"], "frames": [{}]})", "failingListeners[0]"},
      {R"({"macos": null, "frames": [{}, {}, {"processes": [{"id": 1, "ppid": "me"}]}]})",
       "frames[2].processes[0].ppid: expected a signed 32-bit process id"},
      {R"({"macos": null, "frames": [{"processes": [{"id": 1, "ppid": 2147483648}]}]})",
       "frames[0].processes[0].ppid"},
      {R"({"macos": null, "frames": [{"devices": [{"id": -1}]}]})", "frames[0].devices[0].id"},
      {R"({"macos": null, "frames": [{"devices": [{"livn": 1}]}]})",
       "frames[0].devices[0]: missing member \"id\""},
      {R"({"macos": null, "frames": [{"processes": [{"id": 1, "pdv#": [1, "2"]}]}]})",
       "frames[0].processes[0].pdv#[1]"},
      {R"({"macos": null, "frames": [{"processes": [{"id": 1, "pbid": {"fault": "gone"}}]}]})",
       "frames[0].processes[0].pbid.fault"},
      {R"({"macos": null, "frames": [{"applications": [{"pid": 1, "bundlePath": 3}]}]})",
       "frames[0].applications[0].bundlePath: expected a string"},
      {R"({"macos": null, "frames": [{"notifyDuring": {"read": "zzzz"}}]})",
       "frames[0].notifyDuring.read"},
      {R"({"macos": null, "frames": [{"notificationsBefore": 1000001}]})",
       "frames[0].notificationsBefore"},
      {"{\"macos\": null, \"frames\": [{\"applications\": [{\"pid\": 1, \"bundleIdentifier\": "
       "\"\xff\"}]}]}",
       "not JSON"},
      {R"({"macos": null, "frames": [{"devices": [{"id": 4, "lvin": 1}]}]})",
       "frames[0].devices[0].lvin: unknown member"},
      {R"({"macos": null, "frames": [{"applications": [{"pid": 4, "bundleId": "x"}]}]})",
       "frames[0].applications[0].bundleId: unknown member"},
      {R"({"macos": null, "frames": [{}], "frames": [{}, {}]})", "frames: duplicate member"},
      {R"({"macos": null, "frames": [{}, {"devices": [], "processes": [], "devices": []}]})",
       "frames[1].devices: duplicate member"},
      {R"({"macos": null, "frames": [{"devices": [{"id": 41}, {"id": 41}]}]})",
       "frames[0].devices[1].id: duplicate device id 41"},
      {R"({"macos": null, "frames": [{}, {"processes": [{"id": 7}, {"id": 8}, {"id": 7}]}]})",
       "frames[1].processes[2].id: duplicate process object id 7"},
      {R"({"macos": null, "frames": [{"applications": [{"pid": -1}, {"pid": -1}]}]})",
       "frames[0].applications[1].pid: duplicate application pid -1"},
      {R"({"macos": null, "frames": [{"\u001b[31mred": 1}]})",
       "frames[0].\\u001b[31mred: unknown member"},
      {R"({"macos": null, "frames": [{"a\u0000b": 1}]})", "frames[0].a\\u0000b: unknown member"},
      {R"({"macos": null, "frames": [{"\u0085\u009b2J": 1}]})",
       "frames[0].\\u0085\\u009b2J: unknown member"},
      {"{\"macos\": null, \"frames\": [{\"" + std::string(10 << 20, 'k') + "\": 1}]}",
       "frames[0].kkkkkkkkkk"},
      {R"({"macos": null, "frames": [{"processes": [{"id": 1, "pbid": 5}]}]})",
       "frames[0].processes[0].pbid: expected a string, null or a fault"},
      {R"({"macos": null, "frames": [{"serviceRestart": [true]}]})",
       "frames[0].serviceRestart: expected true or false"},
      {R"({"macos": null, "frames": [{"processes": [{"id": 1, "pdv#": [[1]]}]}]})",
       "frames[0].processes[0].pdv#[0]: expected an object id from 0 to 4294967295"},
      {R"({"macos": null, "frames": [{"notifyDuring": {"notify": "dIn "}}]})",
       "frames[0].notifyDuring: missing member \"read\""},
      {R"({"macos": null, "frames": [{"notifyDuring": {"read": "dIn "}}]})",
       "frames[0].notifyDuring.read: expected one of \"prs#\", \"dev#\", \"piri\", \"piro\", "
       "\"ppid\", \"pbid\", \"pdv#\", \"livn\""},
      // Each member's own expectation, word for word.
      {R"({"macos": null, "frames": [{"reply": 5}]})",
       "frames[0].reply: expected an object\n"},
      {R"({"macos": null, "frames": [{"applications": [{"bundlePath": "/x"}]}]})",
       "frames[0].applications[0]: missing member \"pid\"\n"},
      {R"({"macos": null, "frames": [{"processes": [{"id": 1, "pdv#": 5}]}]})",
       "frames[0].processes[0].pdv#: expected an array of object ids or a fault\n"},
      {R"({"macos": null, "frames": [{"notificationsBefore": -}]})",
       "not JSON at byte 52: a number needs digits\n"},
      {R"({"macos": null, "frames": [{"notificationsBefore": 5e-3}]})",
       "frames[0].notificationsBefore: expected a whole number from 0 to 1000000\n"},
      // A number outside what a member takes, however large, gets the member's own message.
      {R"({"macos": null, "frames": [{"notificationsBefore": 1e400}]})",
       "frames[0].notificationsBefore: expected a whole number from 0 to 1000000"},
      {R"({"macos": null, "frames": [{"notificationsBefore": )" + std::string(1000000, '7') + "}]}",
       "frames[0].notificationsBefore: expected a whole number from 0 to 1000000"},
      {R"({"macos": null, "frames": [{"applications": [{"pid": 1, "launchDate": -1e999}]}]})",
       "frames[0].applications[0].launchDate: expected a number that a 64-bit floating-point "
       "value holds"},
      // One step past what is taken: a selector of five letters, a negative version part, a
      // second id 0, a number of more digits than any reading needs.
      {R"({"macos": [14, 5, 0], "failingListeners": ["dev#x"], "frames": [{}]})",
       "failingListeners[0]: expected one of \"dev#\", \"dIn \", \"dOut\", \"sOut\""},
      {R"({"macos": [14, -1, 0], "frames": [{}]})", "macos[1]: expected a whole number"},
      {R"({"macos": null, "frames": [{"devices": [{"id": 0}, {"id": 0}]}]})",
       "frames[0].devices[1].id: duplicate device id 0"},
      {R"({"macos": null, "frames": [{"applications": [{"pid": 1, "launchDate": 1.)" +
           std::string(2000, '0') + "}]}]}",
       "frames[0].applications[0].launchDate: a number spelled in more than 1100 bytes is not "
       "read"},
      // Text after the document, a NUL included, is refused at its offset.
      {std::string(R"({"macos": null, "frames": [{}]})") + '\0' + " garbage {{{",
       "scenario: text after the document at byte 31"},
      {R"({"macos": null, "frames": [{}]}  {})", "scenario: text after the document at byte 33"},
      {std::string(R"({"macos": null, "frames": [{"devices": [{"id": 4)") + '\0' + "}]}]}",
       "not JSON at byte 48: expected ',' or '}', not '\\u0000'"},
      // The value's kind is wrong before its text is: the first fault is named.
      {"{\"macos\": \"\x1b]0;\xff\x01", "macos: expected [major, minor, patch] or null"},
      {"{\"macos\": null, \"frames\": [{\"applications\": [{\"bundlePath\": \"a\xff\x01",
       "not JSON at byte 62: a byte that is not UTF-8 in a string"},
      {"{\"macos\": null, \"frames\": [{\"applications\": [{\"bundlePath\": \"\x1b]0;",
       "not JSON at byte 61: a control character in a string"},
  };
  for (const auto& [scenario, place] : kBad) {
    const std::string path = writeScenario(scenario);
    const SimRun run = runSim({path}, "1\n");
    const std::string_view shown = std::string_view(scenario).substr(0, 80);
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_EQ(run.errors.rfind("quorelwatch-sim: " + path + ": ", 0), 0u) << run.errors;
    EXPECT_NE(run.errors.find(place), std::string::npos) << run.errors;
    EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << "one line: " << run.errors;
    expectPrintable(run.errors);
  }
  // A 10 MB member name is cut short, not echoed whole.
  const SimRun longName = runScenario(
      "{\"macos\": null, \"frames\": [{\"" + std::string(10 << 20, 'k') + "\": 1}]}", "");
  EXPECT_LT(longName.errors.size(), 1000u);
  EXPECT_NE(longName.errors.find("kkk\u2026"), std::string::npos) << longName.errors;
  const SimRun missing = runSim({"/nonexistent/scenario.json"}, "1\n");
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.errors,
            "quorelwatch-sim: /nonexistent/scenario.json: cannot read: No such file or directory\n");
}

// The options as the probe takes them: each refusal one line naming the option, status 2.
TEST(SimEndToEnd, OptionsAreTakenAsTheProbeTakesThem) {
  const std::string call = kExamples + "/scenarios/call.json";
  const std::string kUsage = " (quorelwatch-sim --help tells the usage)\n";
  const std::pair<std::vector<std::string>, std::string> kRefused[] = {
      {{}, "a scenario is needed"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--bogus", call}, "unknown option --bogus"},
      {{"-x"}, "unknown option -x"},
      {{"--verify"}, "--verify needs a recording"},
      {{"--verify", "--verify", call}, "--verify is named twice"},
      {{"--verify=" + call, "--verify", call}, "--verify is named twice"},
      {{"--verify", "--json"}, "--verify needs a recording, not --json"},
      {{"--verify", call, call}, "--verify takes the recording; no scenario goes beside it"},
      {{call, call}, "one scenario at most"},
      {{"--help", call}, "--help takes nothing beside it"},
      {{call, "--version"}, "--version takes nothing beside it"},
  };
  for (const auto& [arguments, why] : kRefused) {
    const SimRun run = runSim(arguments, "1\n");
    EXPECT_EQ(run.status, 2) << why;
    EXPECT_EQ(run.out, "") << why;
    EXPECT_EQ(run.errors, "quorelwatch-sim: " + why + kUsage);
  }
  // "--" ends the options: what follows is a file, whatever it is called.
  const SimRun dashed = runSim({"--", call}, "1\n");
  EXPECT_EQ(dashed.status, 0) << dashed.errors;
  EXPECT_EQ(dashed.replies.size(), 1u);
  const SimRun named = runSim({"--", "--bogus"}, "1\n");
  EXPECT_EQ(named.errors, "quorelwatch-sim: --bogus: cannot read: No such file or directory\n");
  EXPECT_EQ(named.status, 2);
  const testing::ProgramRun verifyAttached = testing::runProgram(
      kSim, {"--verify=" + kExamples + "/scenarios/recorded-call.json"});
  EXPECT_EQ(verifyAttached.out, "verified 5 replies\n");
  for (const std::string option : {"--help", "-h"}) {
    ChildProcess help(kSim, {option});
    help.closeInput();
    EXPECT_EQ(help.readRest().rfind("usage: quorelwatch-sim SCENARIO\n", 0), 0u);
    EXPECT_EQ(help.readAllErrors(), "");
    EXPECT_EQ(help.wait(), 0);
  }
  ChildProcess version(kSim, {"--version"});
  version.closeInput();
  EXPECT_EQ(version.readRest().rfind("quorelwatch-sim ", 0), 0u);
  EXPECT_EQ(version.wait(), 0);
}

TEST(SimEndToEnd, RefusesWhatIsNoScenarioFileBeforeHoldingIt) {
  const std::string huge = testFolder() + "/huge.json";
  {
    std::ofstream(huge, std::ios::binary) << "{";
  }
  ASSERT_EQ(::truncate(huge.c_str(), (64 << 20) + 1), 0);  // sparse: nothing is written
  const std::pair<std::string, std::string> kCases[] = {
      {"/", "quorelwatch-sim: /: is a directory\n"},
      // Read as it streams: its first byte is no JSON.
      {"/dev/zero",
       "quorelwatch-sim: /dev/zero: not JSON at byte 0: expected a JSON value, not '\\u0000'\n"},
      {huge, "quorelwatch-sim: " + huge + ": larger than the 64 MiB a scenario may hold\n"},
  };
  for (const auto& [path, message] : kCases) {
    const SimRun run = runSim({path}, "1\n");
    EXPECT_EQ(run.status, 2) << path;
    EXPECT_EQ(run.out, "") << path;
    EXPECT_EQ(run.errors, message);
  }
  ::unlink(huge.c_str());
  if (::access("/proc/self/mem", R_OK) == 0) {  // Linux: reading it from offset 0 fails
    const SimRun run = runSim({"/proc/self/mem"}, "1\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.errors, "quorelwatch-sim: /proc/self/mem: cannot read: Input/output error\n");
  }
  // A stream that stays JSON for ever (blanks) is refused at 64 MiB.
  const std::string fifo = testFolder() + "/endless";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ChildProcess writer("/bin/sh", {"-c", "exec yes ' ' > \"$0\"", fifo});
  const SimRun endless = runSim({fifo}, "1\n");
  EXPECT_EQ(endless.status, 2);
  EXPECT_EQ(endless.errors,
            "quorelwatch-sim: " + fifo + ": larger than the 64 MiB a scenario may hold\n");
  writer.closeInput();
  writer.wait();
  ::unlink(fifo.c_str());
  const SimRun weird = runSim({"/nonexistent/\x1b[2J\n"}, "");
  EXPECT_EQ(weird.errors,
            "quorelwatch-sim: /nonexistent/\\u001b[2J\\u000a: cannot read: No such file or directory\n");
}

// Equal frames in a row are held once but played once each, their notifications included.
TEST(SimEndToEnd, EqualFramesInARowArePlayedOneRequestEach) {
  const SimRun run = runScenario(
      R"({"macos": [14, 5, 0], "frames": [{}, {}, {"devices": [{"id": 41}], "notificationsBefore": 1},
          {"devices": [{"id": 41}], "notificationsBefore": 1}, {}]})",
      requests(6));
  ASSERT_EQ(run.replies.size(), 6u);
  const std::vector<std::string> kHealth = {"unknown", "unknown", "ok", "ok", "unknown", "unknown"};
  for (std::size_t i = 0; i < kHealth.size(); ++i) {
    EXPECT_EQ(run.replies[i].at("health"), kHealth[i]) << "request " << i + 1;
  }
  // Each of the two equal frames delivered its notification: the device epoch moved twice.
  EXPECT_NE(run.replies[2].at("topology"), run.replies[3].at("topology"));
}

// A frame that comes again after others is held once and served as if it were its own: over
// generated orders of a few frames (runs, frames taking turns, a frame back after more than a
// few others), the replies are those of the same scenario with every frame made its own by a
// recorded reply, which serving ignores.
TEST(SimEndToEnd, AFrameMetAgainIsServedAsEachFrameOfItsOwn) {
  const std::vector<std::string> kPool = {
      "{}",
      R"({"devices": [{"id": 0}]})",
      callFrame("[41]"),
      callFrame("[42]"),
      callFrame("[41]", R"(, "notificationsBefore": 1)"),
      callFrame("[41, 42]", R"(, "applications": [{"pid": 5100, "bundleIdentifier": "com.microsoft.teams2", "launchDate": 2.5}])"),
      callFrame("[41, 42]", R"(, "applications": [{"pid": 5100, "bundleIdentifier": "com.microsoft.teams2", "launchDate": -0.0}])"),
      R"({"devices": [{"id": 41}], "serviceRestart": true})",
      R"({"devices": [{"id": 41}], "notifyDuring": {"read": "pdv#", "notify": "dev#"}, "processes": [{"id": 9, "piri": 0, "piro": 1, "ppid": 5100, "pbid": "com.microsoft.teams", "pdv#": [41]}]})",
      R"({"devices": [{"id": 41}, {"id": 43}], "failingSystemReads": ["prs#"]})",
      R"({"devices": [{"id": 41}], "failingWorkspace": "lookups", "processes": [{"id": 9, "piri": 1, "piro": 0, "ppid": 5100, "pdv#": [41]}]})",
      R"({"devices": [{"id": 41, "livn": 0}]})",
  };
  std::mt19937 random(20270104);
  for (int round = 0; round < 40; ++round) {
    // A few frames of the pool in play, each request's frame chosen among them: the larger the
    // set, the farther back a frame comes again.
    const std::size_t inPlay = 2 + random() % (kPool.size() - 1);
    std::vector<std::string> shared, own;
    for (int i = 0; i < 60; ++i) {
      const std::string& frame = kPool[random() % inPlay];
      shared.push_back(frame);
      own.push_back(frame.substr(0, frame.size() - 1) + (frame.size() > 2 ? ", " : "") +
                    R"("reply": {"seq": )" + std::to_string(i + 1) + "}}");
    }
    const SimRun a = runScenario(scenarioOf(shared), requests(62));
    const SimRun b = runScenario(scenarioOf(own), requests(62));
    ASSERT_EQ(a.status, 0) << a.errors;
    ASSERT_EQ(a.replies.size(), 62u) << a.errors;
    ASSERT_EQ(a.out, b.out) << "round " << round << ": " << scenarioOf(shared);
  }
}

// The last value of each range is taken and the next one refused.
TEST(SimEndToEnd, TakesTheEndsOfEachRangeAndRefusesOnePast) {
  const auto frame = [](const std::string& members) {
    return R"({"macos": [14, 5, 0], "frames": [{)" + members + "}]}";
  };
  const std::pair<std::string, std::string> kEnds[] = {
      // (the last value taken, the first refused), as frame members
      {R"("notificationsBefore": 1000000)", R"("notificationsBefore": 1000001)"},
      {R"("notificationsBefore": 0)", R"("notificationsBefore": -1)"},
      {R"("reply": {"seq": 9223372036854775807})", R"("reply": {"seq": 9223372036854775808})"},
      {R"("reply": {"seq": 0})", R"("reply": {"seq": 18446744073709551616})"},
      {R"("processes": [{"id": 1, "piri": 1, "ppid": -2147483648, "pbid": "x"}])",
       R"("processes": [{"id": 1, "piri": 1, "ppid": -2147483649, "pbid": "x"}])"},
      {R"("processes": [{"id": 1, "piri": 4294967295, "ppid": 2147483647, "pbid": "x"}])",
       R"("processes": [{"id": 1, "piri": 4294967296, "ppid": 2147483647, "pbid": "x"}])"},
      {R"("devices": [{"id": 4294967295}])", R"("devices": [{"id": 4294967296}])"},
      {R"("applications": [{"pid": -2147483648}])", R"("applications": [{"pid": 2147483648}])"},
  };
  for (const auto& [last, past] : kEnds) {
    const SimRun taken = runScenario(frame(last), "1\n");
    EXPECT_EQ(taken.status, 0) << last << ": " << taken.errors;
    EXPECT_EQ(taken.replies.size(), 1u) << last;
    const SimRun refused = runScenario(frame(past), "1\n");
    EXPECT_EQ(refused.status, 2) << past;
    EXPECT_EQ(refused.out, "") << past;
  }
  // A list of ids that are not small keeps each whole: 256 is not the byte 0.
  const SimRun wide = runScenario(scenarioOf({R"({"devices": [{"id": 41}, {"id": 256}],
      "processes": [{"id": 9, "piri": 1, "piro": 0, "ppid": 5100, "pbid": "com.microsoft.teams2",
                     "pdv#": [41, 256]}]})"}), "1\n");
  ASSERT_EQ(wide.replies.size(), 1u) << wide.errors;
  EXPECT_EQ(wide.replies[0].at("health"), "ok");
  // A byte-order mark before the document changes nothing.
  std::ifstream call(kExamples + "/scenarios/call.json", std::ios::binary);
  const std::string callText((std::istreambuf_iterator<char>(call)), std::istreambuf_iterator<char>());
  EXPECT_EQ(runScenario("\xef\xbb\xbf" + callText, requests(9)).out,
            runScenario(callText, requests(9)).out);
  const SimRun newest = runScenario(R"({"macos": [2147483647, 0, 0], "frames": [{}]})", "1\n");
  EXPECT_EQ(newest.status, 0) << newest.errors;
  EXPECT_EQ(runScenario(R"({"macos": [2147483648, 0, 0], "frames": [{}]})", "1\n").status, 2);
}

// A frame large enough that the simulated property table grows.
TEST(SimEndToEnd, GrowsItsPropertyTableForALargeFrame) {
  const auto frame = [](const std::string& members) {
    return R"({"macos": [14, 5, 0], "frames": [{)" + members + "}]}";
  };
  // 40 devices: more properties than the table starts with. The meeting app uses the last one;
  // that device is alive, and then it is not.
  for (const bool alive : {true, false}) {
    std::string devices;
    for (int id = 1; id <= 40; ++id) {
      devices += (id > 1 ? "," : "") + std::string(R"({"id": )") + std::to_string(id) +
                 (id == 40 && !alive ? R"(, "livn": 0})" : "}");
    }
    const SimRun run = runScenario(
        frame(R"("devices": [)" + devices + R"(], "processes": [{"id": 100, "piri": 1, "piro": 0, "ppid": 7,
               "pbid": "com.microsoft.teams2", "pdv#": [40]}])"),
        "1\n");
    ASSERT_EQ(run.replies.size(), 1u);
    EXPECT_EQ(run.replies[0].at("health"), alive ? "ok" : "unknown");
  }
}

// A scenario of exactly 64 MiB, blanks after the document: taken. (A test of its own: under a
// sanitizer, reading it is most of what the test beside it took.)
TEST(SimEndToEnd, TakesAScenarioOfExactly64MiB) {
  const std::string full = testFolder() + "/full.json";
  {
    const std::string document = R"({"macos": [14, 5, 0], "frames": [{}]})";
    std::ofstream out(full, std::ios::binary);
    out << document << std::string((64u << 20) - document.size(), ' ');
  }
  const SimRun exact = runSim({full}, "1\n");
  EXPECT_EQ(exact.status, 0) << exact.errors;
  EXPECT_EQ(exact.replies.size(), 1u);
  ::unlink(full.c_str());
}

// The simulator reads its scenario and nothing else: not the crypto library's configuration, not
// even where OPENSSL_CONF points (a FIFO here, which would block any reader that opened it).
TEST(SimEndToEnd, ReadsNoFileButItsScenario) {
  const std::string fifo = testFolder() + "/openssl-cnf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ChildProcess sim("/bin/sh", {"-c", "OPENSSL_CONF=\"$1\" exec \"$0\" \"$2\"", kSim, fifo,
                               kExamples + "/scenarios/call.json"});
  sim.write("1\n");
  const std::optional<std::string> reply = sim.readLine();
  ASSERT_TRUE(reply.has_value()) << "no reply: the simulator opened OPENSSL_CONF";
  EXPECT_EQ(json::parse(*reply).at("health"), "ok");
  sim.closeInput();
  EXPECT_EQ(sim.wait(), 0);
  ::unlink(fifo.c_str());
}

// Shapes that once took more than four times their file's size: frames that take turns (an
// empty one, then one of a device), and a meeting-app process whose bundle id is one huge text.
// The simulator and every mode of the probe stay within four times the file, peak resident
// memory as the kernel counts it.
TEST(SimEndToEnd, FramesThatTakeTurnsAndAHugeBundleIdTakeUnderFourTimesTheFile) {
  if (QUORELWATCH_SANITIZED) {
    GTEST_SKIP() << "a sanitizer's shadow memory is no measure of the program's";
  }
  constexpr std::size_t kBytes = 16u << 20;
  const std::string path = testFolder() + "/shape.json";
  const auto write = [&](const std::string& head, const std::string& element,
                         const std::string& other, const std::string& tail) {
    // Written a piece at a time: a child's peak starts from this process's own.
    std::ofstream out(path, std::ios::binary);
    out << head;
    std::size_t size = head.size() + tail.size();
    for (std::size_t i = 0;; ++i) {
      const std::string& piece = i % 2 == 0 ? element : other;
      if (size + piece.size() > kBytes) {
        break;
      }
      out << piece;
      size += piece.size();
    }
    out << tail;
  };
  struct Shape {
    const char* name;
    std::string head, element, other, tail;
  };
  const Shape kShapes[] = {
      {"frames that take turns", R"({"macos":[14,5,0],"frames":[{})", R"(,{"devices":[{"id":0}]})",
       ",{}", "]}"},
      {"a huge bundle id",
       R"({"macos":[14,5,0],"frames":[{"devices":[{"id":7}],"processes":[{"id":1,"piri":1,"piro":1,)"
       R"("ppid":5,"pdv#":[7],"pbid":"com.microsoft.teams2.)",
       std::string(4096, 'x'), std::string(4096, 'y'), R"("}]}]})"},
  };
  for (const Shape& shape : kShapes) {
    write(shape.head, shape.element, shape.other, shape.tail);
    const double fileKiB = static_cast<double>(std::filesystem::file_size(path)) / 1024;
    const std::vector<std::vector<std::string>> kCommands = {
        {kSim, path}, {QUORELWATCH_PROBE, path}, {QUORELWATCH_PROBE, "--json", path},
        {QUORELWATCH_PROBE, "--record", path}};
    for (const std::vector<std::string>& command : kCommands) {
      ChildProcess program(command[0],
                           std::vector<std::string>(command.begin() + 1, command.end()));
      program.write("1\n");
      program.closeInput();
      program.skipRest();
      const std::string errors = program.readAllErrors();
      ASSERT_EQ(program.wait(), 0) << shape.name << ": " << errors;
#ifdef __APPLE__
      const double peakKiB = static_cast<double>(program.usage().ru_maxrss) / 1024;
#else
      const double peakKiB = static_cast<double>(program.usage().ru_maxrss);
#endif
      EXPECT_LE(peakKiB, 4 * fileKiB) << shape.name << ", " << command[command.size() - 2]
                                      << ": " << peakKiB / fileKiB << " times the file";
    }
  }
  ::unlink(path.c_str());
}

// Out of memory while loading: the one promised line, never an abort.
TEST(SimEndToEnd, AScenarioTooLargeForTheMemoryIsRefusedInOneLine) {
  if (QUORELWATCH_SANITIZED) {
    GTEST_SKIP() << "a sanitizer's reservations exceed any address-space limit";
  }
#ifdef __APPLE__
  GTEST_SKIP() << "macOS sets no address-space limit below the size of the current map";
#endif
  // One list of 16 M ids: 32 MB of text, 64 MiB once loaded, under a 48 MiB address space.
  const std::string path = testFolder() + "/ids.json";
  {
    std::ofstream out(path, std::ios::binary);
    out << R"({"macos": [14, 5, 0], "frames": [{"processes": [{"id": 1, "pdv#": [)";
    for (int i = 0; i < (16 << 20) - 1; ++i) {
      out << "7,";
    }
    out << "7]}]}]}";
  }
  // A limit that cannot be set fails the run, rather than letting it go on without one.
  const std::string limited = "ulimit -v 49152 && exec \"$0\" \"$@\"";
  ChildProcess sim("/bin/sh", {"-c", limited, kSim, path});
  sim.write("1\n");
  sim.closeInput();
  EXPECT_EQ(sim.readRest(), "");
  EXPECT_EQ(sim.readAllErrors(), "quorelwatch-sim: " + path + ": not enough memory to load it\n");
  EXPECT_EQ(sim.wait(), 2);
  ChildProcess probe("/bin/sh", {"-c", limited, QUORELWATCH_PROBE, path});
  probe.closeInput();
  EXPECT_EQ(probe.readRest(), "");
  EXPECT_EQ(probe.readAllErrors(),
            "quorelwatch-probe: " + path + ": not enough memory to load it\n");
  EXPECT_EQ(probe.wait(), 2);
  ::unlink(path.c_str());
}

// Whatever the address-space limit, the simulator and the probe answer, or say in one line that
// there is not enough memory (exit 2): never an abort, not even where an allocation fails in a
// destructor or a thread's set-up.
// 10,000 meeting processes and their applications: every part of a look costs memory.
std::string manyMeetingProcesses() {
  std::string processes, applications;
  for (int i = 1; i <= 10000; ++i) {
    processes += (i > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(i) +
                 R"(,"piri":1,"piro":1,"ppid":)" + std::to_string(i + 100) +
                 R"(,"pbid":"com.microsoft.teams2","pdv#":[41]})";
    applications +=
        (i > 1 ? "," : "") + std::string(R"({"pid":)") + std::to_string(i + 100) +
        R"(,"bundleIdentifier":"com.microsoft.teams2","bundlePath":"/T.app","launchDate":)" +
        std::to_string(i) + ".5}";
  }
  return writeScenario(R"({"macos":[14,5,0],"frames":[{"devices":[{"id":41}],"processes":[)" +
                       processes + R"(],"applications":[)" + applications + "]}]}");
}

// Each command under every address-space limit from `from` to `to` MiB: an answer (status 0), or
// one line saying that there is not enough memory (status 2); never an abort, never another
// answer.
void underEveryMemoryLimit(const std::vector<std::vector<std::string>>& commands, int from = 24,
                           int to = 100) {
  for (int mib = from; mib <= to; mib += 2) {
    const std::string limited =
        "ulimit -v " + std::to_string(mib * 1024) + " && exec \"$0\" \"$@\"";
    for (const std::vector<std::string>& command : commands) {
      std::vector<std::string> arguments = {"-c", limited};
      arguments.insert(arguments.end(), command.begin(), command.end());
      ChildProcess program("/bin/sh", arguments);
      program.write("1\n");
      program.closeInput();
      program.skipRest();
      const std::string errors = program.readAllErrors();
      const int status = program.wait();
      if (errors.find("error while loading shared libraries") != std::string::npos) {
        continue;  // too little for the dynamic loader: the program never began
      }
      EXPECT_TRUE(status == 0 ||
                  (status == 2 && errors.find("not enough memory") != std::string::npos &&
                   errors.find('\n') == errors.size() - 1))
          << command[0] << " " << command[1] << " under " << mib << " MiB: status " << status
          << ", signal " << program.terminatingSignal() << ", " << errors;
    }
  }
}

TEST(SimEndToEnd, UnderEveryMemoryLimitAnAnswerOrOneLineNeverAnAbort) {
  if (QUORELWATCH_SANITIZED) {
    GTEST_SKIP() << "a sanitizer's reservations exceed any address-space limit";
  }
#ifdef __APPLE__
  GTEST_SKIP() << "macOS sets no address-space limit below the size of the current map";
#endif
  const std::string path = manyMeetingProcesses();
  underEveryMemoryLimit({{kSim, path}, {QUORELWATCH_PROBE, "--json", path}});
}

// The same for a replay and a recording: memory running out is never taken for a reply that
// differs from the recorded one, nor recorded as one.
TEST(SimEndToEnd, UnderEveryMemoryLimitAReplayAnswersOrSaysSo) {
  if (QUORELWATCH_SANITIZED) {
    GTEST_SKIP() << "a sanitizer's reservations exceed any address-space limit";
  }
#ifdef __APPLE__
  GTEST_SKIP() << "macOS sets no address-space limit below the size of the current map";
#endif
  // 300,000 devices: the snapshot's fingerprint of them costs more than loading them, and a
  // thread for the listeners costs too.
  std::string devices;
  for (int i = 1; i <= 300000; ++i) {
    devices += (i > 1 ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + "}";
  }
  const std::string scenario = R"({"macos":[14,5,0],"frames":[{"devices":[)" + devices + "]";
  const testing::ProgramRun served = testing::runProgram(kSim, {writeScenario(scenario + "}]}")}, "1\n");
  ASSERT_EQ(served.status, 0) << served.errors;
  const std::string recording = writeScenario(scenario + R"(,"reply":)" + served.out + "}]}");
  underEveryMemoryLimit({{kSim, "--verify", recording}}, 8, 48);
}

TEST(SimEndToEnd, UnderEveryMemoryLimitARecordingAnswersOrSaysSo) {
  if (QUORELWATCH_SANITIZED) {
    GTEST_SKIP() << "a sanitizer's reservations exceed any address-space limit";
  }
#ifdef __APPLE__
  GTEST_SKIP() << "macOS sets no address-space limit below the size of the current map";
#endif
  underEveryMemoryLimit({{QUORELWATCH_PROBE, "--record", manyMeetingProcesses()}});
}

TEST(SimEndToEnd, TheExampleParentPrintsEachChangeOfTheCall) {
  ChildProcess parent("/usr/bin/env", {"python3", kExamples + "/parent.py", "--interval", "0",
                                       "--count", "6", "--", kSim,
                                       kExamples + "/scenarios/call.json"});
  parent.closeInput();
  EXPECT_EQ(parent.readRest(),
            "request 1: the tool sees the audio system\n"
            "request 1: meeting app: microphone off, speaker off\n"
            "request 2: meeting app: microphone on, speaker on\n"
            "request 4: meeting app: microphone off, speaker on\n"
            "request 4: audio devices changed\n"
            "request 5: meeting app: microphone off, speaker off\n");
  EXPECT_EQ(parent.readAllErrors(), "");
  EXPECT_EQ(parent.wait(), 0);
}

// A tool that cannot start or ends before it answers is tried again after a wait, the reason
// told once; with no complete reply by the end of --count, one more line and status 1.
TEST(SimEndToEnd, TheExampleParentTriesAgainAToolThatNeverAnswersAndSaysWhy) {
  const std::string refused = writeScenario("{}");
  const std::string kNone = "parent.py: no complete reply came\n";
  struct Case {
    std::vector<std::string> command;
    std::string out;
    std::string errors;
  };
  const Case kCases[] = {
      {{"/nonexistent/quorelwatch"}, "",
       "cannot start /nonexistent/quorelwatch: No such file or directory; trying again in 1 s\n" +
           kNone},
      {{kSim, refused}, "request 1: quorelwatch-sim ended with status 2; starting the tool again in 1 s\n",
       "quorelwatch-sim: " + refused + ": scenario: missing member \"macos\"\n"
       "quorelwatch-sim: " + refused + ": scenario: missing member \"macos\"\n" + kNone},
      {{"/bin/sh", "-c", "read line; kill -9 $$"},
       "request 1: sh was killed by signal SIGKILL; starting the tool again in 1 s\n", kNone},
  };
  for (const auto& [command, out, errors] : kCases) {
    std::vector<std::string> arguments = {"python3", kExamples + "/parent.py", "--interval", "0",
                                          "--count", "2", "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    ChildProcess parent("/usr/bin/env", arguments);
    parent.closeInput();
    EXPECT_EQ(parent.readRest(), out) << command[0];
    EXPECT_EQ(parent.readAllErrors(), errors) << command[0];
    EXPECT_EQ(parent.wait(), 1) << command[0];
  }
}

TEST(SimEndToEnd, TheExampleParentRefusesAnIntervalOrCountOutOfRange) {
  const std::vector<std::string> kCases[] = {
      {"--interval", "1e10"},
      {"--interval", "-1"},
      {"--interval", "nan"},
      {"--interval", "inf"},
      {"--count", "-1"},
      {"--count", "1.5"},
      {"--restart-after-unknown", "-3"},
      {"--timeout", "0"},
      {"--timeout", "inf"},
      {"--count", std::string(5000, '9')},
  };
  for (const auto& options : kCases) {
    std::vector<std::string> arguments = {"python3", kExamples + "/parent.py"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"--", kSim, kExamples + "/scenarios/call.json"});
    ChildProcess parent("/usr/bin/env", arguments);
    parent.closeInput();
    EXPECT_EQ(parent.readRest(), "") << options[1];
    const std::string errors = parent.readAllErrors();
    // The value as given, cut after 40 characters.
    EXPECT_EQ(
        errors.rfind("parent.py: argument " + options[0] + ": '" + options[1].substr(0, 40), 0), 0u)
        << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_LT(errors.size(), 300u) << errors;
    EXPECT_EQ(parent.wait(), 2) << options[1];
  }
}

// A tool that stays "unknown" is started again after the run, and no more often.
TEST(SimEndToEnd, TheExampleParentStartsABlindToolAgainAfterARunOfUnknown) {
  const std::string kUnknown =
      "the tool could not take a complete look this time (devices changing, or a property that "
      "could not be read); the next request looks again\n";
  const std::string kAgain = ": the tool answered \"unknown\" 3 times in a row; starting it again\n";
  struct Case {
    std::string scenario;
    std::string out;
  };
  const Case kCases[] = {
      // The audio server restarts before request 2, and the listeners cannot be registered
      // again: that tool is blind for good; a new one sees again.
      {R"({"macos": [14, 5, 0], "failingAfterRestart": ["dev#"],
           "frames": [{"devices": [{"id": 41}]},
                      {"devices": [{"id": 41}], "serviceRestart": true}]})",
       "request 1: the tool sees the audio system\n"
       "request 1: meeting app: microphone off, speaker off\n"
       "request 1: no meeting-app instance is running\n"
       "request 2: " +
           kUnknown + "request 4" + kAgain +
           "request 5: the tool sees the audio system\n"
           "request 6: " +
           kUnknown +
           // The new tool saw: its run is the first one again, not twice it.
           "request 8" + kAgain + "request 9: the tool sees the audio system\n"},
      // No audio device at all: honestly "unknown" for ever; each new tool that is as blind
      // from its start gets twice the run before the next (3, 6, 12).
      {R"({"macos": [14, 5, 0], "frames": [{}]})",
       "request 1: " + kUnknown + "request 3" + kAgain +
           "request 9: the tool answered \"unknown\" 6 times in a row; starting it again\n" +
           "request 21: the tool answered \"unknown\" 12 times in a row; starting it again\n"},
  };
  for (const auto& [scenario, out] : kCases) {
    ChildProcess parent("/usr/bin/env",
                        {"python3", kExamples + "/parent.py", "--interval", "0", "--count",
                         scenario.find("failingAfterRestart") != std::string::npos ? "9" : "22",
                         "--restart-after-unknown", "3", "--", kSim, writeScenario(scenario)});
    parent.closeInput();
    EXPECT_EQ(parent.readRest(), out);
    // A Mac with no audio device never gave a complete reply.
    const bool complete = scenario.find("failingAfterRestart") != std::string::npos;
    EXPECT_EQ(parent.readAllErrors(), complete ? "" : "parent.py: no complete reply came\n");
    EXPECT_EQ(parent.wait(), complete ? 0 : 1);
  }
}

// A tool that answers out of turn, or not at all, is ended and started again, in one line: one
// that never answered after a wait, its reason told once.
TEST(SimEndToEnd, TheExampleParentStartsAgainAToolThatAnswersOutOfTurnOrStalls) {
  const std::string kAgain = "; starting the tool again in 1 s\n";
  const std::string kNotCompact =
      "not a reply (not one compact JSON object of plain integers and texts): ";
  const std::pair<std::vector<std::string>, std::string> kCases[] = {
      {{"/bin/echo", "hello"},
       "request 1: " + kNotCompact + "'hello'" + kAgain},
      // Well-formed JSON is not yet a reply.
      {{"/bin/sh", "-c", "read line; echo '{\"seq\":true}'; exec cat >/dev/null"},
       "request 1: " + kNotCompact + "'{\"seq\":true}'" + kAgain},
      // An endless line is judged after its first few kilobytes, cut and escaped.
      {{"/bin/sh", "-c", "read line; printf '\\033[2J'; exec tr '\\0' x </dev/zero"},
       "request 1: not a reply (not one compact reply: a line of more than 4096 bytes): '\\x1b[2J" +
           std::string(196, 'x') + "'…" + kAgain},
      // Silent, and deaf to the end of its input: killed after a bound.
      {{"/bin/sh", "-c", "exec sleep 300"},
       "request 1: no reply within 2 s" + kAgain},
  };
  for (const auto& [command, out] : kCases) {
    std::vector<std::string> arguments = {
        "python3", kExamples + "/parent.py", "--interval", "0", "--count", "2", "--timeout", "2",
        "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    ChildProcess parent("/usr/bin/env", arguments);
    parent.closeInput();
    EXPECT_EQ(parent.readRest(), out) << command[0];
    EXPECT_EQ(parent.readAllErrors(), "parent.py: no complete reply came\n") << command[0];
    EXPECT_EQ(parent.wait(), 1) << command[0];
  }
}

// Ctrl-C while the parent waits for a reply that a tool ignoring SIGINT never gives: the
// parent ends at once, not at its reply timeout, and says so as at every other moment.
TEST(SimEndToEnd, TheExampleParentEndsAtCtrlCWhateverTheToolDoes) {
  ChildProcess parent("/usr/bin/env",
                      {"python3", kExamples + "/parent.py", "--timeout", "3600", "--", "/bin/sh",
                       "-c", "trap '' INT; echo >&2; exec sleep 300"});
  parent.closeInput();
  // The tool has started, so the parent's handlers are in place and it is waiting for a reply.
  ASSERT_EQ(parent.readErrorLine(), "");
  ::kill(parent.pid(), SIGINT);
  EXPECT_EQ(parent.readRest(), "");
  EXPECT_EQ(parent.readAllErrors(), "parent.py: interrupted\n");
  EXPECT_EQ(parent.wait(), 130);
}

// A terminal's Ctrl-C goes to the whole foreground job, the tool included, which ends at it:
// the parent still says it was interrupted, not that the tool ended.
TEST(SimEndToEnd, TheExampleParentTakesATerminalsCtrlCThatEndsTheToolToo) {
  ChildOptions job;
  job.ownProcessGroup = true;
  ChildProcess parent("/usr/bin/env",
                      {"python3", kExamples + "/parent.py", "--interval", "30", "--", kSim,
                       kExamples + "/scenarios/call.json"},
                      job);
  parent.closeInput();
  ASSERT_TRUE(parent.readLine().has_value());  // serving, its handlers in place
  ::kill(-parent.pid(), SIGINT);
  EXPECT_EQ(parent.readRest(), "request 1: meeting app: microphone off, speaker off\n");
  EXPECT_EQ(parent.readAllErrors(), "parent.py: interrupted\n");
  EXPECT_EQ(parent.wait(), 130);
}

// Started with no standard output: one line, status 1, and no tool started.
TEST(SimEndToEnd, TheExampleParentRefusesToRunWithItsOutputClosed) {
  ChildOptions closed;
  closed.closedOutput = true;
  ChildProcess parent("/usr/bin/env",
                      {"python3", kExamples + "/parent.py", "--count", "2", "--", kSim,
                       kExamples + "/scenarios/call.json"},
                      closed);
  parent.closeInput();
  EXPECT_EQ(parent.readAllErrors(), "parent.py: cannot write: standard output is closed\n");
  EXPECT_EQ(parent.wait(), 1);
}

// Its own output: a reader that has gone ends it in silence, as a filter; a full disk in one
// line.
TEST(SimEndToEnd, TheExampleParentSaysWhenItsOutputCannotBeWritten) {
  const std::vector<std::string> arguments = {
      "python3", kExamples + "/parent.py",          "--interval", "0", "--count", "6", "--",
      kSim,      kExamples + "/scenarios/call.json"};
  ChildOptions gone;
  gone.brokenOutput = true;
  ChildProcess filter("/usr/bin/env", arguments, gone);
  filter.closeInput();
  EXPECT_EQ(filter.readAllErrors(), "");
  EXPECT_EQ(filter.wait(), 1);
  if (::access("/dev/full", W_OK) != 0) {
    GTEST_SKIP() << "no /dev/full here (macOS has none)";
  }
  std::vector<std::string> full = {"-c", "exec \"$0\" \"$@\" >/dev/full", "/usr/bin/env"};
  full.insert(full.end(), arguments.begin(), arguments.end());
  ChildProcess parent("/bin/sh", full);
  parent.closeInput();
  EXPECT_EQ(parent.readAllErrors(), "parent.py: cannot write: No space left on device\n");
  EXPECT_EQ(parent.wait(), 1);
}

// Ctrl-C at any moment of the parent's start-up, its imports included: no traceback. The
// interpreter is up and the script read first, and a timer raises the SIGINT after a delay, so
// that only the script's own start-up is tried: the parent is quiet (status 0), or says in one
// line it was interrupted (130). A SIGINT that lands before the script's handler is in place
// (its first lines) is Python's own KeyboardInterrupt, and counts as none tried: once in twelve
// runs on a busy machine it landed there. The delays, 1 to 61 ms, in seven batches of three, which CTest
// runs side by side: each start of Python costs seconds on a busy machine (a batch of seven ran
// past its minute once).
class ParentStartUp : public ::testing::TestWithParam<int> {};

TEST_P(ParentStartUp, TakesCtrlCWithoutATraceback) {
  const std::string kRun =
      "import signal, sys\n"
      "delay, sys.argv = float(sys.argv[1]), sys.argv[2:]\n"
      "code = compile(open(sys.argv[0]).read(), sys.argv[0], 'exec')\n"
      "signal.signal(signal.SIGALRM, lambda *_: signal.raise_signal(signal.SIGINT))\n"
      "try:\n"
      "    signal.setitimer(signal.ITIMER_REAL, delay)\n"
      "    exec(code, {'__name__': '__main__', '__file__': sys.argv[0]})\n"
      "except KeyboardInterrupt as interrupt:\n"
      // Landed before the script's handler was in place (a busy machine): before its first
      // line ran, or in the lines that put the handler in place, where no program of Python
      // can take a signal yet. Nothing of the script's own start-up was tried.
      "    source = open(sys.argv[0]).read().split('\\n')\n"
      "    handler = 1 + next(i for i, line in enumerate(source) if '_signal.signal(' in line)\n"
      "    lines, at = [], interrupt.__traceback__\n"
      "    while at:\n"
      "        if at.tb_frame.f_code.co_filename == sys.argv[0]:\n"
      "            lines.append(at.tb_lineno)\n"
      "        at = at.tb_next\n"
      "    if not lines or lines[-1] <= handler:\n"
      "        sys.exit(0)\n"
      "    raise\n";
  for (int milliseconds = 1 + GetParam() * 9; milliseconds <= 7 + GetParam() * 9;
       milliseconds += 3) {
    ChildProcess parent(
        "/usr/bin/env",
        {"python3", "-c", kRun, std::to_string(milliseconds / 1000.0), kExamples + "/parent.py",
         "--interval", "30", "--", kSim, kExamples + "/scenarios/call.json"});
    parent.closeInput();
    parent.skipRest();
    const std::string errors = parent.readAllErrors();
    const int status = parent.wait();
    EXPECT_TRUE((status == 0 && errors.empty()) ||
                (status == 130 && errors == "parent.py: interrupted\n"))
        << "after " << milliseconds << " ms: status " << status << ", " << errors;
  }
}

INSTANTIATE_TEST_SUITE_P(SimEndToEnd, ParentStartUp, ::testing::Range(0, 7),
                         [](const ::testing::TestParamInfo<int>& batch) {
                           return "From" + std::to_string(1 + batch.param * 9) + "To" +
                                  std::to_string(7 + batch.param * 9) + "Milliseconds";
                         });

// Ctrl-C between requests: the same one line and status as at start-up.
TEST(SimEndToEnd, TheExampleParentSaysInOneLineThatCtrlCEndedIt) {
  ChildProcess parent("/usr/bin/env", {"python3", kExamples + "/parent.py", "--interval", "30",
                                       "--", kSim, kExamples + "/scenarios/call.json"});
  parent.closeInput();
  ASSERT_TRUE(parent.readLine().has_value());  // serving, its handlers in place
  ::kill(parent.pid(), SIGINT);
  EXPECT_EQ(parent.readRest(), "request 1: meeting app: microphone off, speaker off\n");
  EXPECT_EQ(parent.readAllErrors(), "parent.py: interrupted\n");
  EXPECT_EQ(parent.wait(), 130);
}

}  // namespace
}  // namespace quorelwatch
