/*
 * Takes one look at a platform's audio state as a JSON document and renders that document as text.
 * look runs a single snapshot with a Recorder attached, then reads the device and process lists
 * itself for display and joins the two by object id. A display read holds "value" when it
 * succeeded and "fault" when it did not, and a shortened list adds "more"; the text helpers tell
 * the cases apart by these keys. render works from the document alone, so a key renamed in look
 * must be renamed there too.
 */
#include "probe/look.h"

#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include "audio/audio_object.h"
#include "audio/property_readers.h"
#include "reply/snapshot_reply.h"
#include "service/service.h"
#include "sim/scenario.h"
#include "snapshot/attribution.h"

namespace quorelwatch::probe {
namespace {

using audio::AudioObjectID;
using audio::PropertySelector;
using nlohmann::json;
using Outcome = SnapshotObserver::Outcome;

std::string code(PropertySelector selector) {
  return sim::printable(audio::fourCharText(selector));
}

// Keeps the number and adds "code" when all four bytes are printable ASCII, read from the highest
// down. 0x77686F3F gives 'who?', while -50 is 0xFFFFFFCE, whose first byte already fails the test,
// and stays a number.
json failing(platform::Status status) {
  json fault = {{"fault", "failing status"}, {"status", status}};
  const auto bits = static_cast<std::uint32_t>(status);
  bool printable = true;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto c = static_cast<unsigned char>(bits >> shift);
    printable = printable && c >= 0x20 && c < 0x7F;
  }
  if (printable) {
    fault["code"] = code(bits);
  }
  return fault;
}

// Display reads, besides the snapshot's own: each gives the value, or why there is none, in the
// words of the audio object interface (the property is missing, a call gave a failing status,
// a string read gave no reference).
json showNumber(platform::AudioSystem& hal, AudioObjectID object, PropertySelector selector) {
  const auto where = audio::address(selector);
  if (!hal.hasProperty(object, where)) {
    // A braced list of pairs that each start with a string becomes a JSON object, here one with
    // the single key "fault".
    return {{"fault", "missing"}};
  }
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  if (const platform::Status status = hal.getPropertyData(object, where, 0, nullptr, size, &value)) {
    return failing(status);
  }
  // Process ids are signed: the bits 0xFFFFFFFF should show as -1 and not as 4294967295.
  if (selector == audio::kProcessPID) {
    return {{"value", static_cast<std::int32_t>(value)}};
  }
  return {{"value", value}};
}

// The most ids of a list, objects of a kind, or items of a fingerprint that a look shows; the
// rest are counted. A real Mac has a few dozen of each; a scenario may hold millions, and the
// look stays small whatever it holds.
constexpr std::size_t kShown = 1000;

// The first kShown of `all`, and how many more there are.
template <typename Text>
json firstShown(const std::vector<Text>& all) {
  json shown = json::array();
  for (std::size_t i = 0; i < std::min(all.size(), kShown); ++i) {
    // Each text is copied into the JSON, so views into the snapshot's data may end before the
    // document does.
    shown.push_back(std::string(all[i]));
  }
  return shown;
}
std::size_t notShown(std::size_t total) {
  // The test keeps the unsigned subtraction from wrapping: 1000 gives 0 and 1003 gives 3, where 5
  // would otherwise give a huge number.
  return total > kShown ? total - kShown : 0;
}

// Asks in three steps, whether the property exists, how many bytes it has, and then the ids, and
// returns the first obstacle as a fault. An empty list is a success with an empty "value", which
// callers must keep apart from a fault.
json showList(platform::AudioSystem& hal,
              AudioObjectID object,
              PropertySelector selector,
              std::size_t shown = std::numeric_limits<std::size_t>::max(),
              std::uint32_t scope = platform::kScopeGlobal) {
  const platform::AudioObjectPropertyAddress where{selector, scope, platform::kElementMain};
  if (!hal.hasProperty(object, where)) {
    return {{"fault", "missing"}};
  }
  std::uint32_t size = 0;
  if (const platform::Status status = hal.getPropertyDataSize(object, where, 0, nullptr, size)) {
    return failing(status);
  }
  // A remainder would be part of an id, so the size is reported and nothing is read.
  if (size % sizeof(AudioObjectID) != 0) {
    return {{"fault", "size not a whole number of ids"}, {"size", size}};
  }
  // Only the ids shown are read: a list of millions costs no copy of it.
  const std::size_t total = size / sizeof(AudioObjectID);
  // With 2500 ids and a limit of 1000, the buffer holds 1000 and "more" becomes 1500. The total
  // comes from the size call, before the ids are read.
  std::vector<AudioObjectID> ids(std::min(total, shown));
  size = static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID));
  if (size != 0) {
    if (const platform::Status status =
            hal.getPropertyData(object, where, 0, nullptr, size, ids.data())) {
      return failing(status);
    }
    // Trims the buffer to what `size` says after the read, so that slots left unfilled do not show
    // as id 0. The minimum keeps the vector from growing.
    ids.resize(std::min<std::size_t>(ids.size(), size / sizeof(AudioObjectID)));
  }
  if (total > shown) {
    return {{"value", ids}, {"more", total - shown}};
  }
  return {{"value", ids}};
}

// Makes no hasProperty check, so a property that is not there shows up as whatever status the read
// returns.
json showString(platform::AudioSystem& hal, AudioObjectID object, PropertySelector selector) {
  platform::StringReference reference = nullptr;
  std::uint32_t size = sizeof reference;
  const platform::Status status =
      hal.getPropertyData(object, audio::address(selector), 0, nullptr, size, &reference);
  std::optional<std::string> text;
  // A reference is released even when the status is a failure, and its text is taken before the
  // release. Returning early on the status would leak the reference.
  if (reference != nullptr) {
    if (status == 0) {
      text = hal.stringText(reference);
    }
    hal.releaseString(reference);
  }
  if (status != 0) {
    return failing(status);
  }
  // Reached when the call reported success but no text came of it, which is a different fault from
  // a failing status.
  if (!text) {
    return {{"fault", "no reference"}};
  }
  return {{"value", *text}};
}

std::string signName(TeamsVerdict::Sign sign) {
  // The switch has no default, so a compiler that warns about unhandled enumerators points here
  // when a Sign is added.
  switch (sign) {
    case TeamsVerdict::Sign::ownBundleIdentifier:
      return "its own bundle id";
    case TeamsVerdict::Sign::applicationBundleIdentifier:
      return "its application's bundle id";
    case TeamsVerdict::Sign::executableInBundle:
      return "its executable inside a meeting-app bundle";
    case TeamsVerdict::Sign::none:
      break;
  }
  return "none";
}

// These words go into the document as "outcome" and are printed as the decision, so anything that
// reads either sees a change of wording. The last return covers a value that matches no
// enumerator.
std::string outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::unsupported:
      return "unsupported: macOS older than 14.2, or not macOS";
    case Outcome::listenersNotReady:
      return "unknown: a device listener is not in place";
    case Outcome::readFailed:
      return "unknown: a property read failed";
    case Outcome::platformFailed:
      return "unknown: the running-applications service failed";
    case Outcome::outOfMemory:
      return "unknown: memory ran out";
    case Outcome::noDevices:
      return "unknown: the device list is empty";
    case Outcome::deadDevice:
      return "unknown: a device the meeting app uses is not alive";
    case Outcome::devicesChanged:
      return "unknown: the devices changed during the snapshot";
    case Outcome::complete:
      return "ok: complete";
  }
  return "unknown";
}

// Everything the snapshot reports, kept for the document.
class Recorder final : public SnapshotObserver {
 public:
  // Overwritten with each report, so after a snapshot that ended in readFailed it names the last
  // read announced. look takes that as the read that failed.
  void reading(AudioObjectID object, PropertySelector selector) override {
    lastRead = {object, selector};
  }
  void sawMeetingApps(const std::vector<ApplicationHandle>& applications,
                      const std::vector<std::string_view>& bundlePaths) override {
    // The full count is taken before the loop stops at kShown; look works out from it how many
    // were left out.
    meetingAppCount = applications.size();
    for (const ApplicationHandle& app : applications) {
      if (meetingApps.size() == kShown) {
        break;
      }
      meetingApps.push_back({
          {"pid", app->processIdentifier()},
          {"identity", processIdentity(app->processIdentifier(), app->launchDate())},
          {"bundleIdentifier", app->bundleIdentifier() ? json(std::string(*app->bundleIdentifier()))
                                                        : json(nullptr)},
          {"bundlePath", app->bundlePath() ? json(std::string(*app->bundlePath())) : json(nullptr)},
      });
    }
    bundlePathCount = bundlePaths.size();
    // `this->` is needed because the parameter has the same name as the member.
    this->bundlePaths = firstShown(bundlePaths);
    // Set last, once the lists are filled. look reads it to decide whether it has to ask for the
    // applications itself.
    sawApps = true;
  }
  void skipped(AudioObjectID process, Skip why, std::int32_t pid) override {
    // The walk goes through the list in order: only the objects the look shows are kept.
    if (walked++ >= kShown) {
      return;
    }
    json verdict = {{"kind", "skipped"}};
    switch (why) {
      case Skip::idle:
        verdict["reason"] = "idle: neither input nor output running, not read further";
        break;
      case Skip::nonPositivePid:
        verdict["reason"] = "process id " + std::to_string(pid) + " is not positive";
        break;
      case Skip::ownProcess:
        verdict["reason"] = "its process id is the tool's own";
        break;
    }
    // Keyed by object id, as look finds the verdict for a row by id; a second report for the same
    // id replaces the first.
    verdicts[process] = verdict;
  }
  void judged(AudioObjectID process, std::int32_t, std::string_view,
              const TeamsVerdict& verdict) override {
    if (walked++ >= kShown) {
      return;
    }
    // "sign" is present for a meeting app only, and "bundlePath" only when the executable's place
    // decided. render tests for these keys, so leaving one out is how a verdict says that it does
    // not apply.
    json shown = {{"kind", verdict.isTeams ? "meeting app" : "not the meeting app"}};
    if (verdict.isTeams) {
      shown["sign"] = signName(verdict.sign);
      if (verdict.sign == TeamsVerdict::Sign::executableInBundle) {
        shown["bundlePath"] = std::string(verdict.bundlePath);
      }
    }
    // "executablePath" is null when the application gives no path, and absent when no application
    // has this process id; "application" then holds the explanation. render prints the two cases
    // differently.
    if (verdict.application) {
      const auto executable = verdict.application->executablePath();
      shown["executablePath"] = executable ? json(std::string(*executable)) : json(nullptr);
    } else {
      shown["application"] = "none runs with this process id";
    }
    verdicts[process] = shown;
  }
  void sawFingerprintItems(const TextList& topologyItems,
                           const std::vector<std::string>& identities) override {
    topologyItemCount = topologyItems.size();
    identityCount = identities.size();
    for (std::size_t i = 0; i < std::min(topologyItems.size(), kShown); ++i) {
      this->topologyItems.push_back(std::string(topologyItems[i]));
    }
    this->identities = firstShown(identities);
  }
  void finished(Outcome outcome) override { this->outcome = outcome; }

  std::optional<std::pair<AudioObjectID, PropertySelector>> lastRead;
  json meetingApps = json::array();
  json bundlePaths = json::array();
  std::map<AudioObjectID, json> verdicts;
  json topologyItems = json::array();
  json identities = json::array();
  std::size_t walked = 0;  // process objects the snapshot went through
  std::size_t meetingAppCount = 0, bundlePathCount = 0, topologyItemCount = 0, identityCount = 0;
  Outcome outcome = Outcome::complete;
  bool sawApps = false;
};

const char* listenerPurpose(PropertySelector selector) {
  switch (selector) {
    case audio::kDevices:
      return "the device list";
    case audio::kDefaultInputDevice:
      return "the default input device";
    case audio::kDefaultOutputDevice:
      return "the default output device";
    case audio::kDefaultSystemOutputDevice:
      return "the default system output device";
    case audio::kServiceRestarted:
      return "audio-server restarts (the replies do not rest on it)";
  }
  return "";
}

// Both forms carry "status", so render can compare it with 0 without first asking whether there
// was a fault.
json statusOf(platform::Status status) {
  return status == 0 ? json{{"status", 0}} : failing(status);
}

}  // namespace

json look(platform::Platform& platform,
          const std::string& source,
          const std::function<void()>& beforeSnapshot) {
  // The service is built before beforeSnapshot runs, so a change the callback makes to the
  // platform meets a service already in place. The snapshot and the display reads below then see
  // the changed state.
  Service service(platform);
  if (beforeSnapshot) {
    beforeSnapshot();
  }
  Recorder recorder;
  const SnapshotReply reply = service.snapshotter().snapshot(1, &recorder);

  json document;
  document["source"] = source;
  const std::optional<platform::OsVersion> version = platform.operatingSystemVersion();
  document["macos"] = version ? json{version->major, version->minor, version->patch} : json(nullptr);
  // Without a version this is false as well, and the && keeps the empty optional from being
  // dereferenced.
  document["supported"] = version && !(*version < Snapshotter::kMinimumVersion);

  const audio::ListenerSetup& setup = service.watch().setup();
  json listeners = {{"runLoop", statusOf(setup.deliveryStatus)}, {"registrations", json::array()}};
  for (const auto& registration : setup.registrations) {
    json entry = statusOf(registration.status);
    entry["selector"] = code(registration.selector);
    entry["purpose"] = listenerPurpose(registration.selector);
    listeners["registrations"].push_back(entry);
  }
  listeners["ready"] = service.watch().listenersReady();
  document["listeners"] = listeners;

  platform::AudioSystem& hal = platform.audioSystem();
  // A read of its own, made after the snapshot, so on a live system it can differ from what the
  // snapshot saw.
  const json deviceList = showList(hal, platform::kSystemObject, audio::kDevices, kShown);
  document["deviceList"] = deviceList;
  document["devices"] = json::array();
  // After a fault "devices" stays an empty array and the reason is in "deviceList". A failed alive
  // read affects its own row only; the device is still listed.
  if (deviceList.contains("value")) {
    for (const AudioObjectID device : deviceList["value"].get<std::vector<AudioObjectID>>()) {
      document["devices"].push_back(
          {{"id", device}, {"livn", showNumber(hal, device, audio::kDeviceIsAlive)}});
    }
  }

  const json processList =
      showList(hal, platform::kSystemObject, audio::kProcessObjectList, kShown);
  document["processList"] = processList;
  document["processes"] = json::array();
  if (processList.contains("value")) {
    for (const AudioObjectID process : processList["value"].get<std::vector<AudioObjectID>>()) {
      // Each property is read separately and keeps its own fault, so one failing read leaves the
      // rest of the row intact.
      json row = {{"id", process},
                  {"piri", showNumber(hal, process, audio::kIsRunningInput)},
                  {"piro", showNumber(hal, process, audio::kIsRunningOutput)},
                  {"ppid", showNumber(hal, process, audio::kProcessPID)},
                  {"pbid", showString(hal, process, audio::kProcessBundleID)},
                  {"pdv#", showList(hal, process, audio::kProcessDevices, kShown)},
                  // The tool reads the global scope only; whether that lists the input devices
                  // too shows beside the input and the output scope's lists.
                  {"pdv#input",
                   showList(hal, process, audio::kProcessDevices, kShown, platform::kScopeInput)},
                  {"pdv#output",
                   showList(hal, process, audio::kProcessDevices, kShown, platform::kScopeOutput)}};
      // The order of the tests matters: a recorded verdict wins, then the object at which the
      // snapshot failed, then the rest. If the list is 5, 6, 7 and a read of 6 failed, 5 shows its
      // verdict, 6 "failed here" and 7 "not reached".
      if (const auto found = recorder.verdicts.find(process); found != recorder.verdicts.end()) {
        row["verdict"] = found->second;
      } else if (recorder.outcome == Outcome::readFailed && recorder.lastRead &&
                 recorder.lastRead->first == process) {
        row["verdict"] = {{"kind", "failed here"},
                          {"reason", "the snapshot stopped at its " +
                                         code(recorder.lastRead->second) + " read"}};
      } else {
        row["verdict"] = {{"kind", "not reached"}, {"reason", "the snapshot had ended before it"}};
      }
      document["processes"].push_back(std::move(row));
    }
  }

  // A snapshot that stopped before the running applications leaves them to a display read.
  document["meetingAppsReadBy"] = recorder.sawApps ? "the snapshot" : "the probe";
  // Feeds the Recorder as the snapshot would have, so the lists and counts below are filled in the
  // same way whichever side did the reading.
  if (!recorder.sawApps) {
    try {
      const std::vector<ApplicationHandle> apps = teamsApplications(platform.workspace());
      recorder.sawMeetingApps(apps, teamsBundlePaths(apps));
    } catch (const std::exception&) {
      // The key is set only on failure, and the look goes on with the rest; render therefore reads
      // it with a default of false.
      document["meetingAppsFailed"] = true;
    }
  }
  // Moved, not copied: a path or a list may be long.
  document["meetingApps"] = std::move(recorder.meetingApps);
  document["bundlePaths"] = std::move(recorder.bundlePaths);
  document["identities"] = std::move(recorder.identities);
  document["topologyItems"] = std::move(recorder.topologyItems);
  // What was not shown of each, counted.
  const std::pair<const char*, std::size_t> kCounted[] = {
      {"meetingApps", recorder.meetingAppCount},
      {"bundlePaths", recorder.bundlePathCount},
      {"identities", recorder.identityCount},
      {"topologyItems", recorder.topologyItemCount}};
  // "notShown" comes into being with the first shortened list, so a document without the key means
  // that these four lists are whole.
  for (const auto& [name, total] : kCounted) {
    if (notShown(total) > 0) {
      document["notShown"][name] = notShown(total);
    }
  }
  document["outcome"] = outcomeName(recorder.outcome);
  // The object need not be a process: a failed read of a device or of the system object is named
  // here, though no process row can show it.
  if (recorder.outcome == Outcome::readFailed && recorder.lastRead) {
    document["failedRead"] = {{"object", recorder.lastRead->first},
                              {"selector", code(recorder.lastRead->second)}};
  }
  // A reply that cannot be encoded leaves an empty string, which keeps "reply" a string as render
  // expects.
  document["reply"] = encodeReply(reply).value_or("");
  return document;
}

namespace {

// Texts put together by appending: GCC 12 warns falsely about "text" + std::string temporaries.
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (const std::string_view piece : pieces) {
    text.append(piece);
  }
  return text;
}

// Puts any display read into words: a missing property gives (missing), a status with a code gives
// (failing status 'who?'), and one without gives (failing status -50). Texts come out in double
// quotes, which sets an empty one apart from a fault.
std::string shownValue(const json& read) {
  if (!read.contains("value")) {
    std::string text = "(";
    text += sim::printable(read.value("fault", "?"), 200);
    if (read.contains("code")) {
      text += " '";
      text += sim::printable(read["code"].get<std::string>(), 200);
      text += "'";
    } else if (read.contains("status")) {
      text += " ";
      text += std::to_string(read["status"].get<std::int64_t>());
    }
    text += ")";
    return text;
  }
  const json& value = read["value"];
  if (value.is_string()) {
    return joined({"\"", sim::printable(value.get<std::string>(), 200), "\""});
  }
  // Ids are joined by commas, and a shortened list ends with its rest, as in "41,42, and 1500
  // more".
  if (value.is_array()) {
    std::string ids;
    for (const json& id : value) {
      if (!ids.empty()) {
        ids.push_back(',');
      }
      ids += id.dump();
    }
    if (read.contains("more")) {
      ids += ", and " + read["more"].dump() + " more";
    }
    return ids.empty() ? "none" : ids;
  }
  return value.dump();
}

// Any number but 0 counts as on. A fault has no "value" and falls through to shownValue, so a
// failed read does not pass for "off".
std::string flag(const json& read) {
  if (read.contains("value") && read["value"].is_number()) {
    return read["value"].get<std::uint64_t>() != 0 ? "on" : "off";
  }
  return shownValue(read);
}

// Takes null as well, which look stores for a missing bundle id or path; shownText does not.
std::string text(const json& value) {
  return value.is_string() ? sim::printable(value.get<std::string>(), 200) : "(none)";
}

}  // namespace

// Every text of the look is shown escaped: a scenario's path or a bundle id may hold anything.
std::string shownText(const json& text) {
  // Expects a string: get throws on null or a number, so a value that may be null goes through
  // text instead.
  return sim::printable(text.get<std::string>(), 200);
}

// On a const document, operator[] requires the key to exist. Keys that look sets only in some
// cases are therefore tested with contains or read with a default, and a key newly read here needs
// the same care.
std::string render(const json& look) {
  std::ostringstream out;
  out << "quorelwatch-probe: one look at " << shownText(look["source"]) << "\n\n";
  if (look["macos"].is_null()) {
    out << "macOS: none (this is not macOS), so every reply is \"unsupported\"\n";
  } else {
    out << "macOS: " << look["macos"][0] << "." << look["macos"][1] << "." << look["macos"][2]
        << (look["supported"].get<bool>() ? ", supported (14.2 or later)"
                                          : ", older than 14.2: every reply is \"unsupported\"")
        << "\n";
  }

  const auto status = [](const json& entry) {
    // A listener entry has no "value", so shownValue takes its fault branch, giving for example
    // "failed (failing status -50)".
    return entry["status"] == 0 ? std::string("ok") : joined({"failed ", shownValue(entry)});
  };
  out << "\nListeners, as the tool registers them\n";
  out << "  HAL run loop set to NULL (notifications off the main thread)  "
      << status(look["listeners"]["runLoop"]) << "\n";
  for (const json& entry : look["listeners"]["registrations"]) {
    out << "  '" << shownText(entry["selector"]) << "' "
        << shownText(entry["purpose"]) << "  " << status(entry) << "\n";
  }
  out << "  all device listeners in place: " << (look["listeners"]["ready"].get<bool>() ? "yes" : "no")
      << "\n";

  out << "\nDevices ('dev#' of the system object)";
  // Three cases are kept apart: a list that could not be read shows its fault, an empty one shows
  // "none", and any other gets a line for each device.
  if (!look["deviceList"].contains("value")) {
    out << ": " << shownValue(look["deviceList"]) << "\n";
  } else {
    out << (look["devices"].empty() ? ": none\n" : "\n");
    for (const json& device : look["devices"]) {
      const json& alive = device["livn"];
      // Any value but 0 counts as alive; a read that failed shows its fault, so it is not mistaken
      // for a dead device.
      out << "  " << device["id"] << "  "
          << (alive.contains("value") ? (alive["value"] != 0 ? "alive" : "not alive (livn 0)")
                                      : joined({"livn ", shownValue(alive)}))
          << "\n";
    }
    if (look["deviceList"].contains("more")) {
      out << "  and " << look["deviceList"]["more"] << " more devices, not shown\n";
    }
  }

  out << "\nAudio process objects ('prs#' of the system object)";
  if (!look["processList"].contains("value")) {
    out << ": " << shownValue(look["processList"]) << "\n";
  } else {
    out << (look["processes"].empty() ? ": none\n" : "\n");
    for (const json& process : look["processes"]) {
      out << "  " << process["id"] << "  input " << flag(process["piri"]) << ", output "
          << flag(process["piro"]) << ", pid " << shownValue(process["ppid"]) << ", bundle id "
          << shownValue(process["pbid"]) << ", devices " << shownValue(process["pdv#"])
          << " (input scope " << shownValue(process["pdv#input"]) << ", output scope "
          << shownValue(process["pdv#output"]) << ")\n";
      const json& verdict = process["verdict"];
      // "kind" is in every verdict look stores; the parts after it are optional and print in a
      // fixed order. An idle object reads "skipped: idle: ...", a meeting app "meeting app, by its
      // own bundle id (executable ...)".
      out << "      " << shownText(verdict["kind"]);
      if (verdict.contains("sign")) {
        out << ", by " << shownText(verdict["sign"]);
      }
      if (verdict.contains("bundlePath")) {
        out << " " << text(verdict["bundlePath"]);
      }
      if (verdict.contains("reason")) {
        out << ": " << shownText(verdict["reason"]);
      }
      if (verdict.contains("executablePath")) {
        out << " (executable " << text(verdict["executablePath"]) << ")";
      }
      if (verdict.contains("application")) {
        out << " (" << shownText(verdict["application"]) << ")";
      }
      out << "\n";
    }
    if (look["processList"].contains("more")) {
      out << "  and " << look["processList"]["more"] << " more audio process objects, not shown\n";
    }
  }

  out << "\nMeeting-app instances";
  // A failed service must not read as "none running", so it is tested before the empty list.
  if (look.value("meetingAppsFailed", false)) {
    out << ": the running-applications service failed\n";
  } else {
    out << (look["meetingApps"].empty() ? ": none running\n" : "\n");
  }
  for (const json& app : look["meetingApps"]) {
    out << "  " << shownText(app["identity"]) << "  " << text(app["bundleIdentifier"])
        << "  " << text(app["bundlePath"]) << "\n";
  }
  // Identities are printed nowhere else in the text, so they appear only when there is no instance
  // line to carry them.
  if (look["meetingApps"].empty() && !look["identities"].empty()) {
    out << "  identities taken from the meeting processes instead:";
    for (const json& identity : look["identities"]) {
      out << " " << shownText(identity);
    }
    out << "\n";
  }

  out << "\nDecision: " << shownText(look["outcome"]);
  // look sets this key only for a failed property read; other outcomes end after their own words.
  if (look.contains("failedRead")) {
    out << " (the '" << shownText(look["failedRead"]["selector"]) << "' read of object "
        << look["failedRead"]["object"] << ")";
  }
  // The whole line, as the tool writes it: a reply is longer than what other texts are cut to.
  out << "\n\nReply line\n" << sim::printable(look["reply"].get<std::string>(), 1000) << "\n";
  return out.str();
}

}  // namespace quorelwatch::probe
