/*
 * Turns the text of a scenario into checked frames, then plays those frames into the simulated
 * platform. parseScenario parses the JSON while DuplicateCheck watches the parser's events, then
 * walks the finished tree through Node, which carries each value's place so that a refusal can
 * name it. readFrame flattens one frame's devices, processes and system lists into properties
 * keyed by object and selector. prepare applies what belongs to the scenario as a whole, and
 * FramePlayer::next loads one frame a call and fires its events. Errors in the format, the JSON or
 * the file come out as ScenarioError, with document text passed through printable first.
 */
#include "sim/scenario.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "audio/audio_object.h"

namespace quorelwatch::sim {
namespace {

using nlohmann::json;
using standin::SimProperty;

// Notifications delivered before one request; more is surely a mistake in the scenario.
constexpr std::uint64_t kMaxNotificationsBefore = 1000000;

// A JSON value and the place it stands in the document, for messages.
class Node {
 public:
  // Holds a reference to the value, not a copy, so the parsed document must outlive every Node
  // made from it. The local `document` in parseScenario does.
  Node(const json& value, std::string place) : value_(value), place_(std::move(place)) {}

  const json& value() const { return value_; }
  const std::string& place() const { return place_; }

  // The root has an empty place, so its messages start with "scenario: "; a nested value gives its
  // path, such as "frames[2].processes[0].ppid: ".
  [[noreturn]] void fail(const std::string& message) const {
    throw ScenarioError((place_.empty() ? std::string("scenario") : place_) + ": " + message);
  }

  // An object whose keys are all among `allowed`.
  const Node& object(std::initializer_list<std::string_view> allowed) const {
    if (!value_.is_object()) {
      fail("expected an object");
    }
    for (const auto& [key, unused] : value_.items()) {
      bool known = false;
      for (const std::string_view name : allowed) {
        known = known || key == name;
      }
      if (!known) {
        // Failing through the child puts the unknown name itself in the place, as in
        // "frames[0].foo: unknown member".
        child(key).fail("unknown member");
      }
    }
    return *this;
  }
  bool has(const std::string& key) const { return value_.contains(key); }
  // The key must be present: at() throws the library's own exception otherwise, and the walk over
  // the tree runs outside the try block of parseScenario. Callers check has() first or go through
  // required(). The key is made printable because object() also passes names taken straight from
  // the document.
  Node child(const std::string& key) const {
    const std::string shown = printable(key);
    return Node(value_.at(key), place_.empty() ? shown : place_ + "." + shown);
  }
  Node required(const std::string& key) const {
    if (!has(key)) {
      fail("missing member \"" + key + "\"");
    }
    return child(key);
  }

  // The elements refer into this array and take its place plus their index, so the second device
  // of the first frame is "frames[0].devices[1]".
  std::vector<Node> array() const {
    if (!value_.is_array()) {
      fail("expected an array");
    }
    std::vector<Node> elements;
    for (std::size_t i = 0; i < value_.size(); ++i) {
      elements.emplace_back(value_[i], place_ + "[" + std::to_string(i) + "]");
    }
    return elements;
  }

  // Takes only numbers written as integers: 1.0 is held as floating point and is refused. `what`
  // completes the message "expected ...".
  std::int64_t integer(std::int64_t low, std::int64_t high, const char* what) const {
    // Must come before the signed test, since is_number_integer() is true for unsigned values too.
    // Read as signed, 18446744073709551615 would turn into -1 and pass wherever `low` is negative.
    // `low` is not compared here, which relies on callers passing 0 or less.
    if (value_.is_number_unsigned()) {
      const auto v = value_.get<std::uint64_t>();
      if (high >= 0 && v <= static_cast<std::uint64_t>(high)) {
        return static_cast<std::int64_t>(v);
      }
    } else if (value_.is_number_integer()) {
      const auto v = value_.get<std::int64_t>();
      if (v >= low && v <= high) {
        return v;
      }
    }
    fail(std::string("expected ") + what);
  }
  std::uint32_t uint32(const char* what = "a whole number from 0 to 4294967295") const {
    return static_cast<std::uint32_t>(integer(0, std::numeric_limits<std::uint32_t>::max(), what));
  }
  std::string text() const {
    if (!value_.is_string()) {
      fail("expected a string");
    }
    return value_.get<std::string>();
  }
  // No test for infinity or NaN is needed: JSON cannot spell them, and the library's parser
  // refuses a literal too large for a double.
  double finiteNumber() const {
    if (!value_.is_number()) {
      fail("expected a number");
    }
    return value_.get<double>();
  }

 private:
  const json& value_;
  std::string place_;
};

// Matches a four-byte name against `allowed` only, so a code that is valid elsewhere is still
// refused here. A value that is not a string becomes the empty name and ends in the same message,
// which lists the accepted codes.
audio::PropertySelector selectorNamed(const Node& node,
                                      std::initializer_list<audio::PropertySelector> allowed) {
  const std::string name = node.value().is_string() ? node.text() : std::string();
  if (name.size() == 4) {
    char code[5] = {name[0], name[1], name[2], name[3], '\0'};
    const audio::PropertySelector selector = audio::fourCharCode(code);
    for (const audio::PropertySelector candidate : allowed) {
      if (candidate == selector) {
        return selector;
      }
    }
  }
  std::string names;
  for (const audio::PropertySelector candidate : allowed) {
    // A selector packs its first character in the top byte: 0x70706964 unpacks to "ppid".
    const char code[] = {'"', char(candidate >> 24), char(candidate >> 16), char(candidate >> 8),
                         char(candidate), '"', '\0'};
    names += (names.empty() ? "" : ", ") + std::string(code);
  }
  node.fail("expected one of " + names);
}

// What "failingListeners" and "failingAfterRestart" may name. The array behind an initializer_list
// lives as long as the list object, so these lists stay valid because they stand at namespace
// scope.
const std::initializer_list<audio::PropertySelector> kListenedTo = {
    audio::kDevices, audio::kDefaultInputDevice, audio::kDefaultOutputDevice,
    audio::kDefaultSystemOutputDevice};
// What a notification during a snapshot may be: a device change, or an audio-server restart.
const std::initializer_list<audio::PropertySelector> kNotified = {
    audio::kDevices, audio::kDefaultInputDevice, audio::kDefaultOutputDevice,
    audio::kDefaultSystemOutputDevice, audio::kServiceRestarted};
// The reads that can set off a "notifyDuring" notification.
const std::initializer_list<audio::PropertySelector> kRead = {
    audio::kProcessObjectList, audio::kDevices,        audio::kIsRunningInput,
    audio::kIsRunningOutput,   audio::kProcessPID,     audio::kProcessBundleID,
    audio::kProcessDevices,    audio::kDeviceIsAlive};

// {"fault": "missing"} or {"fault": "failing"}, when the node is such an object.
std::optional<SimProperty> fault(const Node& node) {
  if (!node.value().is_object()) {
    return std::nullopt;
  }
  // No property takes an object as its ordinary value, so any object found here has to be a fault,
  // with "fault" as its one member.
  node.object({"fault"});
  const std::string kind = node.required("fault").text();
  if (kind == "missing") {
    return SimProperty::missing();
  }
  if (kind == "failing") {
    // Both the size query and the read fail, so it fails whichever reader meets it.
    return SimProperty::number(0).failingSizeQuery().failingRead();
  }
  node.child("fault").fail("expected \"missing\" or \"failing\"");
}

void addProperty(Frame& frame,
                 audio::AudioObjectID object,
                 audio::PropertySelector selector,
                 SimProperty value) {
  frame.properties.push_back({object, selector, std::move(value)});
}

// A property of an object: absent means the object lacks it.
template <typename MakeValue>
void readProperty(Frame& frame,
                  const Node& owner,
                  const std::string& key,
                  audio::AudioObjectID object,
                  audio::PropertySelector selector,
                  MakeValue makeValue) {
  if (!owner.has(key)) {
    return;
  }
  const Node node = owner.child(key);
  // Faults are taken out first, so makeValue is never handed an object and need not know about
  // faults.
  if (auto f = fault(node)) {
    addProperty(frame, object, selector, std::move(*f));
  } else {
    addProperty(frame, object, selector, makeValue(node));
  }
}

// The ids are not matched against the frame's devices, nor checked for repeats: a process may name
// a device that the frame does not list.
SimProperty idList(const Node& node) {
  std::vector<audio::AudioObjectID> ids;
  for (const Node& element : node.array()) {
    ids.push_back(element.uint32("an object id from 0 to 4294967295"));
  }
  return SimProperty::objectList(std::move(ids));
}

// An absent member and null both give nullopt, while "" stays a text that is present and empty.
std::optional<std::string> optionalText(const Node& owner, const std::string& key) {
  if (!owner.has(key) || owner.value().at(key).is_null()) {
    return std::nullopt;
  }
  return owner.child(key).text();
}

// Refuses unknown members before reading anything, then reads the members in a fixed order,
// whatever their order in the file. `ownPid` replaces "self" as a process id.
Frame readFrame(const Node& node, std::int32_t ownPid) {
  node.object({"devices", "processes", "failingSystemReads", "applications",
               "notificationsBefore", "serviceRestart", "notifyDuring"});
  Frame frame;

  // Ids, and process ids of applications, name one thing each within a frame.
  const auto unique = [](std::set<std::int64_t>& seen, const Node& node, std::int64_t id,
                         const char* what) {
    if (!seen.insert(id).second) {
      node.fail(std::string("duplicate ") + what + " " + std::to_string(id));
    }
  };
  // 64-bit entries hold unsigned object ids and signed pids alike without folding them together:
  // pid -1 and id 4294967295 stay distinct.
  std::set<std::int64_t> seenDevices;
  std::set<std::int64_t> seenProcesses;
  std::set<std::int64_t> seenApplications;

  std::vector<audio::AudioObjectID> deviceIds;
  if (node.has("devices")) {
    for (const Node& device : node.child("devices").array()) {
      device.object({"id", "livn"});
      const audio::AudioObjectID id = device.required("id").uint32();
      unique(seenDevices, device.child("id"), id, "device id");
      deviceIds.push_back(id);
      // Unlike the other properties, an absent "livn" means alive, not lacking. readProperty adds
      // nothing for an absent key, so the device still gets exactly one value. To make a device
      // lack the property, a scenario writes {"fault": "missing"}.
      if (!device.has("livn")) {
        addProperty(frame, id, audio::kDeviceIsAlive, SimProperty::number(1));
      }
      readProperty(frame, device, "livn", id, audio::kDeviceIsAlive,
                   [](const Node& n) { return SimProperty::number(n.uint32()); });
    }
  }

  std::vector<audio::AudioObjectID> processIds;
  if (node.has("processes")) {
    for (const Node& process : node.child("processes").array()) {
      process.object({"id", "piri", "piro", "ppid", "pbid", "pdv#"});
      const audio::AudioObjectID id = process.required("id").uint32();
      unique(seenProcesses, process.child("id"), id, "process object id");
      processIds.push_back(id);
      const auto flag = [](const Node& n) { return SimProperty::number(n.uint32()); };
      readProperty(frame, process, "piri", id, audio::kIsRunningInput, flag);
      readProperty(frame, process, "piro", id, audio::kIsRunningOutput, flag);
      readProperty(frame, process, "ppid", id, audio::kProcessPID, [&](const Node& n) {
        if (n.value() == "self") {
          return SimProperty::number(static_cast<std::uint32_t>(ownPid));
        }
        // The range is checked as signed, then the same 32 bits are stored unsigned: -1 is kept as
        // 4294967295.
        return SimProperty::number(static_cast<std::uint32_t>(static_cast<std::int32_t>(
            n.integer(std::numeric_limits<std::int32_t>::min(),
                      std::numeric_limits<std::int32_t>::max(),
                      "a signed 32-bit process id, \"self\" or a fault"))));
      });
      // null: a successful read that hands back no string, as for a process without a bundle.
      readProperty(frame, process, "pbid", id, audio::kProcessBundleID, [](const Node& n) {
        // null and "" are different cases: the first reads successfully without handing back a
        // string, the second hands back an empty one.
        return n.value().is_null() ? SimProperty::string("").withoutReference()
                                   : SimProperty::string(n.text());
      });
      readProperty(frame, process, "pdv#", id, audio::kProcessDevices, idList);
    }
  }

  std::set<audio::PropertySelector> failing;
  if (node.has("failingSystemReads")) {
    for (const Node& name : node.child("failingSystemReads").array()) {
      failing.insert(selectorNamed(name, {audio::kProcessObjectList, audio::kDevices}));
    }
  }
  // Both system lists are added even when the frame gives no devices or processes; they are then
  // empty, not missing. A list named in "failingSystemReads" fails at the size query and at the
  // read, so either way of asking for it meets the failure.
  for (const auto& [selector, ids] : {std::pair{audio::kProcessObjectList, &processIds},
                                      std::pair{audio::kDevices, &deviceIds}}) {
    SimProperty list = SimProperty::objectList(*ids);
    if (failing.count(selector) != 0) {
      list.failingSizeQuery().failingRead();
    }
    addProperty(frame, platform::kSystemObject, selector, std::move(list));
  }

  if (node.has("applications")) {
    for (const Node& app : node.child("applications").array()) {
      app.object({"pid", "bundleIdentifier", "bundlePath", "executablePath", "launchDate"});
      standin::SimApplicationInfo info;
      info.pid = static_cast<std::int32_t>(app.required("pid").integer(
          std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
          "a signed 32-bit process id"));
      unique(seenApplications, app.child("pid"), info.pid, "application pid");
      info.bundleIdentifier = optionalText(app, "bundleIdentifier");
      info.bundlePath = optionalText(app, "bundlePath");
      info.executablePath = optionalText(app, "executablePath");
      // null is the same as leaving the date out, as it is for the texts above.
      if (app.has("launchDate") && !app.value().at("launchDate").is_null()) {
        info.launchDate = app.child("launchDate").finiteNumber();
      }
      frame.applications.push_back(std::move(info));
    }
  }

  if (node.has("notificationsBefore")) {
    frame.notificationsBefore = static_cast<std::uint64_t>(
        node.child("notificationsBefore")
            .integer(0, kMaxNotificationsBefore, "a whole number from 0 to 1000000"));
  }
  if (node.has("serviceRestart")) {
    const Node restart = node.child("serviceRestart");
    if (!restart.value().is_boolean()) {
      restart.fail("expected true or false");
    }
    frame.serviceRestart = restart.value().get<bool>();
  }
  if (node.has("notifyDuring")) {
    const Node during = node.child("notifyDuring");
    during.object({"read", "notify"});
    const audio::PropertySelector read = selectorNamed(during.required("read"), kRead);
    // Without "notify", the notification is a change of the device list.
    const audio::PropertySelector notify =
        during.has("notify") ? selectorNamed(during.child("notify"), kNotified) : audio::kDevices;
    frame.notifyDuring = std::make_pair(read, notify);
  }
  return frame;
}

// Refuses a member name that an object already holds: the JSON library would keep the last.
class DuplicateCheck {
 public:
  // Called by the parser for each event, in document order. Returning true keeps every value, so
  // this only observes. `levels_` mirrors the containers open at the moment, innermost last.
  bool operator()(int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        levels_.push_back({false});
        break;
      case json::parse_event_t::array_start:
        levels_.push_back({true});
        break;
      case json::parse_event_t::key: {
        Level& level = levels_.back();
        // Stored before the duplicate test, because place() reads it to name the offending member.
        level.key = parsed.get<std::string>();
        if (!level.keys.insert(level.key).second) {
          // A ScenarioError is not a json::exception, so it passes the catch in parseScenario and
          // is not reported as "not JSON".
          throw ScenarioError(place() + ": duplicate member");
        }
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        // The closed container leaves the stack first, because it is itself an element of the one
        // around it. In {"frames": [{"id": 1}, {"id": 2, "id": 3}]} the end of the first object
        // moves the array's index to 1, so the repeat is reported at "frames[1].id".
        levels_.pop_back();
        elementDone();
        break;
      case json::parse_event_t::value:
        elementDone();
        break;
    }
    return true;
  }

 private:
  // An open array uses only `index`, an open object only `key` and `keys`.
  struct Level {
    bool array;
    std::size_t index = 0;
    std::string key;
    std::unordered_set<std::string> keys;
  };

  void elementDone() {
    // Values of an object's members are not counted, and once the root has closed no level is
    // left.
    if (!levels_.empty() && levels_.back().array) {
      ++levels_.back().index;
    }
  }
  std::string place() const {
    std::string place;
    for (const Level& level : levels_) {
      if (level.array) {
        place += "[" + std::to_string(level.index) + "]";
      } else {
        place += (place.empty() ? "" : ".") + printable(level.key);
      }
    }
    return place;
  }

  std::vector<Level> levels_;
};

// The library's message without its exception id ("[json.exception.parse_error.101] "), and
// with the text it quotes from the document made printable.
std::string describe(const json::exception& error) {
  // A view into the exception's own text, valid only while `error` lives; printable makes the copy
  // that is returned.
  std::string_view message = error.what();
  if (message.substr(0, 1) == "[") {
    if (const std::size_t end = message.find("] "); end != std::string_view::npos) {
      message.remove_prefix(end + 2);
    }
  }
  return printable(message, 200);
}

}  // namespace

std::string printable(std::string_view text, std::size_t limit) {
  std::string shown;
  std::size_t characters = 0;
  char escape[8];
  for (std::size_t i = 0; i < text.size();) {
    // Tested only while text remains, so a text of exactly `limit` characters is shown whole,
    // without the ellipsis.
    if (characters == limit) {
      shown += "\u2026";
      break;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    // The length of a well-formed UTF-8 sequence starting here, or 0.
    std::size_t length = 0;
    std::uint32_t c = 0;
    if (byte < 0x80) {
      length = 1;
      // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only begin overlong forms, and
      // bytes above 0xF4 would pass U+10FFFF. None can start a sequence, so `length` stays 0 for
      // them.
      c = byte;
    } else if (byte >= 0xC2 && byte <= 0xF4) {
      length = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
      // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3
      // and 4. For the bytes C3 A9, C3 leaves 3, and adding the low six bits of A9 gives 0xE9.
      c = byte & (0x3F >> (length - 1));
      for (std::size_t k = 1; k < length; ++k) {
        // Past the end a 0 stands in, which is no continuation byte, so a sequence cut off by the
        // end of the text counts as malformed.
        const auto next = i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
        if ((next & 0xC0) != 0x80) {
          length = 0;
          break;
        }
        c = (c << 6) | (next & 0x3F);
      }
      // Well-formed bits can still spell a forbidden value: E0 80 80 decodes to 0, which needs one
      // byte, and F4 90 80 80 to 0x110000, beyond the last code point. Surrogates are refused as
      // well.
      const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
      if (length != 0 && (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) {
        length = 0;
      }
    }
    if (length == 0) {
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      shown += escape;
      // Steps over one byte only, so a good character right after a broken lead byte is still
      // shown: C3 followed by "A" gives \xc3 and then A.
      i += 1;
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      shown += escape;
      i += length;
    } else {
      shown.append(text.substr(i, length));
      i += length;
    }
    ++characters;
  }
  return shown;
}

// Returns the whole file as one string, or throws ScenarioError. The path is not part of the
// message.
std::string readScenarioFile(const char* path) {
  // Reads errno when called, so it has to be used right after the call that failed.
  const auto failure = [](const char* what) {
    return ScenarioError(std::string(what) + ": " + std::strerror(errno));
  };
  const std::string tooLarge = "larger than the " + std::to_string(kMaxScenarioBytes >> 20) +
                               " MiB a scenario may hold";
  // What the path names, before anything is read; the read below keeps to the cap whatever
  // this finds.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (!error && std::filesystem::is_directory(status)) {
    throw ScenarioError("is a directory");
  }
  // Only a regular file has a size worth asking for. A failed lookup is not reported here: the
  // open below meets the problem and gives its reason.
  if (!error && std::filesystem::is_regular_file(status)) {
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size > kMaxScenarioBytes) {
      throw ScenarioError(tooLarge);
    }
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw failure("cannot read");
  }
  // Closes the descriptor on every way out, including the throws in the loop and a failed
  // allocation.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived; nothing is lost by trying again.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      // Opening a directory read-only can succeed, with the error appearing only at the read. This
      // gives the same message as the earlier check when that one could not tell.
      if (errno == EISDIR) {
        throw ScenarioError("is a directory");
      }
      throw failure("cannot read");
    }
    if (got == 0) {
      return text;
    }
    // Checked before appending, so `text` never grows past the cap; a file of exactly
    // kMaxScenarioBytes is accepted.
    if (text.size() + static_cast<std::size_t>(got) > kMaxScenarioBytes) {
      throw ScenarioError(tooLarge);  // a device or a pipe that never ends, say
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

Scenario parseScenario(std::string_view text, std::int32_t ownPid) {
  json document;
  try {
    // The try covers the parse alone. The checks below raise ScenarioError themselves, with a
    // place.
    document = json::parse(text.begin(), text.end(), DuplicateCheck());
  } catch (const json::exception& error) {
    throw ScenarioError("not JSON: " + describe(error));
  }
  const Node root(document, "");
  root.object({"macos", "failingListeners", "failingAfterRestart", "frames"});
  Scenario scenario;

  // "macos" must be there even when there is no version to give: null leaves `scenario.macos`
  // empty, while an absent member is refused.
  const Node macos = root.required("macos");
  if (!macos.value().is_null()) {
    const std::vector<Node> parts = macos.array();
    if (parts.size() != 3) {
      macos.fail("expected [major, minor, patch] or null");
    }
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    scenario.macos = platform::OsVersion{parts[0].integer(0, kMax, "a whole number"),
                                         parts[1].integer(0, kMax, "a whole number"),
                                         parts[2].integer(0, kMax, "a whole number")};
  }
  if (root.has("failingListeners")) {
    for (const Node& name : root.child("failingListeners").array()) {
      scenario.failingListeners.push_back(selectorNamed(name, kListenedTo));
    }
  }
  if (root.has("failingAfterRestart")) {
    for (const Node& name : root.child("failingAfterRestart").array()) {
      scenario.failingAfterRestart.push_back(selectorNamed(name, kListenedTo));
    }
  }
  const Node frames = root.required("frames");
  for (const Node& frame : frames.array()) {
    scenario.frames.push_back(readFrame(frame, ownPid));
  }
  // FramePlayer::next indexes the frames without a test of its own, so an empty list has to be
  // refused here.
  if (scenario.frames.empty()) {
    frames.fail("expected at least one frame");
  }
  return scenario;
}

// Sets only what does not change from frame to frame: the version and the registrations that are
// to fail. Properties and applications are left to FramePlayer::next.
void prepare(const Scenario& scenario, standin::SimPlatform& platform) {
  platform.version = scenario.macos;
  for (const audio::PropertySelector selector : scenario.failingListeners) {
    platform.audio.failRegistration(selector);
  }
  for (const audio::PropertySelector selector : scenario.failingAfterRestart) {
    platform.audio.failRegistrationAfterRestart(selector);
  }
}

// Plays one frame a call and stays on the last: with two frames, successive calls take 0, 1, 1, 1.
// The order inside is fixed: disarm the old trigger, load the state, deliver the events, arm the
// new trigger.
void FramePlayer::next() {
  const std::size_t index = nextFrame_;
  const Frame& frame = scenario_.frames[index];
  if (nextFrame_ + 1 < scenario_.frames.size()) {
    ++nextFrame_;
  }
  standin::SimAudioSystem& audio = platform_.audio;
  // A notification armed for a read that the last snapshot never reached delivers nothing.
  audio.disarmNotifyOnRead();
  // Snapshots only read: a frame already in place is still as it was loaded.
  if (applied_ != index) {
    // Clearing first keeps objects of the previous frame from lingering in this one. A repeated
    // last frame skips the reload, but its events below are still played at each call.
    audio.clearProperties();
    for (const Frame::Property& property : frame.properties) {
      audio.set(property.object, property.selector, property.value);
    }
    platform_.apps.clear();
    for (const standin::SimApplicationInfo& info : frame.applications) {
      platform_.apps.add(info);
    }
    applied_ = index;
  }
  // The frame's state is already in place here, so whatever reacts to these notifications finds
  // the new values, not the previous frame's.
  if (frame.notificationsBefore > 0 || frame.serviceRestart) {
    for (std::uint64_t i = 0; i < frame.notificationsBefore; ++i) {
      audio.notify(audio::kDevices);
    }
    if (frame.serviceRestart) {
      audio.restartService();
    }
    audio.waitForDeliveries();
  }
  // Armed last, so that no read made before this point can set it off.
  if (frame.notifyDuring) {
    audio.notifyOnNextRead(frame.notifyDuring->first, frame.notifyDuring->second);
  }
}

}  // namespace quorelwatch::sim
