// quorelwatch-events' reply reader and its events, in process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <map>
#include <nlohmann/json.hpp>

#include "events/mqtt.h"
#include "events/process.h"
#include "events/reply_events.h"
#include "events/service.h"
#include "events/text.h"
#include "service/shown_text.h"

namespace quorelwatch::events {

// A folder of the test's own in TMPDIR, removed with what it holds at the test's end.
struct Folder {
  Folder() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/events-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      path = pattern;
    }
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  std::string path;
};

namespace {

// Checks four pieces by handing them literal values: readReply gets reply lines, parseKinds and
// kindList get lists of kinds, a Tracker gets hand-built Reply values, and signalName gets
// numbers. kGood is the valid reply to request 3; most reader cases are made from it by changing
// one piece, so the reason that comes back belongs to that change. The Tracker case is one running
// story: each take() is judged against what earlier calls left behind, so its steps cannot be
// reordered or dropped alone.
const std::string kHex(64, 'a');
const std::string kGood = R"({"v":1,"seq":3,"health":"ok","input":"active","output":"inactive","topology":")" +
                          kHex + R"(","processEpoch":""})";

// The reply to request 3 as strictly as the protocol has it, and in the compact form the tool
// writes it; each line that is not gets its reason.
TEST(ReplyReader, TakesTheReplyToItsRequestAndSaysWhyAnythingElseIsNot) {
  // Swaps the first occurrence of one piece of kGood. The piece has to occur there: otherwise find
  // gives npos and replace throws std::out_of_range, so a mistyped case fails instead of passing
  // unchanged.
  const auto variant = [](const std::string& from, const std::string& to) {
    std::string line = kGood;
    line.replace(line.find(from), from.size(), to);
    return line;
  };
  // Each line is paired with its exact reason, and an empty reason means the line is accepted. The
  // second row holds the members in reverse order, so order is free while spacing and escapes are
  // not. The 5000 braces are refused for their length, not their shape.
  const std::pair<std::string, std::string> kLines[] = {
      {kGood, ""},
      {R"({"processEpoch":"","topology":"","output":"unknown","input":"unknown","health":"unknown","seq":3,"v":1})", ""},
      {variant("\"seq\":3", "\"seq\":4"), "not the reply to request 3"},
      {variant("\"seq\":3", "\"seq\":03"), "not the reply to request 3"},
      {variant("\"seq\":3", "\"seq\":\"3\""), "not the reply to request 3"},
      {variant("\"v\":1", "\"v\":2"), "\"v\" is not 1"},
      {variant("\"v\":1", "\"v\": 1"), "not a compact JSON object"},
      {variant("\"health\":\"ok\"", "\"health\":\"o\\u006b\""), "not a compact JSON object"},
      {variant("\"v\":1", "\"v\":1,\"v\":1"), "a member named twice"},
      {variant(",\"processEpoch\":\"\"", ""), "no member \"processEpoch\""},
      {variant("\"v\":1", "\"v\":1,\"x\":1"), "members other than the seven of a reply"},
      {variant("\"input\":\"active\"", "\"input\":\"unknown\""),
       "a complete reply with members out of their ranges"},
      {variant(kHex, std::string(64, 'A')), "a complete reply with members out of their ranges"},
      {variant("\"health\":\"ok\"", "\"health\":\"fine\""),
       "\"health\" is none of ok, unknown and unsupported"},
      {variant("\"health\":\"ok\"", "\"health\":\"unknown\""),
       "an incomplete reply with other members than the defaults"},
      {variant("\"health\":\"ok\"", "\"health\":1"), "\"health\" is not a string"},
      {kGood + " ", "not a compact JSON object"},
      {variant("\"processEpoch\":\"\"", "\"processEpoch\":\"\","), "not a compact JSON object"},
      {variant("\"v\":1", "\"v-\":1"), "not a compact JSON object"},
      {variant("\"v\":1", "\"v\"1"), "not a compact JSON object"},
      {variant("\"v\":1", "\"v\""), "not a compact JSON object"},
      {variant(kHex, kHex.substr(1)), "a complete reply with members out of their ranges"},
      {variant("\"output\":\"inactive\"", "\"output\":\"unknown\""),
       "a complete reply with members out of their ranges"},
      {R"({"v":1,"seq":3,"health":"unknown","input":"unknown","output":"inactive","topology":"","processEpoch":""})",
       "an incomplete reply with other members than the defaults"},
      {"hello", "not a JSON object"},
      {"", "not a JSON object"},
      {std::string(5000, '{'), "a line longer than a reply can be"},
  };
  for (const auto& [line, reason] : kLines) {
    // Fresh for each line, so an accepted line must leave it empty and no reason carries over from
    // the row before.
    std::string why;
    const auto reply = readReply(line, 3, why);
    EXPECT_EQ(reply.has_value(), reason.empty()) << line;
    EXPECT_EQ(why, reason) << line;
    if (reply) {
      // The reply keeps the text it was read from, byte for byte.
      EXPECT_EQ(reply->line, line);
    }
  }
  // Sequence numbers of many digits, read as decimal.
  for (const std::int64_t seq : {10LL, 99LL, 12345LL, 999999999999999999LL}) {
    std::string line = kGood;
    // The 7 is the length of "seq":3, so the old digit goes with its name: for 99 the line then
    // holds "seq":99. The largest number, eighteen nines, leaves room in 64 bits for the seq + 1
    // below.
    line.replace(line.find("\"seq\":3"), 7, "\"seq\":" + std::to_string(seq));
    std::string why;
    const auto reply = readReply(line, seq, why);
    ASSERT_TRUE(reply.has_value()) << line << ": " << why;
    EXPECT_EQ(reply->seq, seq);
    // The same line must not pass for the next number. Eighteen nines and its successor round to
    // the same double, so a reader that went through floating point would fail here.
    EXPECT_FALSE(readReply(line, seq + 1, why).has_value());
  }
}

// The kinds of event as --on takes them, and QUORELWATCH_CHANGED lists them: in one order.
TEST(Kinds, AreReadFromACommaListAndListedInTheirOrder) {
  // The order given is lost: restart comes first in the list and last in the result.
  EXPECT_EQ(kindList(*parseKinds("restart,microphone,health")), "health microphone restart");
  EXPECT_EQ(kindList(kEveryKind), "health microphone speaker meeting-app devices restart");
  // A kind named twice counts once.
  EXPECT_EQ(kindList(*parseKinds("devices,devices")), "devices");
  // An empty list, an empty item, a shortened name, another case and a space as separator are each
  // refused whole; the valid microphone in "microphone," does not save its list.
  for (const char* bad : {"", ",", "microphone,", "mic", "Microphone", "microphone speaker"}) {
    EXPECT_FALSE(parseKinds(bad).has_value()) << bad;
  }
}

TEST(Tracker, TellsTheStateFirstThenEachChangeOfACompleteReply) {
  // Takes health, input, output, topology and epoch in that order. The line and seq of the Reply
  // stay at their defaults.
  const auto reply = [](const std::string& health, const std::string& input,
                        const std::string& output, const std::string& topology,
                        const std::string& epoch) {
    Reply r;
    r.health = health;
    r.input = input;
    r.output = output;
    r.topology = topology;
    r.processEpoch = epoch;
    return r;
  };
  // Used both as topologies and as epochs; what matters below is whether two values in a row are
  // equal.
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  // Flattens events to "name state", so one comparison covers their number, their order and their
  // states.
  const auto names = [](const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Event& event : events) {
      out.push_back(event.name + " " + event.state);
    }
    return out;
  };
  Tracker tracker;
  EXPECT_EQ(tracker.microphone(), "unknown");
  EXPECT_EQ(tracker.meetingApp(), "unknown");
  // An incomplete first reply tells the health alone; the other states stay "unknown" and give no
  // event.
  EXPECT_EQ(names(tracker.take(reply("unknown", "unknown", "unknown", "", ""))),
            (std::vector<std::string>{"health unknown"}));
  EXPECT_EQ(tracker.speaker(), "unknown");
  // The first complete reply tells each state, even "off" and "none". There is no "devices
  // changed", as no earlier topology exists to compare with.
  EXPECT_EQ(names(tracker.take(reply("ok", "active", "inactive", a, ""))),
            (std::vector<std::string>{"health ok", "microphone on", "speaker off", "meeting-app none"}));
  EXPECT_EQ(tracker.microphone(), "on");
  // An incomplete reply says nothing new of the others, which are held meanwhile.
  EXPECT_EQ(tracker.meetingApp(), "none");
  EXPECT_EQ(names(tracker.take(reply("unknown", "unknown", "unknown", "", ""))),
            (std::vector<std::string>{"health unknown"}));
  EXPECT_EQ(tracker.microphone(), "on");
  EXPECT_EQ(tracker.speaker(), "off");
  EXPECT_EQ(tracker.meetingApp(), "none");
  EXPECT_EQ(tracker.health(), "unknown");
  // Compared with the states held through the incomplete reply: the microphone is still on and
  // gives no event, the speaker goes from off to on, the epoch from empty to a, and the topology
  // from a to b.
  EXPECT_EQ(names(tracker.take(reply("ok", "active", "active", b, a))),
            (std::vector<std::string>{"health ok", "speaker on", "meeting-app started", "devices changed"}));
  // From one epoch to another, neither empty, is "changed" rather than "started"; the topology
  // stays b, so no device event joins it.
  EXPECT_EQ(names(tracker.take(reply("ok", "active", "active", b, b))),
            (std::vector<std::string>{"meeting-app changed"}));
  // A new tool's topology is a new baseline, not a device change.
  tracker.newTool();
  // The microphone and the meeting app still differ from states held since before newTool(), so
  // their events come; health was ok already and gives none.
  EXPECT_EQ(names(tracker.take(reply("ok", "inactive", "active", a, ""))),
            (std::vector<std::string>{"microphone off", "meeting-app ended"}));
}

}  // namespace
}  // namespace quorelwatch::events

// A signal is told by our own name for it, whatever number the system gives it; one that has
// none is its number.
TEST(SignalName, IsTheSameWordOnEverySystem) {
  // Several of these numbers differ between systems: 10 is SIGUSR1 on common Linux machines and
  // SIGBUS on macOS. 200 is past the signals of both, so it comes back as digits.
  const std::pair<int, const char*> kCases[] = {
      {SIGKILL, "SIGKILL"}, {SIGTERM, "SIGTERM"}, {SIGUSR1, "SIGUSR1"}, {SIGBUS, "SIGBUS"},
      {SIGCHLD, "SIGCHLD"}, {SIGSEGV, "SIGSEGV"}, {SIGSYS, "SIGSYS"},   {200, "200"},
  };
  for (const auto& [signal, name] : kCases) {
    EXPECT_EQ(quorelwatch::events::signalName(signal), name) << signal;
  }
}

namespace quorelwatch::events {
namespace {

// Where the program is, as the agent names it and as the tool is looked for beside it: a ".."
// after a linked folder is the target's parent, a link to the program itself stays one for the
// agent and is followed to the tool's folder.
TEST(OwnPath, ResolvesTheFolderAsTheFileSystemDoesAndTheProgramWhereAsked) {
  const Folder folder;
  const std::string pattern = folder.path;
  char* real = ::realpath(pattern.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string root = real;  // TMPDIR may itself lie behind a link (macOS's /var)
  std::free(real);
  for (const char* made : {"/release", "/release/bin", "/home"}) {
    ASSERT_EQ(::mkdir((root + made).c_str(), 0755), 0) << made;
  }
  std::ofstream(root + "/release/bin/quorelwatch-events") << "#!/bin/sh\n";
  std::ofstream(root + "/release/quorelwatch-events") << "#!/bin/sh\n";
  ASSERT_EQ(::symlink((root + "/release/bin").c_str(), (root + "/linked").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/release/bin/quorelwatch-events").c_str(),
                      (root + "/home/quorelwatch-events").c_str()),
            0);
  const std::string program = root + "/release/bin/quorelwatch-events";
  const struct {
    std::string started, own, real;
  } kCases[] = {
      {program, program, program},
      {root + "/linked/../quorelwatch-events", root + "/release/quorelwatch-events",
       root + "/release/quorelwatch-events"},
      {root + "/linked/./quorelwatch-events", program, program},
      {root + "/home/quorelwatch-events", root + "/home/quorelwatch-events", program},
      {root + "/home//../home/quorelwatch-events", root + "/home/quorelwatch-events", program},
      // A folder that is not there is taken by its words.
      {root + "/gone/../release/bin/quorelwatch-events", program, program},
  };
  for (const auto& one : kCases) {
    EXPECT_EQ(ownPath(one.started.c_str()), one.own) << one.started;
    EXPECT_EQ(realOwnPath(one.started.c_str()), one.real) << one.started;
  }
}

TEST(LaunchAgent, RefusesAFolderThatPathCannotHoldAndAddsHomebrewsThatThisMacHas) {
  std::string why;
  EXPECT_EQ(launchAgent("/Users/me/a:b/quorelwatch-events", "/Users/me",
                        "/Users/me/.config/quorelwatch/hook", "", why),
            "");
  EXPECT_EQ(why,
            "a LaunchAgent's PATH cannot hold the program's folder /Users/me/a:b, which has a "
            "':' in it");
  why.clear();
  const std::string agent = launchAgent("/Users/me/bin/quorelwatch-events", "/Users/me",
                                        "/Users/me/.config/quorelwatch/hook", "", why);
  std::string path = "/Users/me/bin";
  for (const char* brewed :
       {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
    if (std::error_code missing; std::filesystem::is_directory(brewed, missing)) {
      path += std::string(":") + brewed;
    }
  }
  EXPECT_NE(agent.find("<string>" + path + ":/usr/bin:/bin:/usr/sbin:/sbin</string>"),
            std::string::npos)
      << agent;
  EXPECT_EQ(agent.find("ProcessType"), std::string::npos) << "launchd's default, not Background";
}

}  // namespace
}  // namespace quorelwatch::events

namespace quorelwatch::events {
namespace {

// The hold against blips over reply sequences nobody chose, at times nobody chose: the states
// the tracker shows are those of the runs of equal replies that lasted the hold (from the first
// reply of a run to its last) or change nothing it holds, after the first reply, which is the
// state as it is. A run that reverts sooner is never shown; with no hold, every run is.
TEST(Hold, TakesExactlyTheChangesThatLastedItOverGeneratedReplies) {
  std::mt19937 random(2027);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  static const char* const kHealth[] = {"ok", "ok", "ok", "unknown", "unsupported"};
  static const char* const kActivity[] = {"active", "inactive"};
  const std::string kEpochs[] = {"", std::string(64, 'a'), std::string(64, 'b')};
  const auto key = [](const Reply& r) {
    return r.health + "|" + r.input + "|" + r.output + "|" + r.processEpoch;
  };
  const auto shows = [](const Tracker& tracker) {
    return tracker.health() + "|" + tracker.microphone() + "|" + tracker.speaker() + "|" +
           tracker.meetingApp();
  };
  for (int round = 0; round < 500; ++round) {
    const long long holdMs = pick(3) == 0 ? 0 : 500 * pick(7);  // exact in a double's seconds
    std::vector<Reply> replies;
    std::vector<long long> times;  // milliseconds
    long long now = 0;
    Reply current;
    for (int i = 0, length = 2 + pick(40); i < length; ++i) {
      if (i == 0 || pick(3) == 0) {  // a new state, or the one before it again
        current.health = kHealth[pick(5)];
        const bool ok = current.health == "ok";
        current.input = ok ? kActivity[pick(2)] : "unknown";
        current.output = ok ? kActivity[pick(2)] : "unknown";
        current.processEpoch = ok ? kEpochs[pick(3)] : "";
        current.topology = ok ? std::string(64, 'c') : "";
      }
      current.seq = i + 1;
      replies.push_back(current);
      times.push_back(now);
      now += 100 * pick(12);
    }
    // The program's way: every reply through the hold.
    Hold hold(static_cast<double>(holdMs) / 1000);
    Tracker tracker;
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      if (hold.take(tracker, replies[i],
                    std::chrono::steady_clock::time_point(std::chrono::milliseconds(times[i])))) {
        tracker.take(replies[i]);
        if (shown.empty() || shown.back() != shows(tracker)) {
          shown.push_back(shows(tracker));
        }
      }
    }
    // The runs of equal replies, each shown when it lasted or changes nothing shown.
    Tracker model;
    std::vector<std::string> expected;
    std::string history;
    for (std::size_t first = 0; first < replies.size();) {
      std::size_t last = first;
      while (last + 1 < replies.size() && key(replies[last + 1]) == key(replies[first])) {
        ++last;
      }
      const long long lasted = times[last] - times[first];
      history += replies[first].health + " " + replies[first].input + " " +
                 replies[first].output + " for " + std::to_string(lasted) + " ms; ";
      if (first == 0 || !model.wouldChange(replies[first]) || lasted >= holdMs) {
        model.take(replies[first]);
        if (expected.empty() || expected.back() != shows(model)) {
          expected.push_back(shows(model));
        }
      }
      first = last + 1;
    }
    EXPECT_EQ(shown, expected) << "hold " << holdMs << " ms: " << history;
  }
}

}  // namespace
}  // namespace quorelwatch::events

namespace quorelwatch::events {
namespace {

// Broker URLs: a table of the forms and faults, then URLs nobody chose: each is taken or refused
// with one line, never anything else; what is taken names a host and port of its own words.
TEST(BrokerUrl, TakesItsFormsAndRefusesEverythingElseInOneLine) {
  const struct {
    const char* url;
    bool taken;
    const char* host;
    int port;
    bool tls;
    const char* user;
  } kCases[] = {
      {"mqtt://homeassistant.local", true, "homeassistant.local", 1883, false, ""},
      {"mqtts://broker:8884", true, "broker", 8884, true, ""},
      {"mqtt://light@127.0.0.1:1884/", true, "127.0.0.1", 1884, false, "light"},
      {"mqtts://[::1]", true, "::1", 8883, true, ""},
      {"mqtt://[::1]:1", true, "::1", 1, false, ""},
      {"mqtt://light:secret@host", false, "", 0, false, ""},
      {"http://host", false, "", 0, false, ""},
      {"mqtt://", false, "", 0, false, ""},
      {"mqtt://host:0", false, "", 0, false, ""},
      {"mqtt://host:65536", false, "", 0, false, ""},
      {"mqtt://host:12a", false, "", 0, false, ""},
      {"mqtt://ho st", false, "", 0, false, ""},
      {"mqtt://host/path", false, "", 0, false, ""},
      {"mqtt://@host", false, "", 0, false, ""},
      {"mqtt://-oProxyCommand=x", false, "", 0, false, ""},
  };
  for (const auto& one : kCases) {
    MqttSettings settings;
    std::string why;
    EXPECT_EQ(parseBrokerUrl(one.url, settings, why), one.taken) << one.url << ": " << why;
    if (one.taken) {
      EXPECT_EQ(settings.host, one.host) << one.url;
      EXPECT_EQ(settings.port, one.port) << one.url;
      EXPECT_EQ(settings.tls, one.tls) << one.url;
      EXPECT_EQ(settings.user, one.user) << one.url;
    } else {
      EXPECT_FALSE(why.empty()) << one.url;
      EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    }
  }
  std::mt19937 random(49);
  const std::string kBytes = "mqts:/@[]:.-_aZ09 \t\n\x01\x7f\xc3\xa9%?#";
  for (int i = 0; i < 20000; ++i) {
    std::string url = i % 2 == 0 ? "mqtt://" : "mqtts://";
    for (int n = std::uniform_int_distribution<int>(0, 24)(random); n > 0; --n) {
      url += kBytes[std::uniform_int_distribution<std::size_t>(0, kBytes.size() - 1)(random)];
    }
    MqttSettings settings;
    std::string why;
    if (parseBrokerUrl(url, settings, why)) {
      EXPECT_FALSE(settings.host.empty()) << url;
      EXPECT_TRUE(settings.port >= 1 && settings.port <= 65535) << url;
      for (const char c : settings.host + settings.user) {
        EXPECT_GT(static_cast<unsigned char>(c), 0x20) << url;
        EXPECT_NE(c, 0x7f) << url;
        EXPECT_NE(c, '/') << url;
      }
      EXPECT_EQ(settings.user.find(':'), std::string::npos) << url;
    } else {
      EXPECT_FALSE(why.empty()) << url;
      for (const char c : why) {
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << "a control in: " << why;
      }
    }
  }
}

// Topic levels are made of what a level may hold; the state's topics say what the held state
// says, and only what a complete reply has told.
TEST(MqttMessages, AreTheHeldStateInTopicsOfTheirOwn) {
  EXPECT_EQ(topicSafe("Mac mini/#+"), "Mac-mini---");
  EXPECT_EQ(topicSafe(std::string(100, 'a')).size(), 64u);
  MqttSettings settings;
  settings.node = "kitchen";
  Held state;
  std::map<std::string, std::string> messages = mqttStateMessages(settings, state);
  EXPECT_EQ(messages.count("quorelwatch/kitchen/microphone"), 0u);
  EXPECT_EQ(messages.at("quorelwatch/kitchen/health"), "unknown");
  state.health = "ok";
  state.microphone = "on";
  state.speaker = "off";
  state.meetingApp = "none";
  messages = mqttStateMessages(settings, state);
  EXPECT_EQ(messages.at("quorelwatch/kitchen/microphone"), "on");
  EXPECT_EQ(messages.at("quorelwatch/kitchen/speaker"), "off");
  EXPECT_EQ(messages.at("quorelwatch/kitchen/meeting-app"), "not running");
  const nlohmann::json object = nlohmann::json::parse(messages.at("quorelwatch/kitchen/state"));
  EXPECT_EQ(object["microphone"], "on");
  for (const auto& [topic, payload] : mqttDiscoveryMessages(settings)) {
    const nlohmann::json config = nlohmann::json::parse(payload);
    EXPECT_EQ(config["availability_topic"], "quorelwatch/kitchen/availability") << topic;
    EXPECT_EQ(topic.rfind("homeassistant/binary_sensor/quorelwatch_kitchen/", 0), 0u) << topic;
  }
}

// The service's configuration file: what it takes, and each fault in one line that names it.
TEST(MqttConfig, IsReadAsWrittenAndEachFaultNamesItsLine) {
  const Folder folder;
  const std::string pattern = folder.path;
  const std::string file = pattern + "/mqtt.conf";
  std::string why;
  EXPECT_FALSE(readMqttConfig(file, why).has_value());
  EXPECT_EQ(why, "") << "no file is no fault";
  const std::string password = pattern + "/password";
  std::ofstream(password) << "secret\n";
  ::chmod(password.c_str(), 0600);
  std::ofstream(file) << "# the house\n\nurl = mqtts://light@broker:8884\npassword-file = "
                      << password << "\nnode = kitchen\nprefix = home\ndiscovery = off\n";
  const std::optional<MqttSettings> read = readMqttConfig(file, why);
  ASSERT_TRUE(read.has_value()) << why;
  EXPECT_EQ(read->host + " " + std::to_string(read->port) + " " + read->user + " " + read->password +
                " " + read->node + " " + read->prefix + " [" + read->discovery + "]",
            "broker 8884 light secret kitchen home []");
  const struct {
    const char* text;
    const char* said;
  } kFaults[] = {
      {"url = mqtt://host\nport = 1\n", "line 2: no such key as port"},
      {"url mqtt://host\n", "line 1: not KEY = VALUE"},
      {"node = x\n", ": no url = mqtt://HOST"},
      {"url = mqtt://host\nnode = a/b\n", "the MQTT node is 1 to 64 letters"},
      {"url = ftp://host\n", "line 1: a broker is mqtt://"},
  };
  for (const auto& fault : kFaults) {
    std::ofstream(file) << fault.text;
    EXPECT_FALSE(readMqttConfig(file, why).has_value()) << fault.text;
    EXPECT_NE(why.find(fault.said), std::string::npos) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  }
  // Files nobody chose, from the keys' words and their near misses: each is read or refused in
  // one line that names the file, never anything else.
  std::mt19937 random(4949);
  const std::vector<std::string> kLines = {
      "url = mqtt://host", "url = mqtts://light@host:8884", "url=mqtt://h:1", "url = ftp://h",
      "node = kitchen", "node = a b", "prefix = ", "prefix = home", "discovery = off",
      "discovery = ha/x", "ca-file = ~/ca.pem", "password-file = /nonexistent", "# comment", "",
      "   ", "= value", "key", "url = mqtt://light:pw@h", "\x01 = \x7f", "port = 1",
      "url = mqtt://[::1]:65535"};
  for (int round = 0; round < 500; ++round) {
    std::string text;
    for (int n = std::uniform_int_distribution<int>(0, 5)(random); n > 0; --n) {
      text += kLines[std::uniform_int_distribution<std::size_t>(0, kLines.size() - 1)(random)] +
              (std::uniform_int_distribution<int>(0, 4)(random) == 0 ? "\r\n" : "\n");
    }
    std::ofstream(file, std::ios::trunc) << text;
    const std::optional<MqttSettings> got = readMqttConfig(file, why);
    if (got) {
      EXPECT_FALSE(got->host.empty()) << text;
      EXPECT_FALSE(got->node.empty()) << text;
    } else {
      EXPECT_EQ(why.rfind(file, 0), 0u) << text << why;
      EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    }
  }
  ::chmod(password.c_str(), 0640);
  std::ofstream(file) << "url = mqtt://light@host\npassword-file = " << password << "\n";
  EXPECT_FALSE(readMqttConfig(file, why).has_value());
  EXPECT_NE(why.find("readable by nobody else (chmod 600)"), std::string::npos) << why;
}

}  // namespace
}  // namespace quorelwatch::events

namespace quorelwatch::events {
namespace {

// A line reads as it is written: the controls of every kind that the probe and the simulator
// escape are escaped here too, by the same rule, and over texts nobody chose a line is one
// line of UTF-8 with none of them, that gives back the text where it needed no escape.
TEST(OneLine, EscapesWhatWouldChangeHowALineReads) {
  const struct {
    std::string text, shown;
  } kCases[] = {
      {"plain café", "plain café"},
      {"a\nb\rc\x1b[31m", "a\\x0ab\\x0dc\\x1b[31m"},
      {"back\\slash", "back\\\\slash"},
      {"\x7f", "\\x7f"},
      {"csi \xc2\x9b" "31m", "csi \\u009b31m"},
      {"\xc2\x80 \xc2\x9f \xc2\xa0", "\\u0080 \\u009f \xc2\xa0"},
      {"rlo \xe2\x80\xae evil", "rlo \\u202e evil"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      {"\xe2\x80\xa8 \xe2\x80\x8e \xd8\x9c", "\\u2028 \\u200e \\u061c"},
      {"\xff\xc3", "\\xff\\xc3"},
      {"\xe2\x80", "\\xe2\\x80"},
  };
  for (const auto& one : kCases) {
    EXPECT_EQ(oneLine(one.text), one.shown) << one.text;
  }
  std::mt19937 random(50);
  const std::string kPieces[] = {"a", "\\", "\n", "\x1b", "\x7f", "\xc2\x9b", "\xc2\xa0", "\xe2\x80\xae",
                                 "\xe2\x81\xa6", "\xe2\x80\xa8", "\xff", "\xc3", "\xe2\x80", "é", "\xf0\x9f\x98\x80"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int n = std::uniform_int_distribution<int>(0, 12)(random); n > 0; --n) {
      text += kPieces[std::uniform_int_distribution<std::size_t>(0, std::size(kPieces) - 1)(random)];
    }
    const std::string shown = oneLine(text);
    for (std::size_t i = 0; i < shown.size();) {
      const auto [length, c] = decodeUtf8One(std::string_view(shown).substr(i));
      ASSERT_NE(length, 0u) << "not UTF-8: " << shown;
      EXPECT_FALSE(escapedWhenShown(c)) << std::hex << c << " in " << shown;
      i += length;
    }
    if (text.find_first_of("\\\n\x1b\x7f\xc2\xe2\xff\xc3") == std::string::npos) {
      EXPECT_EQ(shown, text);
    }
  }
}

}  // namespace
}  // namespace quorelwatch::events
