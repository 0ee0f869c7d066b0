// Runs the built probe over scenarios, through pipes, and holds its verdicts to the tool's own.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quorelwatch {
namespace {

using nlohmann::json;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::testFolder;

// Writes scenarios as JSON text to files, runs the built programs on them as child processes, and
// compares exit status, standard output and standard error. The probe is read in two forms, a
// table for people, matched by lines or fragments, and the --json document, which is parsed. The
// verdict cases also give the same file to the simulator with request 1, and the reply line in the
// probe's document must equal its answer. In the cases here a look ends with status 0, a refused
// argument or scenario with 2 and one line of error, and output that cannot be written with 1.
const std::string kProbe = QUORELWATCH_PROBE;
const std::string kSim = QUORELWATCH_SIM;
const std::string kExamples = std::string(QUORELWATCH_SOURCE_DIR) + "/examples";

using testing::ProgramRun;

// The input may be left out for the probe, which takes its scenario from a file; the simulator and
// the tool are handed request lines such as "1\n".
ProgramRun run(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& input = "") {
  return testing::runProgram(program, arguments, input);
}

// Returns the path, which the callers need twice: as the argument, and to foretell messages that
// quote it.
std::string writeScenario(const std::string& text) {
  return testing::writeTemporaryFile("probe", text);
}

// Devices 41 and 42; the classic edition running from /T.app; one audio process, object 9.
std::string scenarioWith(const std::string& process, const std::string& extraApps = "") {
  // The process text may hold several objects separated by commas. The extra applications follow
  // the entry of pid 300 in the same array, so that text has to begin with a comma.
  return R"({"macos": [14, 2, 0], "frames": [{"devices": [{"id": 41}, {"id": 42}],
      "applications": [{"pid": 300, "bundleIdentifier": "com.microsoft.teams",
                        "bundlePath": "/T.app", "executablePath": "/T.app/Contents/MacOS/T",
                        "launchDate": 5.5})" +
         extraApps + R"(], "processes": [)" + process + "]}]}";
}

// A scenario's texts in raw UTF-8 and in \u escapes, at each boundary of each sequence length:
// what is well-formed reads as the character it names (the probe shows the text it read); what is
// not is refused as "not JSON" at the first byte that breaks it.
TEST(ProbeEndToEnd, ReadsEachUtf8AndEscapedCharacterAndRefusesWhatIsNotUtf8AtItsByte) {
  // An empty text to read marks a refusal, so an accepted row needs a text that is not empty. The
  // offset counts from the start of the written piece, and the loop adds the length of what
  // precedes it in the file.
  struct Text {
    std::string written;  // between the quotes, after "com.microsoft.teams."
    std::string read;     // the text read, or empty where it is refused
    std::size_t bad = 0;  // where it is refused: the offset of the breaking byte in `written`
  };
  const Text kTexts[] = {
      {"T\xc3\xa9" "ams", "T\xc3\xa9" "ams"},          // "Microsoft Téams"
      {"\xc2\x80", "\xc2\x80"},                           // U+0080, the first of two bytes
      {"\xdf\xbf", "\xdf\xbf"},                           // U+07FF, the last of two bytes
      {"\xc1\xbf", "", 0},                                  // U+007F overlong in two bytes
      {"\xe0\xa0\x80", "\xe0\xa0\x80"},                  // U+0800, the first of three
      {"\xe0\x9f\xbf", "", 1},                             // U+07FF overlong in three
      {"\xe1\x80\x80\xec\xbf\xbf", "\xe1\x80\x80\xec\xbf\xbf"},  // U+1000, U+CFFF
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},                  // U+D7FF, before the surrogates
      {"\xed\xa0\x80", "", 1},                             // U+D800, a surrogate
      {"\xee\x80\x80\xef\xbf\xbf", "\xee\x80\x80\xef\xbf\xbf"},  // U+E000, U+FFFF
      {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},        // U+10000, the first of four
      {"\xf0\x8f\xbf\xbf", "", 1},                        // U+FFFF overlong in four
      {"\xf1\x80\x80\x80\xf3\xbf\xbf\xbf", "\xf1\x80\x80\x80\xf3\xbf\xbf\xbf"},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},        // U+10FFFF, the last character
      {"\xf4\x90\x80\x80", "", 1},                        // past U+10FFFF
      {"\xf5\x80\x80\x80", "", 0},                        // no lead byte at all
      {"a\x80", "", 1},                                      // a continuation byte alone
      {"\xe2\x80", "", 2},                                  // cut short by the closing quote
      {"\xc3\xa9\xc3", "", 3},
      {"\\u00e9", "\xc3\xa9"},
      {"\\u0080\\u07FF", "\xc2\x80\xdf\xbf"},
      {"\\u0800\\uffff", "\xe0\xa0\x80\xef\xbf\xbf"},
      {"\\ud800\\udc00", "\xf0\x90\x80\x80"},          // a surrogate pair: U+10000
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"\\uDBFF\\uDFFF", "\xf4\x8f\xbf\xbf"},          // U+10FFFF
      {"\\udc00", "", 6},                                   // a low surrogate alone
      {"\\ud800x", "", 6},                                  // a high one alone
      {"\\ud800\\u0041", "", 12},                         // a high one, then no low one
  };
  for (const Text& text : kTexts) {
    // Ends inside the open string of "pbid", so the written bytes land between its quotes and the
    // size of this text is the offset of their first byte in the file.
    const std::string head =
        R"({"macos": [14, 2, 0], "frames": [{"devices": [{"id": 41}], "processes": [{"id": 9, "piri": 1, "piro": 0, "ppid": 300, "pdv#": [41], "pbid": "com.microsoft.teams.)";
    const std::string path = writeScenario(head + text.written + "\"}]}]}");
    const ProgramRun probe = run(kProbe, {"--json", path});
    std::string shown;  // the bytes written, for the message
    // Unsigned, so that a byte from 0x80 up is not negative: 0xe9 gives the digits at 14 and 9 and
    // is shown as \xe9, while printable ASCII is shown as itself.
    for (const unsigned char c : text.written) {
      static const char kHex[] = "0123456789abcdef";
      shown += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c))
                                     : std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    }
    if (text.read.empty()) {
      EXPECT_EQ(probe.status, 2) << shown;
      // rfind with position 0 can match at the start alone, so this reads as "begins with"; the
      // tests below use it in the same way. The parser's own words after the offset are left open.
      EXPECT_EQ(probe.errors.rfind("quorelwatch-probe: " + path + ": not JSON at byte " +
                                       std::to_string(head.size() + text.bad) + ": ",
                                   0),
                0u)
          << shown << ": " << probe.errors;
      // A refused scenario gives no document to parse.
      continue;
    }
    ASSERT_EQ(probe.status, 0) << shown << ": " << probe.errors;
    const nlohmann::json look = nlohmann::json::parse(probe.out);
    // Parsing undoes the escapes in the document, so this compares characters, however the probe
    // chose to write them.
    EXPECT_EQ(look["processes"][0]["pbid"]["value"], "com.microsoft.teams." + text.read) << shown;
    // The odd characters after "com.microsoft.teams." do not keep the bundle id from counting as
    // the meeting app's.
    EXPECT_EQ(look["processes"][0]["verdict"]["kind"], "meeting app") << shown;
  }
}

// Numbers as JSON writes them where a member takes them: a launch date with an exponent, large
// or small, and object id 0 for a device and a process.
// The --json document is written a part at a time: a text longer than a part, of characters of
// every length and of characters that are escaped, comes out whole, each character once.
TEST(ProbeEndToEnd, TheJsonDocumentHoldsALongTextWholeAcrossItsParts) {
  std::string text;
  // Each round adds 14 bytes, in characters of one, two, three and four bytes, so the text is
  // 1,400,000 bytes long.
  for (int i = 0; i < 100000; ++i) {
    text += "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\xe2\x80\xae";  // a é € 😀 DEL RLO
  }
  const std::string path = writeScenario(
      R"({"macos": [14, 5, 0], "frames": [{"devices": [{"id": 41}], "processes": [{"id": 9, "piri": 1, "piro": 0, "ppid": 300, "pdv#": [41], "pbid": ")" +
      text + "\"}]}]}");
  const ProgramRun probe = run(kProbe, {"--json", path});
  ASSERT_EQ(probe.status, 0) << probe.errors;
  EXPECT_EQ(probe.out.find('\x7f'), std::string::npos) << "DEL is escaped";
  EXPECT_EQ(probe.out.find("\xe2\x80\xae"), std::string::npos) << "so is U+202E, every one";
  const json look = json::parse(probe.out);
  // The two checks above show that the raw characters are gone; this one shows that their escapes
  // decode to the same text. A character lost, doubled or torn between two parts would make the
  // texts differ.
  EXPECT_EQ(look["processes"][0]["pbid"]["value"], text);
}

TEST(ProbeEndToEnd, TakesEveryJsonSpellingOfANumberAndObjectIdZero) {
  // Object 0 is both the device and the process, and the process lists device 0 as its own, so an
  // id of 0 has to count as an id and not as none.
  const std::string path = writeScenario(R"({"macos": [14, 5, 0], "frames": [{
      "devices": [{"id": 0}],
      "processes": [{"id": 0, "piri": 1, "piro": 0, "ppid": 1, "pbid": "com.microsoft.teams",
                     "pdv#": [0]}],
      "applications": [{"pid": 1, "bundleIdentifier": "com.microsoft.teams", "launchDate": 1.7e9},
                       {"pid": 2, "bundleIdentifier": "com.microsoft.teams2", "launchDate": 5e-3}]}]})");
  const ProgramRun probe = run(kProbe, {"--json", path});
  ASSERT_EQ(probe.status, 0) << probe.errors;
  const nlohmann::json look = nlohmann::json::parse(probe.out);
  // An identity is the pid, a colon and the launch date in plain decimals: 1.7e9 becomes
  // 1700000000.0, with one decimal kept, and 5e-3 becomes 0.005.
  EXPECT_EQ(look["identities"], (nlohmann::json{"1:1700000000.0", "2:0.005"}));
  EXPECT_EQ(look["processes"][0]["id"], 0);
  EXPECT_EQ(look["devices"][0]["id"], 0);
  // The reply is held in the document as a string, the line itself, so it needs a second parse to
  // reach its members.
  EXPECT_EQ(nlohmann::json::parse(look["reply"].get<std::string>())["input"], "active");
}

// The probe's explanations say what happened, no more: a failed running-applications service is
// not "none running", a failing status that is no four characters has no code, DEL is escaped,
// and nothing is counted as not shown unless something was cut.
TEST(ProbeEndToEnd, ItsExplanationsSayWhatHappenedAndNoMore) {
  // Runs both forms over one file and returns the table first and the document second, in the
  // order the bindings below unpack them.
  const auto look = [](const std::string& scenario) {
    const std::string path = writeScenario(scenario);
    return std::make_pair(run(kProbe, {path}), run(kProbe, {"--json", path}));
  };
  // Left open inside the frame object, so that each block can add a member of its own before
  // closing it.
  const std::string kStopped =
      R"({"macos": [14, 5, 0], "frames": [{"devices": [{"id": 41}], "failingSystemReads": ["prs#"])";
  {
    const auto [table, document] = look(kStopped + R"(, "failingWorkspace": "calls"}]})");
    EXPECT_NE(table.out.find("\nMeeting-app instances: the running-applications service failed\n"),
              std::string::npos)
        << table.out;
    // The default covers a missing member, so this asks for one that is present and true.
    EXPECT_EQ(nlohmann::json::parse(document.out).value("meetingAppsFailed", false), true);
  }
  {
    const auto [table, document] = look(kStopped + "}]}");
    EXPECT_NE(table.out.find("\nMeeting-app instances: none running\n"), std::string::npos)
        << table.out;
    // On success the member is left out, not written as false.
    EXPECT_FALSE(nlohmann::json::parse(document.out).contains("meetingAppsFailed"));
  }
  {
    // The second status is 0x6e6f7065, whose four bytes are the letters n, o, p and e, so it is
    // shown with a code. The bytes of -50 are not four printable characters, so it stays a number.
    const auto [table, document] = look(R"({"macos": [14, 5, 0], "frames": [{"devices": [{"id": 41}],
        "processes": [{"id": 9, "piri": {"fault": "failing", "status": -50},
                       "piro": {"fault": "failing", "status": 1852797029}, "ppid": 300,
                       "pbid": "a\u007fb", "pdv#": [41]}]}]})");
    ASSERT_EQ(document.status, 0) << document.errors;
    const nlohmann::json process = nlohmann::json::parse(document.out)["processes"][0];
    EXPECT_EQ(process["piri"], (nlohmann::json{{"fault", "failing status"}, {"status", -50}}));
    EXPECT_EQ(process["piro"],
              (nlohmann::json{{"fault", "failing status"}, {"status", 1852797029}, {"code", "nope"}}));
    // The literal is split because b is a hex digit and would otherwise be taken into the escape.
    EXPECT_EQ(process["pbid"]["value"], "a\x7f" "b");
    for (const std::string* out : {&table.out, &document.out}) {
      EXPECT_EQ(out->find('\x7f'), std::string::npos) << *out;
      EXPECT_NE(out->find("a\\u007fb"), std::string::npos) << *out;
    }
    EXPECT_NE(table.out.find("input (failing status -50)"), std::string::npos) << table.out;
  }
  {
    const auto [table, document] = look(scenarioWith(
        R"({"id": 9, "piri": 1, "piro": 0, "ppid": 300, "pbid": "com.microsoft.teams", "pdv#": [41]})"));
    EXPECT_EQ(table.out.find("not shown"), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find(" more"), std::string::npos) << table.out;
    // With nothing cut, the counts are absent, not zero.
    const nlohmann::json shown = nlohmann::json::parse(document.out);
    EXPECT_FALSE(shown.contains("notShown")) << document.out;
    EXPECT_FALSE(shown["deviceList"].contains("more")) << document.out;
    EXPECT_FALSE(shown["processList"].contains("more")) << document.out;
  }
  {
    std::string devices;
    // One device more than the list shows: 1000 are listed and 1 is counted as not shown, in the
    // table and in the JSON alike.
    for (int id = 1; id <= 1001; ++id) {
      devices += (id > 1 ? "," : "") + std::string(R"({"id": )") + std::to_string(id) + "}";
    }
    const auto [table, document] =
        look(R"({"macos": [14, 5, 0], "frames": [{"devices": [)" + devices + "]}]}");
    EXPECT_NE(table.out.find("  and 1 more devices, not shown\n"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(document.out)["deviceList"]["more"], 1);
  }
}

// Argument lists nobody chose, from the options' own words and their near misses: each is
// taken (status 0) or refused in one line of ours (status 2), never a signal.
// Three batches of 100 lists, each from a seed of its own, that CTest runs side by side.
class ProbeArgumentLists : public ::testing::TestWithParam<unsigned> {};

TEST_P(ProbeArgumentLists, AreTakenOrRefusedInOneLine) {
  const std::string scenario = kExamples + "/scenarios/call.json";
  // Beside whole options there are values without an option, options without a value, an empty
  // word and a number with a space before it.
  const std::vector<std::string> kWords = {
      // One look at most, so that no case waits out an interval.
      "--record", "--json", "--frames", "--interval", "--frames=", "--interval=", "--frames=1",
      "--interval=0", "1", "0", "0.5", "1e-400", "0x10", "-1", "", "--", "-", "--help",
      "--version", "--bogus", "=", "3601", "100001", scenario, "nan", "1e", " 1", "--record="};
  // The batches use seeds 11, 12 and 13. The generator's numbers are fixed by the C++ standard but
  // the distributions' are not, so a failing list comes back with the same standard library,
  // though not necessarily with another.
  std::mt19937 random(11 + GetParam());
  for (int round = 0; round < 100; ++round) {
    std::vector<std::string> arguments;
    // One to five words, each drawn from the whole list again, so an option can be named twice,
    // miss its value or stand after "--".
    const int count = std::uniform_int_distribution<int>(1, 5)(random);
    for (int i = 0; i < count; ++i) {
      arguments.push_back(kWords[std::uniform_int_distribution<std::size_t>(0, kWords.size() - 1)(random)]);
    }
    // Brackets keep an empty word and the space in " 1" visible in a failure message.
    std::string shown;
    for (const std::string& argument : arguments) {
      shown += " [" + argument + "]";
    }
    const ProgramRun probe = run(kProbe, arguments);
    // Stops the batch at the first list that ends in some other way, with that list in the
    // message.
    ASSERT_TRUE(probe.status == 0 || probe.status == 2) << shown << ": " << probe.status;
    if (probe.status == 2) {
      EXPECT_EQ(probe.out, "") << shown;
      EXPECT_EQ(probe.errors.rfind("quorelwatch-probe: ", 0), 0u) << shown << ": " << probe.errors;
      // The first line break is the last character, so there is exactly one line. On an empty text
      // both sides would be npos and agree; the prefix check above is what rules that out.
      EXPECT_EQ(probe.errors.find('\n'), probe.errors.size() - 1) << shown << ": " << probe.errors;
    } else {
      EXPECT_EQ(probe.errors, "") << shown;
    }
  }
}

// The end of the range is left out, so the parameters are 0, 1 and 2, each a test of its own.
INSTANTIATE_TEST_SUITE_P(ProbeEndToEnd, ProbeArgumentLists, ::testing::Range(0u, 3u));

// Kind and sign are about one process, while health is about the whole reply: a process can be
// skipped and the reply still be "ok".
struct VerdictCase {
  const char* name;
  std::string scenario;
  std::string kind;  // of object 9
  std::string sign;  // empty when there is none
  std::string health;
};

TEST(ProbeEndToEnd, ShowsTheToolsVerdictForEachAudioProcessAndItsReplyLine) {
  // The signs are taken apart one by one: in the second row the process's own bundle id is empty
  // and its application's decides, whatever its case; in the third neither helps and the path
  // decides. "/T.app/Contents/Helpers/h" lies inside "/T.app", while "/T.app2/Contents/MacOS/h"
  // shares its first characters and not the slash after them, and "/T.app" is the bundle, not
  // something in it. The idle row has no readable pid and still leaves the health "ok", because
  // such a process is skipped.
  const VerdictCase kCases[] = {
      {"its own bundle id",
       scenarioWith(R"({"id": 9, "piri": 1, "piro": 0, "ppid": 400, "pbid": "com.microsoft.teams2.x", "pdv#": [41]})"),
       "meeting app", "its own bundle id", "ok"},
      {"its application's bundle id",
       scenarioWith(R"({"id": 9, "piri": 1, "piro": 1, "ppid": 400, "pbid": "", "pdv#": [41]})",
                    R"(, {"pid": 400, "bundleIdentifier": "COM.Microsoft.Teams.helper"})"),
       "meeting app", "its application's bundle id", "ok"},
      {"its executable inside a meeting-app bundle",
       scenarioWith(R"({"id": 9, "piri": 0, "piro": 1, "ppid": 400, "pbid": null, "pdv#": [42]})",
                    R"(, {"pid": 400, "executablePath": "/T.app/Contents/Helpers/h"})"),
       "meeting app", "its executable inside a meeting-app bundle", "ok"},
      {"a near miss: an executable in a sibling bundle",
       scenarioWith(R"({"id": 9, "piri": 1, "piro": 0, "ppid": 400, "pbid": "x", "pdv#": [41]})",
                    R"(, {"pid": 400, "executablePath": "/T.app2/Contents/MacOS/h"})"),
       "not the meeting app", "", "ok"},
      {"a near miss: the executable is the bundle itself",
       scenarioWith(R"({"id": 9, "piri": 1, "piro": 0, "ppid": 400, "pbid": "x", "pdv#": [41]})",
                    R"(, {"pid": 400, "executablePath": "/T.app"})"),
       "not the meeting app", "", "ok"},
      {"a failing bundle id read",
       scenarioWith(R"({"id": 9, "piri": 0, "piro": 1, "ppid": 400, "pbid": {"fault": "failing"}})"),
       "failed here", "", "unknown"},
      {"the tool's own process",
       scenarioWith(R"({"id": 9, "piri": 1, "piro": 1, "ppid": "self", "pbid": "com.microsoft.teams"})"),
       "skipped", "", "ok"},
      {"idle",
       scenarioWith(R"({"id": 9, "piri": 0, "piro": 0, "ppid": {"fault": "missing"}, "pbid": "com.a"})"),
       "skipped", "", "ok"},
      {"no meeting app running",
       R"({"macos": [14, 2, 0], "frames": [{"devices": [{"id": 41}],
           "processes": [{"id": 9, "piri": 0, "piro": 1, "ppid": 77, "pbid": "com.apple.Music"}]}]})",
       "not the meeting app", "", "ok"},
  };
  for (const VerdictCase& c : kCases) {
    const std::string path = writeScenario(c.scenario);
    const ProgramRun probe = run(kProbe, {"--json", path});
    // An assertion, as the parse below throws on the empty output of a failed run.
    ASSERT_EQ(probe.status, 0) << c.name << ": " << probe.errors;
    EXPECT_EQ(probe.errors, "") << c.name;
    const json look = json::parse(probe.out);
    ASSERT_EQ(look.at("processes").size(), 1u) << c.name;
    const json& process = look["processes"][0];
    EXPECT_EQ(process.at("id"), 9) << c.name;
    EXPECT_EQ(process.at("verdict").at("kind"), c.kind) << c.name;
    // A missing sign reads as empty here, which is how the rows without one are written.
    EXPECT_EQ(process["verdict"].value("sign", ""), c.sign) << c.name;
    // The reply line is the one the simulator gives the same frame.
    const ProgramRun sim = run(kSim, {path}, "1\n");
    // The simulator ends its answer with a line break, which the string in the document does not
    // hold. The request is number 1, so the probe's line has to be the reply to request 1 as well.
    EXPECT_EQ(look.at("reply").get<std::string>() + "\n", sim.out) << c.name;
    EXPECT_EQ(json::parse(sim.out).at("health"), c.health) << c.name;
  }
}

TEST(ProbeEndToEnd, ShowsAFailedPropertyWhereItFailed) {
  // The snapshot stops at the first process, whose bundle id read fails. The second is still read
  // for display, but its verdict says it was not reached.
  const std::string path = writeScenario(scenarioWith(
      R"({"id": 9, "piri": 0, "piro": 1, "ppid": 400, "pbid": {"fault": "failing"}},
         {"id": 10, "piri": 1, "piro": 0, "ppid": 401, "pbid": null})"));
  const json look = json::parse(run(kProbe, {"--json", path}).out);
  EXPECT_EQ(look.at("failedRead"), json::parse(R"({"object": 9, "selector": "pbid"})"));
  EXPECT_EQ(look["processes"][0].at("pbid").at("fault"), "failing status");
  // A null in the scenario is a read that succeeds and gives no reference, which is told apart
  // from a failing status.
  EXPECT_EQ(look["processes"][1].at("pbid").at("fault"), "no reference");
  EXPECT_EQ(look["processes"][1].at("verdict").at("kind"), "not reached");
  const ProgramRun table = run(kProbe, {path});
  // A fault of "failing" with no status of its own shows up with the code 'nope'.
  EXPECT_NE(table.out.find("bundle id (failing status 'nope')"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("failed here: the snapshot stopped at its pbid read"), std::string::npos)
      << table.out;
}

TEST(ProbeEndToEnd, ShowsTheListenerSetUpAndTheMeetingAppInstances) {
  // One listener of the five fails. The snapshot gives up for that reason, so the meeting apps
  // shown here come from a read beyond it.
  const std::string path = writeScenario(R"({"macos": [14, 5, 1], "failingListeners": ["dOut"],
      "frames": [{"devices": [{"id": 41}], "applications": [
        {"pid": 300, "bundleIdentifier": "com.microsoft.teams2", "bundlePath": "/N.app",
         "launchDate": 1712345678}]}]})");
  const json look = json::parse(run(kProbe, {"--json", path}).out);
  EXPECT_EQ(look.at("macos"), json::parse("[14, 5, 1]"));
  EXPECT_EQ(look.at("supported"), true);
  EXPECT_EQ(look.at("listeners").at("ready"), false);
  const json& registrations = look["listeners"]["registrations"];
  // Asserted before the indexing below, which reaches up to 4.
  ASSERT_EQ(registrations.size(), 5u);
  EXPECT_EQ(registrations[2].at("selector"), "dOut");
  EXPECT_NE(registrations[2].at("status"), 0);
  EXPECT_EQ(registrations[4].at("selector"), "srst");
  // The registration after the failed one still succeeded, so a failure does not end the set-up
  // early.
  EXPECT_EQ(registrations[4].at("status"), 0);
  ASSERT_EQ(look.at("meetingApps").size(), 1u) << "read for display, though the snapshot stopped";
  // A whole number as launch date still gets its decimal: 1712345678 becomes 1712345678.0.
  EXPECT_EQ(look["meetingApps"][0].at("identity"), "300:1712345678.0");
  EXPECT_EQ(look.at("outcome"), "unknown: a device listener is not in place");
}

TEST(ProbeEndToEnd, ExampleScenarioShowsTheHelperCountedByItsExecutablePath) {
  // Reads a scenario from the examples folder, so an edit there that takes the helper out of its
  // bundle path fails this test.
  const ProgramRun probe = run(kProbe, {kExamples + "/scenarios/second-instance.json"});
  EXPECT_EQ(probe.status, 0);
  EXPECT_NE(probe.out.find("meeting app, by its executable inside a meeting-app bundle"),
            std::string::npos)
      << probe.out;
}

// The table's own lines, for what a reader acts on: the verdicts and their reasons, the version
// gate, the lists, and every echoed text escaped.
TEST(ProbeEndToEnd, TheTableSaysWhyInItsOwnLines) {
  const std::string frame = R"("devices": [{"id": 41}, {"id": 42, "livn": 0}],
      "applications": [{"pid": 300, "bundleIdentifier": "com.microsoft.teams",
                        "bundlePath": "/T\u001b.app", "launchDate": 5.5},
                       {"pid": 400, "executablePath": "/T\u001b.app/Contents/Helpers/h"}],
      "processes": [
        {"id": 7, "piri": 0, "piro": 0, "ppid": 5, "pbid": "a"},
        {"id": 8, "piri": 1, "piro": 0, "ppid": -3, "pbid": "b"},
        {"id": 9, "piri": 1, "piro": 0, "ppid": "self", "pbid": "c"},
        {"id": 10, "piri": 0, "piro": 1, "ppid": 400, "pbid": null, "pdv#": [41]},
        {"id": 11, "piri": 1, "piro": 0, "ppid": 77, "pbid": "x\u202ey\u2066", "pdv#": []}])";
  // The extra text goes after the frame's last member, so it has to begin with a comma.
  const auto scenario = [&](const std::string& version, const std::string& extra = "") {
    return R"({"macos": )" + version + R"(, "frames": [{)" + frame + extra + "}]}";
  };
  struct Case {
    std::string scenario;
    std::vector<std::string> lines;
  };
  // The expected lines are whole lines, with their indent, but not the whole table. Version 14.1.9
  // is too old because 1 is below 2, whatever the third number is. Device 42 is not alive and the
  // first decision is still "ok", since the meeting process, 10, uses 41.
  const Case kCases[] = {
      {scenario("[14, 2, 0]"),
       {"macOS: 14.2.0, supported (14.2 or later)", "  41  alive", "  42  not alive (livn 0)",
        "  7  input off, output off, pid 5, bundle id \"a\", devices (missing) (input scope "
        "(missing), output scope (missing))",
        "      skipped: idle: neither input nor output running, not read further",
        "  8  input on, output off, pid -3, bundle id \"b\", devices (missing) (input scope "
        "(missing), output scope (missing))",
        "      skipped: process id -3 is not positive",
        "      skipped: its process id is the tool's own",
        "  10  input off, output on, pid 400, bundle id (no reference), devices 41 (input scope "
        "(missing), output scope (missing))",
        "      meeting app, by its executable inside a meeting-app bundle /T\\u001b.app "
        "(executable /T\\u001b.app/Contents/Helpers/h)",
        "  11  input on, output off, pid 77, bundle id \"x\\u202ey\\u2066\", devices none (input "
        "scope (missing), output scope (missing))",
        "      not the meeting app (none runs with this process id)",
        "  300:5.5  com.microsoft.teams  /T\\u001b.app", "Decision: ok: complete"}},
      {scenario("[14, 1, 9]"),
       {"macOS: 14.1.9, older than 14.2: every reply is \"unsupported\"",
        "Decision: unsupported: macOS older than 14.2, or not macOS"}},
      {scenario("[14, 2, 0]", R"(, "notifyDuring": {"read": "livn"})"),
       {"Decision: unknown: the devices changed during the snapshot"}},
  };
  for (const Case& c : kCases) {
    const ProgramRun probe = run(kProbe, {writeScenario(c.scenario)});
    EXPECT_EQ(probe.status, 0) << probe.errors;
    std::vector<std::string> lines;
    std::istringstream table(probe.out);
    // getline drops the line break, so the expected lines are written without one.
    for (std::string line; std::getline(table, line);) {
      lines.push_back(line);
    }
    for (const std::string& line : c.lines) {
      // Whole lines are compared, so "  41  alive" is not satisfied by a longer line that holds
      // it.
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
          << "no line: " << line << "\nin:\n" << probe.out;
    }
  }
  // The scenario's own path, which may hold anything: a terminal title, a clear screen, a
  // reversal of what follows.
  const std::string weird = testFolder() + "/\x1b]0;x\x07\x1b[2J\xe2\x80\xaeq.json";
  // The stream is a temporary, closed and flushed at the end of this statement, so the file is
  // complete before the probe opens it.
  std::ofstream(weird, std::ios::binary) << scenario("[14, 2, 0]");
  const ProgramRun probe = run(kProbe, {weird});
  // Takes the first line alone: the title, the clear screen and U+202E come out as escapes, and
  // the plain characters between them stay as they are.
  EXPECT_EQ(probe.out.substr(0, probe.out.find('\n')),
            "quorelwatch-probe: one look at the first frame of " + testFolder() +
                "/\\u001b]0;x\\u0007\\u001b[2J\\u202eq.json");
  // Covers the whole table, so also the bundle paths, which hold an ESC of their own.
  EXPECT_EQ(probe.out.find('\x1b'), std::string::npos);
  // The JSON escapes what a terminal obeys as well, and stays the same document.
  const ProgramRun document = run(kProbe, {"--json", weird});
  EXPECT_EQ(document.status, 0);
  EXPECT_NE(document.out.find("\\u202eq.json"), std::string::npos) << document.out;
  for (const char* raw : {"\x1b", "\x7f", "\xe2\x80\xae"}) {
    EXPECT_EQ(document.out.find(raw), std::string::npos) << document.out;
  }
  // Parsing gives back the path exactly as the file system has it, so the escapes change the
  // spelling and not the value.
  EXPECT_EQ(json::parse(document.out).at("source"), "the first frame of " + weird) << document.out;
  ::unlink(weird.c_str());
}

// What the probe explains, over frames that reach each explanation: the lines a reader acts
// on, members of the JSON, and a decision line that always agrees with the reply line.
TEST(ProbeEndToEnd, EachExplanationIsTheSnapshotsOwnAndTheDecisionAgreesWithTheReply) {
  // The lines are looked for in the table and the members in the document, both from runs over the
  // same file.
  struct Case {
    const char* name;
    std::string scenario;
    std::vector<std::string> lines;                     // in the table
    std::vector<std::pair<std::string, json>> members;  // of the JSON, by JSON pointer
  };
  const auto frame = [](const std::string& members, const std::string& top = "") {
    // The text for the top level follows the version directly, so it has to begin with a comma.
    return R"({"macos": [14, 5, 0])" + top + R"(, "frames": [{)" + members + "}]}";
  };
  // One entry for the applications array. Its pid and launch date are what give the identity
  // 300:5.5.
  const std::string kTeams = R"({"pid": 300, "bundleIdentifier": "com.microsoft.teams2",
                                 "bundlePath": "/T.app", "launchDate": 5.5})";
  // The rows differ in where the explanation comes from. With "dIn " failing, the snapshot ends
  // before it reads the applications, so the probe reads them itself and says so. A dead device
  // makes the reply "unknown" here because a running meeting process uses it. With no application
  // listed, the identity comes from the process, pid 400, and its launch date is 0.0. In the last
  // row process 5 is skipped for its pid, and the snapshot goes on to fail at process 6.
  const Case kCases[] = {
      {"every listener in place",
       frame(R"("devices": [{"id": 41}], "applications": [)" + kTeams + "]"),
       {"  HAL run loop set to NULL (notifications off the main thread)  ok",
        "  'dev#' the device list  ok", "  'sOut' the default system output device  ok",
        "  all device listeners in place: yes", "Decision: ok: complete"},
       {{"/meetingAppsReadBy", "the snapshot"},
        {"/topologyItems", json({"41", "0", "0"})},
        {"/identities", json({"300:5.5"})}}},
      {"a listener that failed: the applications are the probe's own read",
       frame(R"("devices": [{"id": 41}], "applications": [)" + kTeams + "]",
             R"(, "failingListeners": ["dIn "])"),
       {"  all device listeners in place: no",
        "Decision: unknown: a device listener is not in place"},
       {{"/meetingAppsReadBy", "the probe"}, {"/meetingApps/0/identity", "300:5.5"}}},
      {"a meeting process on a dead device",
       frame(R"("devices": [{"id": 41, "livn": 0}], "processes": [{"id": 9, "piri": 1,
               "piro": 0, "ppid": 300, "pbid": "com.microsoft.teams2", "pdv#": [41]}],
               "applications": [)" +
             kTeams + "]"),
       {"  41  not alive (livn 0)",
        "Decision: unknown: a device the meeting app uses is not alive"},
       {{"/outcome", "unknown: a device the meeting app uses is not alive"}}},
      {"identities from the meeting processes, none running",
       frame(R"("devices": [{"id": 41}], "processes": [{"id": 9, "piri": 0, "piro": 1,
               "ppid": 400, "pbid": "com.microsoft.teams", "pdv#": [41]}])"),
       {"Meeting-app instances: none running",
        "  identities taken from the meeting processes instead: 400:0.0", "Decision: ok: complete"},
       {{"/identities", json({"400:0.0"})}}},
      {"a failing flag, a missing one, pid 0",
       frame(R"("devices": [{"id": 41}], "processes": [
               {"id": 5, "piri": 1, "piro": 0, "ppid": 0, "pbid": "a"},
               {"id": 6, "piri": {"fault": "failing"}, "ppid": 8, "pbid": "b"}])"),
       {"  5  input on, output off, pid 0, bundle id \"a\", devices (missing) (input scope "
        "(missing), output scope (missing))",
        "      skipped: process id 0 is not positive",
        "  6  input (failing status 'nope'), output (missing), pid 8, bundle id \"b\", "
        "devices (missing) (input scope (missing), output scope (missing))",
        "      failed here: the snapshot stopped at its piri read",
        "Decision: unknown: a property read failed (the 'piri' read of object 6)"},
       {{"/processes/1/piri/fault", "failing status"}, {"/processes/1/piro/fault", "missing"}}},
  };
  for (const Case& c : kCases) {
    const std::string path = writeScenario(c.scenario);
    // Both forms are run on one file, so the table and the document can be held against each other
    // below.
    const ProgramRun table = run(kProbe, {path});
    const ProgramRun document = run(kProbe, {"--json", path});
    ASSERT_EQ(table.status, 0) << c.name << ": " << table.errors;
    ASSERT_EQ(document.status, 0) << c.name << ": " << document.errors;
    std::vector<std::string> lines;
    std::istringstream shown(table.out);
    for (std::string line; std::getline(shown, line);) {
      lines.push_back(line);
    }
    for (const std::string& line : c.lines) {
      // A missing line is reported together with the whole table, which shows what the probe wrote
      // in its place.
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
          << c.name << ": no line: " << line << "\nin:\n"
          << table.out;
    }
    const json look = json::parse(document.out);
    for (const auto& [pointer, value] : c.members) {
      // A pointer that leads nowhere reads as null, so an absent member fails the comparison
      // instead of throwing.
      EXPECT_EQ(look.value(json::json_pointer(pointer), json()), value)
          << c.name << ": " << pointer;
    }
    // The decision and the reply: the same health, in the table and in the JSON.
    const std::string health = json::parse(look.at("reply").get<std::string>()).at("health");
    const auto decision = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.rfind("Decision: ", 0) == 0;
    });
    // Asserted because the next line dereferences the iterator.
    ASSERT_NE(decision, lines.end()) << c.name;
    // "Decision: " is 10 characters long. For the health "ok" the next three must be "ok:", and
    // the colon keeps a longer word with the same beginning from passing.
    EXPECT_EQ(decision->substr(10, health.size() + 1), health + ":") << c.name;
    EXPECT_EQ(look.at("outcome").get<std::string>().rfind(health + ":", 0), 0u) << c.name;
    // The table ends with the reply line itself, equal to the string in the document.
    EXPECT_EQ(lines.back(), look.at("reply").get<std::string>()) << c.name;
  }
}

// Without a scenario the probe looks at this system: off macOS the stand-in's, which has no
// audio objects and no macOS version, so the look says why every reply is "unsupported".
TEST(ProbeEndToEnd, WithoutAScenarioItLooksAtThisSystemAndHelpStandsAlone) {
#ifdef __APPLE__
  // Returns from the test at once; the rest still has to compile on macOS.
  GTEST_SKIP() << "on macOS the probe looks at the real audio system";
#endif
  const ProgramRun table = run(kProbe, {});
  EXPECT_EQ(table.status, 0) << table.errors;
  // The line break is part of the comparison, so nothing may follow on the first line.
  EXPECT_EQ(table.out.rfind("quorelwatch-probe: one look at this system\n", 0), 0u) << table.out;
  EXPECT_NE(table.out.find("macOS: none (this is not macOS), so every reply is \"unsupported\"\n"),
            std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("Decision: unsupported: macOS older than 14.2, or not macOS\n"),
            std::string::npos)
      << table.out;
  const json look = json::parse(run(kProbe, {"--json"}).out);
  // The member must be present and null, as at() throws when it is missing.
  EXPECT_EQ(look.at("macos"), nullptr);
  EXPECT_EQ(json::parse(look.at("reply").get<std::string>()).at("health"), "unsupported");
  // Help goes to standard output with status 0, as it was asked for and is no error.
  for (const char* help : {"-h", "--help"}) {
    const ProgramRun usage = run(kProbe, {help});
    EXPECT_EQ(usage.status, 0) << help;
    EXPECT_EQ(usage.out.rfind("usage: quorelwatch-probe", 0), 0u) << help << ": " << usage.out;
    EXPECT_EQ(usage.errors, "") << help;
  }
}

// Each device, process object and application of a frame starts afresh: what the one before
// gave is never inherited by one that leaves it out.
TEST(ProbeEndToEnd, AnObjectThatLeavesAMemberOutDoesNotInheritTheOneBefore) {
  // Gives each member a value that would show if the next process took it over.
  const std::string kFirst = R"({"id": 1, "piri": 1, "piro": 1, "ppid": 7,
                                 "pbid": "com.microsoft.teams2", "pdv#": [41]})";
  const ProgramRun probe =
      run(kProbe, {"--json", writeScenario(R"({"macos": [14, 5, 0], "frames": [{
      "devices": [{"id": 41, "livn": 0}, {"id": 42}],
      "processes": [)" + kFirst + R"(, {"id": 2, "piri": 0, "piro": 0}],
      "applications": [{"pid": 7, "bundleIdentifier": "com.microsoft.teams2", "bundlePath": "/T.app",
                        "launchDate": 5.5}, {"pid": 8, "bundleIdentifier": "com.microsoft.teams"}]}]})")});
  ASSERT_EQ(probe.status, 0) << probe.errors;
  const json look = json::parse(probe.out);
  // A device that does not mention "livn" is alive, with value 1; inheriting from device 41 would
  // give 0. The doubled braces build an object with one member.
  EXPECT_EQ(look["devices"][1]["livn"], json({{"value", 1}})) << look["devices"];
  // Left out means that no value is shown for these, where process 1 has one for each.
  for (const char* member : {"ppid", "pbid", "pdv#"}) {
    EXPECT_FALSE(look["processes"][1][member].contains("value")) << member;
  }
  // Pid 8 has no launch date and gets 0.0; inheriting would make it 8:5.5.
  EXPECT_EQ(look["identities"], json({"7:5.5", "8:0.0"})) << "pid 8 took pid 7's launch date";
  // The two flags need a scenario of their own, because process 2 above gives both.
  const ProgramRun flags =
      run(kProbe, {"--json", writeScenario(R"({"macos": [14, 5, 0], "frames": [{
      "processes": [)" + kFirst + R"(, {"id": 3}]}]})")});
  const json second = json::parse(flags.out);
  for (const char* member : {"piri", "piro"}) {
    // A flag left out is a missing property, which is not the same as the value 0 that process 2
    // had.
    EXPECT_EQ(second["processes"][1][member], json({{"fault", "missing"}})) << member;
  }
}

// A reader that has gone (`| head -c 10`): the probe ends by SIGPIPE in silence, as a filter.
TEST(ProbeEndToEnd, EndsInSilenceWhenItsReaderHasGone) {
  // Starts the child directly, since this case needs an option that run() does not take.
  ChildOptions gone;
  gone.brokenOutput = true;
  ChildProcess probe(kProbe, {"--json", kExamples + "/scenarios/call.json"}, gone);
  probe.closeInput();
  // Read to the end before waiting, so a child that did write many errors could not block on a
  // full pipe while this side waits for it.
  EXPECT_EQ(probe.readAllErrors(), "");
  // A child ended by a signal has no exit status, and wait() gives -1 for it; the signal is asked
  // for separately.
  EXPECT_EQ(probe.wait(), -1);
  EXPECT_EQ(probe.terminatingSignal(), SIGPIPE);
}

// The helpers' own output that cannot be written is an error, as in coreutils; the tool keeps
// its protocol: silent, status 0.
TEST(ProbeEndToEnd, OutputThatCannotBeWrittenIsAnErrorOfTheHelpers) {
  const std::string call = kExamples + "/scenarios/call.json";
  // Closing standard output makes a write fail with "Bad file descriptor". The second way is a
  // Linux device that refuses each write for lack of space, and it is added where it exists.
  std::vector<std::pair<std::string, std::string>> kWays = {{">&-", "Bad file descriptor"}};
  if (::access("/dev/full", W_OK) == 0) {
    kWays.push_back({">/dev/full", "No space left on device"});
  }
  // Covers a look in both forms, the fixed texts, a recording and the simulator's --verify. The
  // program comes first in each list, since the shell takes it as $0.
  const std::vector<std::vector<std::string>> kCommands = {
      {kProbe, "--json", call},
      {kProbe, call},
      {kProbe, "--version"},
      {kProbe, "--help"},
      {kSim, "--help"},
      {kProbe, "--record", "--frames", "2", call},
      {kSim, "--verify", kExamples + "/scenarios/recorded-call.json"}};
  for (const auto& [redirect, reason] : kWays) {
    for (const auto& command : kCommands) {
      // After "-c" and its script, sh takes the next argument as $0 and the rest as "$@", so the
      // command passes through without being quoted again. With exec the helper replaces the
      // shell, so the status and the errors are its own.
      std::vector<std::string> arguments = {"-c", "exec \"$0\" \"$@\" " + redirect};
      arguments.insert(arguments.end(), command.begin(), command.end());
      const ProgramRun helper = run("/bin/sh", arguments);
      // The helpers name themselves without their folder, so this keeps what follows the last
      // slash.
      const std::string name = command[0].substr(command[0].rfind('/') + 1);
      // The whole text is compared, so the failure is reported once, in one line.
      EXPECT_EQ(helper.errors, name + ": write error: " + reason + "\n") << command[1] << redirect;
      EXPECT_EQ(helper.status, 1) << command[1] << redirect;
    }
    // Two requests, so the tool meets the failing output with work still ahead of it.
    const ProgramRun tool =
        run("/bin/sh", {"-c", "exec \"$0\" " + redirect, QUORELWATCH_TOOL}, "1\n2\n");
    EXPECT_EQ(tool.errors, "") << redirect;
    EXPECT_EQ(tool.status, 0) << redirect;
  }
}

TEST(ProbeEndToEnd, RefusesABadArgumentOrScenarioWithOneLine) {
  // Has neither a usable version nor frames; the message the last row expects names the missing
  // "frames".
  const std::string bad = writeScenario(R"({"macos": null})");
  // Each message is the beginning of the error line, so the rows can leave out how it ends. The
  // arguments are judged from left to right: "--bogus --help" is refused for the unknown option,
  // and "--help --bogus" for what stands beside --help. "--interval 1 --interval=1" is a repeat
  // although the spellings differ. After "--", "--json" is a file name, so the complaint is that
  // it cannot be read.
  const std::pair<std::vector<std::string>, std::string> kCases[] = {
      {{"--bogus"}, "quorelwatch-probe: unknown option --bogus"},
      // --help and --version stand alone, whatever the order.
      {{"--version", "extra"}, "quorelwatch-probe: --version takes nothing beside it"},
      {{"--help", "--bogus"}, "quorelwatch-probe: --help takes nothing beside it"},
      {{"--bogus", "--help"}, "quorelwatch-probe: unknown option --bogus"},
      {{"--json", "--version"}, "quorelwatch-probe: --version takes nothing beside it"},
      // -- ends the options.
      {{"--", "--json"}, "quorelwatch-probe: --json: cannot read: No such file or directory"},
      {{"a.json", "b.json"}, "quorelwatch-probe: one scenario at most"},
      {{"/"}, "quorelwatch-probe: /: is a directory"},
      {{"--record", "--frames", "0"}, "quorelwatch-probe: --frames takes one whole number from 1"},
      {{"--record", "--frames", "100001"}, "quorelwatch-probe: --frames takes one whole number"},
      {{"--record", "--frames", "-1"}, "quorelwatch-probe: --frames takes one whole number"},
      {{"--record", "--frames", "2x"}, "quorelwatch-probe: --frames takes one whole number"},
      // An option named twice is refused as such, whatever its values.
      {{"--record", "--frames", "1", "--frames", "2"}, "quorelwatch-probe: --frames is named twice"},
      {{"--record", "--interval", "1", "--interval=1"}, "quorelwatch-probe: --interval is named twice"},
      {{"--record", "--record"}, "quorelwatch-probe: --record is named twice"},
      {{"--json", "--json"}, "quorelwatch-probe: --json is named twice"},
      // Numbers are decimal.
      {{"--record", "--interval", "0x10"}, "quorelwatch-probe: --interval takes one number"},
      {{"--record", "--frames", "0x10"}, "quorelwatch-probe: --frames takes one whole number"},
      {{"--record", "--interval", "1e"}, "quorelwatch-probe: --interval takes one number"},
      {{"--record", "--interval", " 1"}, "quorelwatch-probe: --interval takes one number"},
      {{"--record", "--frames="}, "quorelwatch-probe: --frames takes one whole number"},
      {{"--json=1"}, "quorelwatch-probe: unknown option --json=1"},
      {{"--record", "--frames"}, "quorelwatch-probe: --frames needs a value"},
      {{"--record", "--interval", "3600.5"}, "quorelwatch-probe: --interval takes one number"},
      {{"--record", "--interval", "nan"}, "quorelwatch-probe: --interval takes one number"},
      {{"--record", "--interval", "inf"}, "quorelwatch-probe: --interval takes one number"},
      {{"--record", "--interval", "-0"}, "quorelwatch-probe: --interval takes one number"},
      {{"--frames", "2"}, "quorelwatch-probe: --frames and --interval go with --record"},
      {{"--record", "--json"}, "quorelwatch-probe: --record writes JSON already"},
      {{bad}, "quorelwatch-probe: " + bad + ": scenario: missing member \"frames\""},
  };
  for (const auto& [arguments, message] : kCases) {
    const ProgramRun probe = run(kProbe, arguments);
    EXPECT_EQ(probe.status, 2) << message;
    // Nothing reaches standard output on a refusal, so a reader of that stream cannot take part of
    // a document for a whole one.
    EXPECT_EQ(probe.out, "") << message;
    EXPECT_EQ(probe.errors.rfind(message, 0), 0u) << probe.errors;
    EXPECT_EQ(probe.errors.find('\n'), probe.errors.size() - 1) << probe.errors;
  }
  // The counterpart of the refusals above: --version alone is taken.
  const ProgramRun version = run(kProbe, {"--version"});
  EXPECT_EQ(version.out.rfind("quorelwatch-probe ", 0), 0u);
  EXPECT_EQ(version.status, 0);
}

// --name=value is the same as the value as the next argument; a decimal number too small for a
// double is 0 seconds.
TEST(ProbeEndToEnd, TakesAnOptionsValueAttachedOrApartAndEveryDecimalSpelling) {
  const std::string scenario = kExamples + "/scenarios/call.json";
  // The plain spelling that the others are held to. An interval of 0 keeps the two frames from
  // costing any waiting time.
  const ProgramRun apart = run(kProbe, {"--record", "--frames", "2", "--interval", "0", scenario});
  ASSERT_EQ(apart.status, 0) << apart.errors;
  // The last row writes 400 zeros after the point and then a 1, which is 1e-401. The smallest
  // positive double is about 4.9e-324, so the value becomes 0 and must not be refused as out of
  // range.
  const std::vector<std::vector<std::string>> kSame = {
      {"--record", "--frames=2", "--interval=0", scenario},
      {"--record", "--interval", "0.000", "--frames", "02", scenario},
      {"--record", "--interval", "0." + std::string(400, '0') + "1", "--frames", "2", scenario},
  };
  for (const std::vector<std::string>& arguments : kSame) {
    const ProgramRun attached = run(kProbe, arguments);
    EXPECT_EQ(attached.status, 0) << arguments[1] << ": " << attached.errors;
    // Compares the recordings byte for byte, which holds only as long as a recording of a scenario
    // contains nothing that changes from run to run, such as the time of day.
    EXPECT_EQ(attached.out, apart.out) << arguments[1];
  }
}

}  // namespace
}  // namespace quorelwatch
