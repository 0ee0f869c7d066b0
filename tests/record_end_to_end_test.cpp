// Records scenarios with the built probe and replays the recordings with the built simulator:
// a recording must give the replies of what it recorded, request for request.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quorelwatch {
namespace {

using nlohmann::json;
using testing::ChildProcess;

const std::string kProbe = QUORELWATCH_PROBE;
const std::string kSim = QUORELWATCH_SIM;
const std::string kExamples = std::string(QUORELWATCH_SOURCE_DIR) + "/examples/scenarios";

using testing::ProgramRun;

ProgramRun run(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& input = "") {
  return testing::runProgram(program, arguments, input);
}

std::string writeFile(const std::string& text) {
  return testing::writeTemporaryFile("record", text);
}

std::string requests(std::size_t count) {
  std::string lines;
  for (std::size_t i = 1; i <= count; ++i) {
    lines += std::to_string(i) + "\n";
  }
  return lines;
}

// Records `looks` looks of the scenario at `path`, checks that --verify passes on the recording
// and that the simulator answers the recording as it answers the scenario; gives the recording.
json roundTrip(const std::string& path, std::size_t looks, const std::string& name) {
  const ProgramRun recorded = run(kProbe, {"--record", "--frames", std::to_string(looks), path});
  EXPECT_EQ(recorded.status, 0) << name << ": " << recorded.errors;
  EXPECT_EQ(recorded.errors, "") << name;
  const std::string recording = writeFile(recorded.out);
  const ProgramRun verified = run(kSim, {"--verify", recording});
  EXPECT_EQ(verified.errors, "") << name;
  EXPECT_EQ(verified.out, "verified " + std::to_string(looks) + (looks == 1 ? " reply\n" : " replies\n"))
      << name;
  EXPECT_EQ(verified.status, 0) << name;
  const ProgramRun original = run(kSim, {path}, requests(looks));
  const ProgramRun replayed = run(kSim, {recording}, requests(looks));
  EXPECT_EQ(replayed.out, original.out) << name << "\n" << recorded.out;
  EXPECT_EQ(replayed.status, 0) << name;
  return json::parse(recorded.out, nullptr, false);
}

// Scenarios of every kind the tool reads: failing reads with their statuses, missing ones,
// notifications between and during looks, restarts with failing re-registrations, the tool's
// own pid, pids of 0 and below, several meeting-app instances, home-folder paths.
class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  json scenario() {
    json document = {{"macos", json{14, pick({2, 5, 1}), 0}}};
    if (chance(10)) {
      document["failingListeners"] = json{pickText({"dev#", "dIn ", "dOut", "sOut"})};
    }
    if (chance(30)) {
      document["failingAfterRestart"] = json{pickText({"dev#", "dIn ", "dOut", "sOut"})};
    }
    json frames = json::array();
    for (int i = 0, n = pick({1, 2, 3, 4, 5}); i < n; ++i) {
      frames.push_back(frame());
    }
    document["frames"] = frames;
    return document;
  }

 private:
  json frame() {
    json frame = json::object();
    std::vector<int> devices;
    // Ids that fit a byte, ids that do not, and lists across the two (254 to 257).
    const int firstDevice = pick({41, 41, 254, 70000});
    for (int id = firstDevice; id < firstDevice + pick({0, 1, 2, 3, 4}); ++id) {
      devices.push_back(id);
    }
    json deviceList = json::array();
    for (const int id : devices) {
      json device = {{"id", id}};
      if (chance(10)) {
        device["livn"] = chance(50) ? json(0) : fault();
      }
      deviceList.push_back(device);
    }
    if (!devices.empty() || chance(50)) {
      frame["devices"] = deviceList;
    }
    json processes = json::array();
    for (int id = 200; id < 200 + pick({0, 1, 2, 3, 5}); ++id) {
      json process = {{"id", id}};
      process["piri"] = chance(8) ? fault() : json(pick({0, 1, 1}));
      process["piro"] = chance(8) ? fault() : json(pick({0, 1}));
      if (chance(90)) {
        process["ppid"] = chance(5) ? fault()
                                    : json::parse(pickText({"5100", "5200", "5210", "600", "601",
                                                            "\"self\"", "0", "-4"}));
      }
      if (chance(90)) {
        process["pbid"] =
            chance(5) ? fault()
                      : json::parse(pickText({"\"com.microsoft.teams2\"", "\"com.microsoft.teams\"",
                                              "\"com.apple.Music\"", "\"\"", "null"}));
      }
      if (chance(90)) {
        json used = json::array();
        for (const int device : devices) {
          if (chance(50)) {
            used.push_back(device);
          }
        }
        process["pdv#"] = chance(5) ? fault() : used;
        if (chance(30)) {
          process["pdv#input"] = used;
        }
      }
      processes.push_back(process);
    }
    if (!processes.empty()) {
      frame["processes"] = processes;
    }
    if (chance(5)) {
      frame["failingSystemReads"] = json{pickText({"prs#", "dev#"})};
    }
    json applications = json::array();
    const double launched = 1765000000 + pick({0, 1, 2}) + 0.123456789 * pick({1, 3});
    if (chance(70)) {
      // A home folder in any of a Mac's spellings, in any case, as the file system takes it.
      std::string home = pickText({"/Users", "/home", "/Network/Users",
                                   "/Network/Servers/s.example.com/Users", "/Volumes/Users",
                                   "/Volumes/Backup/Users", "/System/Volumes/Data/Users",
                                   "/System/Volumes/Data/Volumes/Backup/Users",
                                   "/System/Volumes/Data/home"});
      for (char& c : home) {
        if (c >= 'a' && c <= 'z' && chance(20)) {
          c = static_cast<char>(c - 32);
        }
      }
      const std::string bundle = home + pickText({"/", "//", "/./"}) +
                                 "alice/Applications/Microsoft Teams.app";
      applications.push_back({{"pid", 5100},
                              {"bundleIdentifier", "com.microsoft.teams2"},
                              {"bundlePath", bundle},
                              {"executablePath", bundle + "/Contents/MacOS/MSTeams"},
                              {"launchDate", launched}});
    }
    if (chance(50)) {
      applications.push_back(
          {{"pid", 5200},
           {"bundleIdentifier", "com.microsoft.teams"},
           {"bundlePath", "/Applications/Microsoft Teams classic.app"},
           {"executablePath", "/Applications/Microsoft Teams classic.app/Contents/MacOS/Teams"},
           {"launchDate", launched + 7.25}});
    }
    if (chance(60)) {
      applications.push_back(
          {{"pid", 5210},
           {"executablePath",
            "/Applications/Microsoft Teams classic.app/Contents/Frameworks/Helper.app/H"},
           {"launchDate", launched + 1.5}});
    }
    if (chance(60)) {
      applications.push_back({{"pid", 600},
                              {"bundleIdentifier", "com.apple.Music"},
                              {"bundlePath", "/Users/bob/Music.app"},
                              {"executablePath", "/Users/bob/Music.app/Contents/MacOS/Music"},
                              {"launchDate", 1.0}});
    }
    if (chance(20)) {
      applications.push_back({{"pid", 601}, {"bundleIdentifier", "com.microsoft.teams2.helper"}});
    }
    if (!applications.empty()) {
      frame["applications"] = applications;
    }
    if (chance(5)) {
      frame["failingWorkspace"] = pickText({"calls", "lookups"});
    }
    if (chance(30)) {
      frame["notificationsBefore"] = pick({1, 2, 3});
    }
    if (chance(15)) {
      frame["serviceRestart"] = true;
    }
    if (chance(25)) {
      frame["notifyDuring"] = {
          {"read", pickText({"prs#", "dev#", "piri", "piro", "ppid", "pbid", "pdv#", "livn"})},
          {"notify", pickText({"dev#", "dIn ", "dOut", "sOut", "srst"})}};
    }
    return frame;
  }

  json fault() {
    if (chance(30)) {
      return {{"fault", "missing"}};
    }
    return chance(50) ? json{{"fault", "failing"}}
                      : json{{"fault", "failing"}, {"status", pick({-1, 560947818, 1852797029})}};
  }

  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(random_) < percent; }
  int pick(std::initializer_list<int> values) {
    return values
        .begin()[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(random_)];
  }
  std::string pickText(std::initializer_list<const char*> values) {
    return values
        .begin()[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(random_)];
  }

  std::mt19937 random_;
};

TEST(RecordEndToEnd, EveryExampleReplaysWithTheSameReplies) {
  for (const char* name : {"call.json", "headset.json", "second-instance.json", "older-macos.json",
                           "failed-listener.json"}) {
    // Two looks past the end: the last frame again, its notifications included.
    const std::string path = kExamples + "/" + name;
    std::ifstream file(path);
    const std::size_t frames = json::parse(file)["frames"].size();
    roundTrip(path, frames + 2, name);
  }
}

// 300 generated scenarios, in batches of 25 that CTest runs side by side: each batch's work
// stays well inside a test's time limit under the sanitizers on a busy machine.
class GeneratedScenarios : public ::testing::TestWithParam<unsigned> {};

TEST_P(GeneratedScenarios, ReplayWithTheSameReplies) {
  constexpr unsigned kBatch = 25;
  const unsigned first = GetParam() * kBatch + 1;
  for (unsigned seed = first; seed < first + kBatch; ++seed) {
    const json scenario = Generator(seed).scenario();
    const std::string path = writeFile(scenario.dump());
    const json recording =
        roundTrip(path, scenario["frames"].size() + 1, "seed " + std::to_string(seed));
    EXPECT_EQ(recording.dump().find("alice"), std::string::npos) << "seed " << seed;
    if (HasFailure()) {
      ADD_FAILURE() << "seed " << seed << ": " << scenario.dump();
      return;
    }
  }
  std::printf("seeds %u to %u: recorded and replayed; none differed\n", first, first + kBatch - 1);
}

INSTANTIATE_TEST_SUITE_P(RecordEndToEnd, GeneratedScenarios, ::testing::Range(0u, 12u),
                         [](const ::testing::TestParamInfo<unsigned>& batch) {
                           return "Seeds" + std::to_string(batch.param * 25 + 1) + "To" +
                                  std::to_string(batch.param * 25 + 25);
                         });

// What a look read of the members that the replies rest on: the device ids, each process's
// reads, and each application whole.
json readOf(const json& frame) {
  json devices = json::array();
  for (const json& device : frame.value("devices", json::array())) {
    devices.push_back(device["id"]);
  }
  json processes = json::array();
  for (const json& process : frame.value("processes", json::array())) {
    processes.push_back({process["id"], process["piri"], process["piro"], process["ppid"],
                         process["pbid"], process["pdv#"]});
  }
  json applications = frame.value("applications", json::array());
  std::sort(applications.begin(), applications.end(),
            [](const json& a, const json& b) { return a["pid"] < b["pid"]; });
  return {devices, processes, applications};
}

// Two frames in a row that differ in one member only are two frames: each look reads its own
// (the device ids, a launch date, a bundle or executable path, a text of the same length, a
// number), and equal frames in a row, which are held once, keep their texts. For each member, a
// generated base frame and its variant are played A, B, B, A, A; each look's record is its
// frame's, and the recording replays with the same replies.
TEST(RecordEndToEnd, FramesThatDifferInOneMemberAreEachReadAsTheyAre) {
  std::mt19937 random(7);
  const auto number = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  using Change = void (*)(json&, int);
  const std::pair<const char*, Change> kChanges[] = {
      {"a device id", [](json& f, int k) { f["devices"][0]["id"] = 70 + k; }},
      {"a launch date", [](json& f, int k) { f["applications"][0]["launchDate"] = 1e9 + k + 0.5; }},
      {"a bundle path, same length",
       [](json& f, int k) {
         std::string path = f["applications"][0]["bundlePath"];
         path[path.size() - 5] = static_cast<char>('a' + k % 26);
         f["applications"][0]["bundlePath"] = path;
       }},
      {"an executable path, same length",
       [](json& f, int k) {
         std::string path = f["applications"][0]["executablePath"];
         path.back() = static_cast<char>('a' + k % 26);
         f["applications"][0]["executablePath"] = path;
       }},
      {"a bundle identifier, same length",
       [](json& f, int k) {
         f["applications"][0]["bundleIdentifier"] =
             std::string("com.microsoft.teams.") + static_cast<char>('a' + k % 26);
       }},
      {"a process's bundle id, same length",
       [](json& f, int k) {
         f["processes"][0]["pbid"] =
             std::string("com.microsoft.teams.") + static_cast<char>('a' + k % 26);
       }},
      {"a process's devices",
       [](json& f, int) {
         f["processes"][0]["pdv#"] = {40 + (f["processes"][0]["pdv#"][0].get<int>() - 39) % 3};
       }},
      {"a process's input flag", [](json& f, int) { f["processes"][0]["piri"] = 1 - f["processes"][0]["piri"].get<int>(); }},
      {"a process id", [](json& f, int k) { f["processes"][0]["ppid"] = 900 + k; }},
  };
  for (int round = 0; round < 4; ++round) {
    // The base: three devices, one or two meeting-app instances, a process of each.
    json base = {{"devices", {{{"id", 40}}, {{"id", 41}}, {{"id", 42}}}},
                 {"processes", json::array()},
                 {"applications", json::array()}};
    const int instances = number(1, 2);
    for (int i = 0; i < instances; ++i) {
      const std::string bundle = "/Applications/Teams " + std::to_string(number(10, 99)) + ".app";
      base["applications"].push_back(
          {{"pid", 500 + i},
           {"bundleIdentifier", std::string("com.microsoft.teams.") + static_cast<char>('m' + i)},
           {"bundlePath", bundle},
           {"executablePath", bundle + "/Contents/MacOS/Teamsx"},
           {"launchDate", 1765000000 + number(0, 9) + 0.25}});
      base["processes"].push_back({{"id", 9 + i},
                                   {"piri", number(0, 1)},
                                   {"piro", 1},
                                   {"ppid", 500 + i},
                                   {"pbid", std::string("com.microsoft.teams.") +
                                                static_cast<char>('m' + i)},
                                   {"pdv#", {40 + number(0, 2)}}});
    }
    for (const auto& [name, change] : kChanges) {
      json variant = base;
      change(variant, round + 1);
      ASSERT_NE(variant, base) << name;
      const json frames = {base, variant, variant, base, base};
      const json scenario = {{"macos", {14, 5, 0}}, {"frames", frames}};
      const std::string label = std::string(name) + ", round " + std::to_string(round);
      const json recording = roundTrip(writeFile(scenario.dump()), frames.size(), label);
      ASSERT_TRUE(recording.is_object()) << label;
      for (std::size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(readOf(recording["frames"][k]), readOf(frames[k]))
            << label << ": look " << k + 1 << " read another frame's " << name;
      }
    }
  }
}

// A member that a frame leaves out is not the previous frame's: a process without 'piri' has no
// such property, and a device without 'livn' is alive.
TEST(RecordEndToEnd, AMemberThatAFrameLeavesOutIsNotThePreviousFramesValue) {
  const ProgramRun served = run(kSim, {writeFile(R"({"macos": [14, 5, 0], "frames": [
      {"devices": [{"id": 41, "livn": 0}], "processes": [{"id": 9, "piri": 1, "piro": 0,
        "ppid": 500, "pbid": "com.microsoft.teams2", "pdv#": [41]}]},
      {"devices": [{"id": 41}], "processes": [{"id": 9, "piri": 1, "piro": 0, "ppid": 500,
        "pbid": "com.microsoft.teams2", "pdv#": [41]}]},
      {"devices": [{"id": 41}], "processes": [{"id": 9, "piro": 0, "ppid": 500,
        "pbid": "com.microsoft.teams2", "pdv#": [41]}]}]})")},
                                  requests(3));
  ASSERT_EQ(served.status, 0) << served.errors;
  std::vector<std::string> health;
  std::istringstream lines(served.out);
  for (std::string line; std::getline(lines, line);) {
    health.push_back(json::parse(line)["health"]);
  }
  // Gone, then alive by default; then 'piri' missing, which the snapshot cannot do without.
  EXPECT_EQ(health, (std::vector<std::string>{"unknown", "ok", "unknown"})) << served.out;
}

// Of the other applications a recording keeps only what makes them not the meeting app: no
// name, bundle identifier or path of theirs, and none that no look asked for.
TEST(RecordEndToEnd, ARecordingKeepsNothingOfTheOtherApplications) {
  json applications = {{{"pid", 500},
                        {"bundleIdentifier", "com.microsoft.teams2"},
                        {"bundlePath", "/Applications/Microsoft Teams.app"},
                        {"executablePath", "/Applications/Microsoft Teams.app/Contents/MacOS/MSTeams"},
                        {"launchDate", 10.5}},
                       {{"pid", 600},
                        {"bundleIdentifier", "com.apple.Safari"},
                        {"bundlePath", "/Applications/Safari.app"},
                        {"executablePath", "/Applications/Safari.app/Contents/MacOS/Safari"},
                        {"launchDate", 3.0}}};
  for (int i = 0; i < 20; ++i) {
    const std::string name = "/Applications/Secret " + std::to_string(i) + ".app";
    applications.push_back({{"pid", 700 + i},
                            {"bundleIdentifier", "org.example.secret" + std::to_string(i)},
                            {"bundlePath", name},
                            {"executablePath", name + "/Contents/MacOS/Secret"},
                            {"launchDate", 20.0 + i}});
  }
  const json scenario = {
      {"macos", {14, 5, 0}},
      {"frames",
       {{{"devices", {{{"id", 41}}}},
         {"processes",
          {{{"id", 9}, {"piri", 1}, {"piro", 1}, {"ppid", 500}, {"pbid", "com.microsoft.teams2"}, {"pdv#", {41}}},
           {{"id", 10}, {"piri", 0}, {"piro", 1}, {"ppid", 600}, {"pbid", "com.apple.Safari"}, {"pdv#", {41}}},
           {{"id", 11}, {"piri", 0}, {"piro", 1}, {"ppid", 701}, {"pbid", nullptr}, {"pdv#", {41}}}}},
         {"applications", applications}}}}};
  const json recording = roundTrip(writeFile(scenario.dump()), 2, "other applications");
  const std::string text = recording.dump();
  for (const char* word : {"Safari", "apple", "ecret", "example", "/Applications/S"}) {
    EXPECT_EQ(text.find(word), std::string::npos) << word << " in " << text;
  }
  const json& frame = recording["frames"][0];
  EXPECT_EQ(frame["processes"][1]["pbid"], "other.application");
  std::vector<int> pids;
  for (const json& application : frame["applications"]) {
    pids.push_back(application["pid"]);
    if (application["pid"] != 500) {
      EXPECT_EQ(application.size(), 2u) << application;  // its pid and "other.application"
    }
  }
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<int>{500, 600, 701}));
}

// Long texts are written a piece at a time: a meeting app's bundle identifier and paths, and a
// process's bundle id, longer than a piece, with characters of two, three and four bytes (and
// some that are written escaped) across every place a piece may end, come back as they were.
TEST(RecordEndToEnd, LongTextsComeBackWholeWhereverAPieceEnds) {
  std::mt19937 random(20261221);
  const std::vector<std::string> characters = {"a", "\xc3\xa9", "\xe2\x80\xae", "\xf0\x9f\x8e\xa7",
                                               "\x01", "\"", "\\"};
  const auto text = [&](std::size_t length) {
    std::string made;
    while (made.size() < length) {
      made += characters[random() % characters.size()];
    }
    return made;
  };
  for (int round = 0; round < 4; ++round) {
    // About a piece (64 KiB), give or take a character, and about two.
    const std::size_t around = (round % 2 + 1) * 65536 - 6 + random() % 12;
    const std::string identifier = "com.microsoft.teams2." + text(around);
    const std::string path = "/Applications/" + text(around) + ".app";
    const std::string bundle = "com.microsoft.teams2." + text(around);
    const json scenario = {
        {"macos", {14, 5, 0}},
        {"frames",
         {{{"devices", {{{"id", 41}}}},
           {"processes",
            {{{"id", 9}, {"piri", 1}, {"piro", 1}, {"ppid", 500}, {"pbid", bundle}, {"pdv#", {41}}}}},
           {"applications",
            {{{"pid", 500},
              {"bundleIdentifier", identifier},
              {"bundlePath", path},
              {"executablePath", path + "/Contents/MacOS/T"},
              {"launchDate", 10.5}}}}}}}};
    const json recording = roundTrip(writeFile(scenario.dump()), 1, "long texts");
    const json& frame = recording["frames"][0];
    EXPECT_EQ(frame["processes"][0]["pbid"], bundle);
    EXPECT_EQ(frame["applications"][0]["bundleIdentifier"], identifier);
    EXPECT_EQ(frame["applications"][0]["bundlePath"], path);
    EXPECT_EQ(frame["applications"][0]["executablePath"], path + "/Contents/MacOS/T");
  }
}

// Lists longer than a write of the recorder's (60,000 characters), of ids that fit a byte and of
// ids that do not, come back whole.
TEST(RecordEndToEnd, LongListsComeBackWhole) {
  json devices = json::array();
  std::vector<std::uint32_t> large, small;
  for (std::uint32_t i = 0; i < 20000; ++i) {
    large.push_back(100000 + i);
    small.push_back(1 + i % 200);
    devices.push_back({{"id", 100000 + i}});
  }
  for (std::uint32_t id = 1; id <= 200; ++id) {
    devices.push_back({{"id", id}});
  }
  const json scenario = {
      {"macos", {14, 5, 0}},
      {"frames",
       {{{"devices", devices},
         {"processes",
          {{{"id", 9}, {"piri", 1}, {"piro", 1}, {"ppid", 500},
            {"pbid", "com.microsoft.teams2"}, {"pdv#", large}},
           {{"id", 10}, {"piri", 1}, {"piro", 1}, {"ppid", 500},
            {"pbid", "com.microsoft.teams2"}, {"pdv#", small}}}},
         {"applications", {{{"pid", 500}, {"bundleIdentifier", "com.microsoft.teams2"}}}}}}}};
  const json recording = roundTrip(writeFile(scenario.dump()), 1, "long lists");
  const json& frame = recording["frames"][0];
  ASSERT_EQ(frame["processes"].size(), 2u);
  EXPECT_EQ(frame["processes"][0]["pdv#"], json(large));
  EXPECT_EQ(frame["processes"][1]["pdv#"], json(small));
  EXPECT_EQ(frame["devices"].size(), devices.size());
}

// A recording of more frames than one copy of the kept frames holds (64 KiB) is read back whole,
// and the listeners that fail from the start are written as failing from the start, not after a
// restart.
TEST(RecordEndToEnd, ARecordingOfManyFramesAndFailingListenersReplaysWhole) {
  const std::string scenario = writeFile(R"({"macos": [14, 5, 0], "failingListeners": ["dOut"],
      "frames": [{"devices": [{"id": 41}, {"id": 42}], "processes": [{"id": 9, "piri": 1,
      "piro": 1, "ppid": 5100, "pbid": "com.microsoft.teams2", "pdv#": [41, 42]}],
      "applications": [{"pid": 5100, "bundleIdentifier": "com.microsoft.teams2",
      "bundlePath": "/Applications/Microsoft Teams.app", "launchDate": 1.5}]}]})");
  const json recording = roundTrip(scenario, 700, "many frames");
  ASSERT_EQ(recording["frames"].size(), 700u);
  EXPECT_GT(recording.dump().size(), 64u * 1024);
  EXPECT_EQ(recording["failingListeners"], json{"dOut"});
  EXPECT_FALSE(recording.contains("failingAfterRestart")) << recording["failingAfterRestart"];
}

// A meeting-app instance whose bundle path is as wide as a folder of applications makes every
// application in that folder lie inside it, as the replies take it: each is still written by no
// name, identifier or path of its own, only as lying there, and the recording replays the same.
TEST(RecordEndToEnd, NoApplicationInsideAWideBundlePathIsKept) {
  for (const char* wide : {"/Applications", "", "/Users/alice"}) {
    const json scenario = {
        {"macos", {14, 5, 0}},
        {"frames",
         {{{"devices", {{{"id", 41}}}},
           {"processes",
            {{{"id", 9}, {"piri", 0}, {"piro", 1}, {"ppid", 200}, {"pbid", "com.spotify.client"}, {"pdv#", {41}}},
             {{"id", 10}, {"piri", 1}, {"piro", 0}, {"ppid", 300}, {"pbid", nullptr}, {"pdv#", {41}}}}},
           {"applications",
            {{{"pid", 100}, {"bundleIdentifier", "com.microsoft.teams2"}, {"bundlePath", wide},
              {"executablePath", "/Applications/Microsoft Teams.app/Contents/MacOS/MSTeams"},
              {"launchDate", 1.5}},
             {{"pid", 200}, {"bundleIdentifier", "com.spotify.client"},
              {"bundlePath", "/Applications/Spotify.app"},
              {"executablePath", "/Applications/Spotify.app/Contents/MacOS/Spotify"},
              {"launchDate", 2.5}},
             {{"pid", 300}, {"bundleIdentifier", "com.secret.DiaryApp"},
              {"bundlePath", "/Users/alice/Applications/Diary.app"},
              {"executablePath", "/Users/alice/Applications/Diary.app/Contents/MacOS/Diary"},
              {"launchDate", 3.5}}}}}}}};
    const json recording = roundTrip(writeFile(scenario.dump()), 1, "a wide bundle path");
    const std::string text = recording.dump();
    for (const char* word : {"potify", "ecret", "iary", "alice"}) {
      EXPECT_EQ(text.find(word), std::string::npos) << wide << ": " << word << " in " << text;
    }
  }
}

// A process whose own bundle id is the meeting app's, under an application that is not: with no
// meeting-app instance running, its identity rests on that application's launch date, which the
// recording keeps (and nothing else of it), so that the replay gives the same processEpoch.
TEST(RecordEndToEnd, TheApplicationOfAMeetingAppProcessKeepsItsLaunchDateAlone) {
  const json recording = roundTrip(writeFile(R"({"macos": [14, 5, 0], "frames": [{
      "devices": [{"id": 41}],
      "processes": [{"id": 9, "piri": 1, "piro": 0, "ppid": 700, "pbid": "com.microsoft.teams2",
                     "pdv#": [41]}],
      "applications": [{"pid": 700, "bundleIdentifier": "com.example.wrapper",
                        "bundlePath": "/Applications/Wrapper.app",
                        "executablePath": "/Applications/Wrapper.app/Contents/MacOS/W",
                        "launchDate": 42.5}]}]})"),
                                   1, "a meeting-app process under another application");
  const json& application = recording["frames"][0]["applications"][0];
  EXPECT_EQ(application, (json{{"pid", 700}, {"bundleIdentifier", "other.application"},
                               {"launchDate", 42.5}}));
  EXPECT_NE(recording["frames"][0]["reply"]["processEpoch"], "");
}

// A user's name is in no recording, and paths keep what the replies rest on: the helper's
// executable still lies inside the meeting-app bundle.
TEST(RecordEndToEnd, ARecordingKeepsNoHomeFolderAndReplaysTheSame) {
  const std::string path = writeFile(R"({"macos": [14, 5, 0], "frames": [{
      "devices": [{"id": 41}],
      "processes": [{"id": 7, "piri": 1, "piro": 0, "ppid": 900, "pbid": null, "pdv#": [41]}],
      "applications": [
        {"pid": 800, "bundleIdentifier": "com.microsoft.teams",
         "bundlePath": "/Users/alice/Applications/T.app",
         "executablePath": "/Users/alice/Applications/T.app/Contents/MacOS/T", "launchDate": 3.25},
        {"pid": 900, "executablePath": "/Users/alice/Applications/T.app/Contents/Helpers/H",
         "launchDate": 4.5},
        {"pid": 950, "bundleIdentifier": "org.example.secret",
         "executablePath": "/Users/alice/secret/X"}]}]})");
  const json recording = roundTrip(path, 1, "home folders");
  const std::string text = recording.dump();
  EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("/Users/user/Applications/T.app/other.application"), std::string::npos);
  EXPECT_EQ(recording["frames"][0]["reply"]["input"], "active");
}

// Every spelling of a home folder loses its name, and nothing else does.
TEST(RecordEndToEnd, EverySpellingOfAHomeFolderLosesItsName) {
  const std::pair<std::string, std::string> kPaths[] = {
      {"/Users/alice/Applications/T.app", "/Users/user/Applications/T.app"},
      {"/Users/alice", "/Users/user"},
      {"/Users/alice/", "/Users/user/"},
      {"/users/alice/T.app", "/users/user/T.app"},
      {"/USERS/alice", "/USERS/user"},
      {"//Users//alice/T.app", "/Users/user/T.app"},
      {"/./Users/./alice/T.app", "/Users/user/T.app"},
      {"/Users/../Users/alice/T.app", "/Users/user/T.app"},
      {"/Applications/../Users/alice", "/Users/user"},
      {"/Network/Users/alice/T.app", "/Network/Users/user/T.app"},
      {"/network/users/alice", "/network/users/user"},
      {"/System/Volumes/Data/Users/alice/T.app", "/System/Volumes/Data/Users/user/T.app"},
      {"/system/volumes/data/users/alice", "/system/volumes/data/users/user"},
      {"/Volumes/Backup/Users/alice/T.app", "/Volumes/Backup/Users/user/T.app"},
      {"/System/Volumes/Data/Volumes/Backup/Users/alice/T.app",
       "/System/Volumes/Data/Volumes/Backup/Users/user/T.app"},
      {"/Volumes/Users/alice/T.app", "/Volumes/Users/user/T.app"},
      {"/volumes/users/alice", "/volumes/users/user"},
      {"/Network/Servers/home.example.com/Users/alice/T.app",
       "/Network/Servers/home.example.com/Users/user/T.app"},
      {"/System/Volumes/Data/Network/Servers/s/Users/alice",
       "/System/Volumes/Data/Network/Servers/s/Users/user"},
      {"/home/alice/T.app", "/home/user/T.app"},
      {"/System/Volumes/Data/home/alice", "/System/Volumes/Data/home/user"},
      {"/Network/Servers/home.example.com/Applications/T.app",
       "/Network/Servers/home.example.com/Applications/T.app"},
      {"/Network/Servers/Users", "/Network/Servers/Users"},
      {"/Volumes/Backup/Applications/T.app", "/Volumes/Backup/Applications/T.app"},
      {"/System/Volumes/Data/Applications/T.app", "/System/Volumes/Data/Applications/T.app"},
      {"/System/Users/alice", "/System/Users/alice"},
      {"/Users", "/Users"},
      {"/Users/", "/Users/"},
      {"/Applications/Users/alice/T.app", "/Applications/Users/alice/T.app"},
      {"/Applications/Microsoft Teams.app", "/Applications/Microsoft Teams.app"},
      {"Users/alice", "Users/alice"},
      {"", ""},
  };
  std::string applications;
  for (std::size_t i = 0; i < std::size(kPaths); ++i) {
    applications += (i > 0 ? "," : "") + json({{"pid", 800 + i},
                                               {"bundleIdentifier", "com.microsoft.teams"},
                                               {"bundlePath", kPaths[i].first},
                                               {"launchDate", 3.25}})
                                             .dump();
  }
  const json recording = roundTrip(
      writeFile(R"({"macos": [14, 5, 0], "frames": [{"devices": [{"id": 41}], "applications": [)" +
                applications + "]}]}"),
      1, "spellings");
  for (std::size_t i = 0; i < std::size(kPaths); ++i) {
    EXPECT_EQ(recording["frames"][0]["applications"][i]["bundlePath"], kPaths[i].second)
        << kPaths[i].first;
  }
}

// The home folders this system names for the user (HOME, and the user's record) lose their
// last part too, wherever they lie, behind the data volume's firmlink as well.
TEST(RecordEndToEnd, TheUsersOwnHomeFoldersLoseTheirNames) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"/srv/people/alice/T.app", "/srv/people/user/T.app"},
      {"/SRV/people/alice", "/SRV/people/user"},
      {"/System/Volumes/Data/srv/people/alice/T.app", "/System/Volumes/Data/srv/people/user/T.app"},
      {"/srv/people/alicex/T.app", "/srv/people/alicex/T.app"},
      {"/srv/people", "/srv/people"},
  };
  // The user's record names a home of its own, which HOME does not override.
  if (const passwd* entry = getpwuid(getuid());
      entry != nullptr && entry->pw_dir != nullptr) {
    const std::string home = entry->pw_dir;
    const std::size_t last = home.find_last_of('/');
    if (home.starts_with('/') && last != std::string::npos && last + 1 < home.size() &&
        home.find("/Users/") == std::string::npos && !home.starts_with("/home/")) {
      cases.emplace_back(home + "/T.app", home.substr(0, last + 1) + "user/T.app");
    }
  }
  std::string applications;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    applications += (i > 0 ? "," : "") + json({{"pid", 800 + i},
                                               {"bundleIdentifier", "com.microsoft.teams"},
                                               {"bundlePath", cases[i].first},
                                               {"launchDate", 3.25}})
                                             .dump();
  }
  const std::string scenario =
      writeFile(R"({"macos": [14, 5, 0], "frames": [{"devices": [{"id": 41}], "applications": [)" +
                applications + "]}]}");
  const ProgramRun recorded =
      run("/usr/bin/env", {"HOME=/srv/people/alice", kProbe, "--record", scenario});
  ASSERT_EQ(recorded.status, 0) << recorded.errors;
  const json recording = json::parse(recorded.out);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(recording["frames"][0]["applications"][i]["bundlePath"], cases[i].second)
        << cases[i].first;
  }
}

TEST(RecordEndToEnd, VerifyNamesTheFirstReplyThatDiffers) {
  const ProgramRun recorded = run(kProbe, {"--record", "--frames", "3", kExamples + "/call.json"});
  ASSERT_EQ(recorded.status, 0);
  json recording = json::parse(recorded.out);
  recording["frames"][1]["reply"]["input"] = "inactive";
  recording["frames"][2]["reply"]["health"] = "unknown";
  const std::string altered = writeFile(recording.dump());
  const ProgramRun verified = run(kSim, {"--verify", altered});
  EXPECT_EQ(verified.status, 1);
  EXPECT_EQ(verified.out, "");
  EXPECT_EQ(verified.errors, "quorelwatch-sim: " + altered +
                                 ": frames[1].reply.input: recorded \"inactive\", replayed "
                                 "\"active\"\n");
  // A file that is no recording: its usual one line, status 2.
  const ProgramRun bad = run(kSim, {"--verify", writeFile(R"({"frames": []})")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.errors.find('\n'), bad.errors.size() - 1) << bad.errors;
  const ProgramRun extra = run(kSim, {"--verify", altered, "more"});
  EXPECT_EQ(extra.status, 2);
  // Nothing to verify is no success: a plain scenario, or a recording without its replies.
  recording = json::parse(recorded.out);
  for (json& frame : recording["frames"]) {
    frame.erase("reply");
  }
  for (const std::string& file : {kExamples + "/call.json", writeFile(recording.dump())}) {
    const ProgramRun none = run(kSim, {"--verify", file});
    EXPECT_EQ(none.status, 2) << file;
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.errors, "quorelwatch-sim: " + file +
                               ": holds no recorded reply to verify (quorelwatch-probe --record "
                               "writes one with each frame)\n");
  }
}

// Object 1 is the system object, whose lists the snapshot reads: a process object of that id
// keeps only its own properties.
TEST(RecordEndToEnd, AProcessObjectWithTheSystemObjectsIdKeepsOnlyItsOwn) {
  const json recording = roundTrip(writeFile(R"({"macos": [14, 5, 0], "frames": [{
      "devices": [{"id": 1}, {"id": 41}],
      "processes": [{"id": 1, "piri": 1, "piro": 1, "ppid": 500, "pbid": "com.microsoft.teams2",
                     "pdv#": [41]}]}]})"),
                                   2, "object 1");
  EXPECT_EQ(recording["frames"][0]["processes"][0].size(), 8u)
      << recording["frames"][0]["processes"][0].dump();
}

// A text kept short (a recorded reply's, a member name in a message) ends at a character: no
// program aborts on a character cut in two, and none shows a byte that is not UTF-8.
// One test a character, which CTest runs side by side.
class CutText : public ::testing::TestWithParam<const char*> {};

TEST_P(CutText, EndsAtACharacterAndNothingAborts) {
  {
    for (std::size_t letters = 196; letters <= 200; ++letters) {
      const char* character = GetParam();
      const std::string text = std::string(letters, 'a') + character;
      const std::string reply = writeFile(R"({"macos": [14, 5, 0], "frames": [{"reply": {"health": ")" +
                                          text + R"("}}]})");
      const std::string name = writeFile(R"({"macos": [14, 5, 0], "frames": [{")" +
                                         std::string(letters + 55, 'k') + character + R"(": 1}]})");
      const struct {
        std::string program;
        std::vector<std::string> arguments;
        int status;
      } kRuns[] = {
          {kSim, {reply}, 0},
          {kSim, {"--verify", reply}, 1},
          {kProbe, {reply}, 0},
          {kProbe, {"--json", reply}, 0},
          {kProbe, {"--record", reply}, 0},
          {kSim, {name}, 2},
          {kSim, {"--verify", name}, 2},
          {kProbe, {"--json", name}, 2},
      };
      for (const auto& [program, arguments, status] : kRuns) {
        const ProgramRun ran = run(program, arguments, "1\n");
        const std::string where = program + " " + arguments.back() + ": " + text;
        EXPECT_EQ(ran.status, status) << where << ": " << ran.errors;
        if (status != 0) {
          EXPECT_EQ(ran.errors.find('\n'), ran.errors.size() - 1) << where << ": " << ran.errors;
          EXPECT_EQ(ran.errors.find("\\x"), std::string::npos) << where << ": " << ran.errors;
        }
      }
    }
  }
}

std::string cutTextName(const ::testing::TestParamInfo<const char*>& info) {
  static const char* const kNames[] = {"EscapedInTwoBytes", "EscapedInThreeBytes",
                                       "EscapedSurrogatePair", "RawInThreeBytes",
                                       "RawInFourBytes"};
  return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(RecordEndToEnd, CutText,
                         ::testing::Values("\\u00e9", "\\u20ac", "\\ud83d\\ude00", "\u20ac",
                                           "\U0001F600"),
                         cutTextName);

// A recording longer than a scenario may be is verified as it is read, a frame at a time; a
// frame still holds at most 64 MiB, and the members that set up the replay come first. Three
// tests, each with a file of some 80 to 120 MiB, so that each fits its limit under a sanitizer.
class LongRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    const ProgramRun recorded = run(kProbe, {"--record", "--frames", "3", kExamples + "/call.json"});
    ASSERT_EQ(recorded.status, 0) << recorded.errors;
    text_ = recorded.out;
    ASSERT_EQ(text_.find("\"macos\""), 3u) << "the root members first:\n" << text_.substr(0, 40);
    first_ = text_.find("\n  {");
    second_ = text_.find(",\n  {", first_);
    ASSERT_NE(second_, std::string::npos);
  }
  // The recording with `before` ahead of its first frame and `gap` after it.
  std::string spliced(const std::string& before, const std::string& gap) const {
    return text_.substr(0, first_) + before + text_.substr(first_, second_ + 1 - first_) + gap +
           text_.substr(second_ + 1);
  }
  // Within a frame's bound, twice over a scenario's.
  const std::string blanks_ = std::string(40u << 20, ' ');
  std::string text_;
  std::size_t first_ = 0;
  std::size_t second_ = 0;
};

TEST_F(LongRecording, IsVerifiedThoughItIsLongerThanAScenarioMayBe) {
  const std::string longer = writeFile(spliced(blanks_, blanks_));
  const ProgramRun verified = run(kSim, {"--verify", longer});
  EXPECT_EQ(verified.errors, "");
  EXPECT_EQ(verified.out, "verified 3 replies\n");
  EXPECT_EQ(verified.status, 0);
  EXPECT_EQ(run(kSim, {longer}, "1\n").errors,
            "quorelwatch-sim: " + longer + ": larger than the 64 MiB a scenario may hold\n");
  ::unlink(longer.c_str());
}

// One frame over the bound: refused at it.
TEST_F(LongRecording, WithAFrameOverTheBoundIsRefusedAtIt) {
  const std::string large = writeFile(spliced(blanks_, blanks_ + blanks_));
  const ProgramRun refused = run(kSim, {"--verify", large});
  EXPECT_EQ(refused.errors, "quorelwatch-sim: " + large +
                                ": frames[1]: larger than the 64 MiB a frame may hold\n");
  EXPECT_EQ(refused.status, 2);
  ::unlink(large.c_str());
}

// What sets up the replay, after the frames: refused, in one line.
TEST_F(LongRecording, WithItsSetUpAfterTheFramesIsRefusedInOneLine) {
  json document = json::parse(text_);
  document["failingListeners"] = {"dev#"};
  std::string late = document.dump();  // members in name order: "frames" before "macos"
  late.insert(late.size() - 1, std::string(blanks_.size() * 2, ' '));
  const std::string after = writeFile(late);
  const ProgramRun misplaced = run(kSim, {"--verify", after});
  EXPECT_EQ(misplaced.errors,
            "quorelwatch-sim: " + after +
                ": scenario: missing member \"macos\" before \"frames\", where a recording that "
                "is verified gives it\n");
  EXPECT_EQ(misplaced.status, 2);
  ::unlink(after.c_str());
}

// Recordings damaged at random (cut, a byte changed, a byte put in, a reply's value changed):
// --verify says "verified", names the first difference (status 1), or refuses (status 2), each
// in one line, and never ends by a signal. In batches of 60 that CTest runs side by side.
class DamagedRecordings : public ::testing::TestWithParam<unsigned> {};

TEST_P(DamagedRecordings, AreVerifiedOrRefusedInOneLine) {
  const std::string recorded = run(kProbe, {"--record", "--frames", "4", kExamples + "/call.json"}).out;
  ASSERT_FALSE(recorded.empty());
  std::mt19937 random(GetParam() + 7);
  const auto any = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  for (int round = 0; round < 60; ++round) {
    std::string text = recorded;
    switch (any(4)) {
      case 0:
        text.resize(any(text.size()));
        break;
      case 1:
        text[any(text.size())] = static_cast<char>(random());
        break;
      case 2: {
        const std::string_view kBytes = "{}[],:\"\\0-e. \x80\xff";
        text.insert(any(text.size()), 1, kBytes[any(kBytes.size())]);
        break;
      }
      default: {
        const std::size_t at = text.find("\"health\": \"", any(text.size()));
        if (at != std::string::npos) {
          text.replace(at + 11, 2, any(2) == 0 ? "un" : "xx");
        }
      }
    }
    const std::string path = writeFile(text);
    testing::ChildProcess sim(kSim, {"--verify", path});
    sim.closeInput();
    const std::string out = sim.readRest();
    const std::string errors = sim.readAllErrors();
    const int status = sim.wait();
    const std::string where = "round " + std::to_string(round) + ": " + errors;
    EXPECT_EQ(sim.terminatingSignal(), 0) << where;
    if (status == 0) {
      EXPECT_EQ(out.rfind("verified ", 0), 0u) << where;
      EXPECT_EQ(errors, "") << where;
    } else {
      EXPECT_TRUE(status == 1 || status == 2) << where << " status " << status;
      EXPECT_EQ(out, "") << where;
      EXPECT_EQ(errors.rfind("quorelwatch-sim: " + path + ": ", 0), 0u) << where;
      EXPECT_EQ(errors.find('\n'), errors.size() - 1) << where;
      if (status == 1) {
        EXPECT_NE(errors.find(": frames["), std::string::npos) << where;
      }
    }
    ::unlink(path.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(RecordEndToEnd, DamagedRecordings, ::testing::Range(0u, 3u));

// 'pdv#' of the input and the output scope, which the tool does not read, shown beside the
// global list and kept by a recording.
TEST(RecordEndToEnd, TheProbeShowsAndKeepsTheThreeDeviceListsOfAProcess) {
  const std::string path = writeFile(R"({"macos": [14, 5, 0], "frames": [{
      "devices": [{"id": 41}, {"id": 42}],
      "processes": [{"id": 7, "piri": 1, "piro": 1, "ppid": 5, "pbid": "com.microsoft.teams2",
                     "pdv#": [42], "pdv#input": [41], "pdv#output": [42]}]}]})");
  const ProgramRun table = run(kProbe, {path});
  EXPECT_NE(table.out.find("devices 42 (input scope 41, output scope 42)"), std::string::npos)
      << table.out;
  const json look = json::parse(run(kProbe, {"--json", path}).out);
  EXPECT_EQ(look["processes"][0]["pdv#"]["value"], json({42}));
  EXPECT_EQ(look["processes"][0]["pdv#input"]["value"], json({41}));
  EXPECT_EQ(look["processes"][0]["pdv#output"]["value"], json({42}));
  const json recording = roundTrip(path, 2, "scopes");
  const json& process = recording["frames"][0]["processes"][0];
  EXPECT_EQ(process["pdv#"], json({42}));
  EXPECT_EQ(process["pdv#input"], json({41}));
  EXPECT_EQ(process["pdv#output"], json({42}));
}

// Without a scenario it records this system: off macOS, every look "unsupported".
TEST(RecordEndToEnd, WithoutAScenarioItRecordsThisSystem) {
#ifdef __APPLE__
  GTEST_SKIP() << "on macOS it records the live audio system, which the macOS CI job verifies";
#endif
  const ProgramRun recorded = run(kProbe, {"--record", "--frames", "2", "--interval", "0"});
  ASSERT_EQ(recorded.status, 0) << recorded.errors;
  const json recording = json::parse(recorded.out);
  EXPECT_EQ(recording["macos"], nullptr);
  EXPECT_EQ(recording["frames"][1]["reply"]["health"], "unsupported");
  EXPECT_EQ(run(kSim, {"--verify", writeFile(recorded.out)}).out, "verified 2 replies\n");
}

}  // namespace
}  // namespace quorelwatch
