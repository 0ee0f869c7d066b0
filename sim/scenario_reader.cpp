#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <istream>
#include <limits>
#include <nlohmann/json.hpp>
#include <memory>
#include <set>
#include <span>
#include <streambuf>

#include "sim/scenario.h"

// The scenario is checked and built as the JSON text streams past (SAX), never held as a
// document: time and memory stay linear in the file, and a member named twice is caught at its
// second name.

namespace quorelwatch::sim {
namespace {

using nlohmann::json;
using standin::SimProperty;

// Notifications delivered before one request; more is surely a mistake in the scenario.
constexpr std::uint64_t kMaxNotificationsBefore = 1000000;
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kUint32Max = std::numeric_limits<std::uint32_t>::max();

const std::initializer_list<audio::PropertySelector> kListenedTo = {
    audio::kDevices, audio::kDefaultInputDevice, audio::kDefaultOutputDevice,
    audio::kDefaultSystemOutputDevice};
// What a notification during a snapshot may be: a device change, or an audio-server restart.
const std::initializer_list<audio::PropertySelector> kNotified = {
    audio::kDevices, audio::kDefaultInputDevice, audio::kDefaultOutputDevice,
    audio::kDefaultSystemOutputDevice, audio::kServiceRestarted};
const std::initializer_list<audio::PropertySelector> kRead = {
    audio::kProcessObjectList, audio::kDevices,        audio::kIsRunningInput,
    audio::kIsRunningOutput,   audio::kProcessPID,     audio::kProcessBundleID,
    audio::kProcessDevices,    audio::kDeviceIsAlive};
const std::initializer_list<audio::PropertySelector> kSystemLists = {audio::kProcessObjectList,
                                                                     audio::kDevices};

// A four-character name as the selector it names.
audio::PropertySelector selectorOf(std::string_view name) {
  const char code[5] = {name[0], name[1], name[2], name[3], '\0'};
  return audio::fourCharCode(code);
}

// One JSON value that is not a container, as the parser hands it over.
struct Scalar {
  enum class Type { null, boolean, integer, unsignedInteger, floating, string };
  Type type;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsignedInteger = 0;
  double floating = 0;
  std::string* text = nullptr;
};

// What a container of the document is, which says what its members or elements may be.
enum class Kind {
  root, macos, listenerNames, frames, frame, devices, device, processes, process, ids,
  systemReads, applications, application, notifyDuring, fault,
};

// The members an object may hold, each a bit of Context::seen.
struct Member {
  std::string_view name;
  bool required = false;
};
const Member kRootMembers[] = {{"macos", true}, {"failingListeners"}, {"failingAfterRestart"},
                               {"frames", true}};
const Member kFrameMembers[] = {{"devices"},      {"processes"},           {"failingSystemReads"},
                                {"applications"}, {"notificationsBefore"}, {"serviceRestart"},
                                {"notifyDuring"}};
const Member kDeviceMembers[] = {{"id", true}, {"livn"}};
const Member kProcessMembers[] = {{"id", true}, {"piri"}, {"piro"}, {"ppid"}, {"pbid"}, {"pdv#"}};
const Member kApplicationMembers[] = {{"pid", true},      {"bundleIdentifier"}, {"bundlePath"},
                                      {"executablePath"}, {"launchDate"}};
const Member kNotifyMembers[] = {{"read", true}, {"notify"}};
const Member kFaultMembers[] = {{"fault", true}};

struct Context {
  Kind kind;
  std::span<const Member> members;  // objects only
  std::uint32_t seen = 0;           // members seen so far, one bit each
  int member = -1;                  // the member whose value comes next
  std::string key;                  // its name as written, for messages
  std::size_t index = 0;            // arrays: the element that comes next
};

class ScenarioBuilder {
 public:
  explicit ScenarioBuilder(std::int32_t ownPid) : ownPid_(ownPid) {}

  Scenario take() { return std::move(scenario_); }

  // The SAX interface of nlohmann::json.
  bool null() { return scalar({Scalar::Type::null}); }
  bool boolean(bool value) {
    Scalar s{Scalar::Type::boolean};
    s.boolean = value;
    return scalar(s);
  }
  bool number_integer(json::number_integer_t value) {
    Scalar s{Scalar::Type::integer};
    s.integer = value;
    return scalar(s);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Scalar s{Scalar::Type::unsignedInteger};
    s.unsignedInteger = value;
    return scalar(s);
  }
  bool number_float(json::number_float_t value, const json::string_t&) {
    Scalar s{Scalar::Type::floating};
    s.floating = value;
    return scalar(s);
  }
  bool string(json::string_t& value) {
    Scalar s{Scalar::Type::string};
    s.text = &value;
    return scalar(s);
  }
  bool binary(json::binary_t&) { failHere("expected a JSON value"); }
  bool start_object(std::size_t) {
    open(true);
    return true;
  }
  bool start_array(std::size_t) {
    open(false);
    return true;
  }
  bool key(json::string_t& name);
  bool end_object() {
    close();
    return true;
  }
  bool end_array() {
    close();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& error) {
    throw ScenarioError("not JSON: " + describe(error));
  }

 private:
  // The place of the value that comes next ("frames[2].processes[0].ppid"), or of the
  // innermost open container with `ofContainer`.
  std::string place(bool ofContainer = false) const {
    std::string place;
    const std::size_t depth = stack_.size() - (ofContainer ? 1 : 0);
    for (std::size_t i = 0; i < depth; ++i) {
      const Context& c = stack_[i];
      if (c.members.empty()) {
        place.append(1, '[').append(std::to_string(c.index)).append(1, ']');
      } else {
        if (!place.empty()) {
          place.append(1, '.');
        }
        place.append(printable(c.key));
      }
    }
    return place;
  }
  [[noreturn]] void failAt(const std::string& place, const std::string& message) const {
    throw ScenarioError((place.empty() ? std::string("scenario") : place) + ": " + message);
  }
  [[noreturn]] void failHere(const std::string& message) const { failAt(place(), message); }

  static std::string describe(const json::exception& error) {
    // The library's message without its exception id ("[json.exception.parse_error.101] "),
    // and with the text it quotes from the document made printable.
    std::string_view message = error.what();
    if (message.substr(0, 1) == "[") {
      if (const std::size_t end = message.find("] "); end != std::string_view::npos) {
        message.remove_prefix(end + 2);
      }
    }
    return printable(message, 200);
  }

  // Where the next value goes: the slot's context and, for objects, the member's name.
  Kind slotKind() const { return stack_.back().kind; }
  std::string_view slotMember() const {
    const Context& c = stack_.back();
    return c.members.empty() ? std::string_view() : c.members[c.member].name;
  }

  bool scalar(const Scalar& value);
  void open(bool object);
  void close();
  void push(Kind kind, std::span<const Member> members = {}) {
    stack_.push_back(Context{kind, members});
  }
  void elementDone() {
    if (!stack_.empty() && stack_.back().members.empty()) {
      ++stack_.back().index;
    }
  }

  std::int64_t integerHere(const Scalar& value, std::int64_t low, std::int64_t high,
                           const char* what) const {
    if (value.type == Scalar::Type::unsignedInteger && high >= 0 &&
        value.unsignedInteger <= static_cast<std::uint64_t>(high)) {
      return static_cast<std::int64_t>(value.unsignedInteger);
    }
    if (value.type == Scalar::Type::integer && value.integer >= low && value.integer <= high) {
      return value.integer;
    }
    failHere(std::string("expected ") + what);
  }
  std::uint32_t uint32Here(const Scalar& value,
                           const char* what = "a whole number from 0 to 4294967295") const {
    return static_cast<std::uint32_t>(integerHere(value, 0, kUint32Max, what));
  }
  std::string textHere(const Scalar& value) const {
    if (value.type != Scalar::Type::string) {
      failHere("expected a string");
    }
    return std::move(*value.text);
  }
  [[noreturn]] void noSelectorHere(std::initializer_list<audio::PropertySelector> allowed) const;
  audio::PropertySelector selectorHere(const Scalar& value,
                                       std::initializer_list<audio::PropertySelector> allowed) const;

  // A property member of a device or a process object: its scalar value.
  SimProperty propertyValue(audio::PropertySelector selector, const Scalar& value);
  const char* expectedFor(audio::PropertySelector selector) const;
  std::optional<SimProperty>& slotFor(std::string_view member);

  void startFrame();
  void finishFrame();
  void finishDevice();
  void finishProcess();
  void finishApplication();

  std::int32_t ownPid_;
  Scenario scenario_;
  std::vector<Context> stack_;

  // The frame being read, and the object of it being read: none of them nest.
  Frame frame_;
  std::set<std::int64_t> seenDevices_, seenProcesses_, seenApplications_;
  std::vector<audio::AudioObjectID> deviceIds_, processIds_;
  std::set<audio::PropertySelector> failingReads_;
  std::optional<audio::AudioObjectID> objectId_;
  // A property member's value: a fault object, or a value of its own kind.
  std::optional<SimProperty> livn_, piri_, piro_, ppid_, pbid_, pdv_;
  std::vector<audio::AudioObjectID> ids_;
  standin::SimApplicationInfo application_;
  audio::PropertySelector notifyRead_ = 0, notifyWhat_ = 0;
  std::optional<SimProperty> fault_;
  std::vector<std::int64_t> version_;
};

audio::PropertySelector ScenarioBuilder::selectorHere(
    const Scalar& value, std::initializer_list<audio::PropertySelector> allowed) const {
  if (value.type == Scalar::Type::string && value.text->size() == 4) {
    const audio::PropertySelector selector = selectorOf(*value.text);
    for (const audio::PropertySelector candidate : allowed) {
      if (candidate == selector) {
        return selector;
      }
    }
  }
  noSelectorHere(allowed);
}

void ScenarioBuilder::noSelectorHere(
    std::initializer_list<audio::PropertySelector> allowed) const {
  std::string names;
  for (const audio::PropertySelector candidate : allowed) {
    const char code[] = {'"', char(candidate >> 24), char(candidate >> 16), char(candidate >> 8),
                         char(candidate), '"', '\0'};
    names += (names.empty() ? "" : ", ") + std::string(code);
  }
  failHere("expected one of " + names);
}

const char* ScenarioBuilder::expectedFor(audio::PropertySelector selector) const {
  switch (selector) {
    case audio::kProcessPID:
      return "a signed 32-bit process id, \"self\" or a fault";
    case audio::kProcessBundleID:
      return "a string, null or a fault";
    case audio::kProcessDevices:
      return "an array of object ids or a fault";
    default:
      return "a whole number from 0 to 4294967295 or a fault";
  }
}

std::optional<SimProperty>& ScenarioBuilder::slotFor(std::string_view member) {
  if (member == "livn") return livn_;
  if (member == "piri") return piri_;
  if (member == "piro") return piro_;
  if (member == "ppid") return ppid_;
  if (member == "pbid") return pbid_;
  return pdv_;
}

SimProperty ScenarioBuilder::propertyValue(audio::PropertySelector selector, const Scalar& value) {
  switch (selector) {
    case audio::kProcessPID:
      if (value.type == Scalar::Type::string && *value.text == "self") {
        return SimProperty::number(static_cast<std::uint32_t>(ownPid_));
      }
      return SimProperty::number(static_cast<std::uint32_t>(static_cast<std::int32_t>(
          integerHere(value, kInt32Min, kInt32Max, expectedFor(selector)))));
    case audio::kProcessBundleID:
      // null: a successful read that hands back no string, as for a process without a bundle.
      if (value.type == Scalar::Type::null) {
        return SimProperty::string("").withoutReference();
      }
      if (value.type != Scalar::Type::string) {
        failHere("expected a string");
      }
      return SimProperty::string(std::move(*value.text));
    case audio::kProcessDevices:
      failHere("expected an array");
    default:
      return SimProperty::number(uint32Here(value));
  }
}

bool ScenarioBuilder::key(json::string_t& name) {
  Context& c = stack_.back();
  c.key = std::move(name);
  for (std::size_t i = 0; i < c.members.size(); ++i) {
    if (c.members[i].name == c.key) {
      if ((c.seen & (1u << i)) != 0) {
        failHere("duplicate member");
      }
      c.seen |= 1u << i;
      c.member = static_cast<int>(i);
      return true;
    }
  }
  failHere("unknown member");
}

void ScenarioBuilder::open(bool object) {
  if (stack_.empty()) {
    if (!object) {
      failAt("", "expected an object");
    }
    push(Kind::root, kRootMembers);
    return;
  }
  const Kind kind = slotKind();
  const std::string_view member = slotMember();
  const auto expect = [&](bool wantObject, Kind next, std::span<const Member> members,
                          const char* message) {
    if (object != wantObject) {
      failHere(message);
    }
    push(next, members);
  };
  switch (kind) {
    case Kind::root:
      if (member == "macos") {
        if (object) {
          failHere("expected [major, minor, patch] or null");
        }
        version_.clear();
        push(Kind::macos);
      } else if (member == "frames") {
        expect(false, Kind::frames, {}, "expected an array");
      } else {
        expect(false, Kind::listenerNames, {}, "expected an array");
      }
      return;
    case Kind::frames:
      expect(true, Kind::frame, kFrameMembers, "expected an object");
      startFrame();
      return;
    case Kind::frame:
      if (member == "devices") {
        expect(false, Kind::devices, {}, "expected an array");
      } else if (member == "processes") {
        expect(false, Kind::processes, {}, "expected an array");
      } else if (member == "failingSystemReads") {
        expect(false, Kind::systemReads, {}, "expected an array");
      } else if (member == "applications") {
        expect(false, Kind::applications, {}, "expected an array");
      } else if (member == "notifyDuring") {
        expect(true, Kind::notifyDuring, kNotifyMembers, "expected an object");
        notifyRead_ = 0;
        notifyWhat_ = audio::kDevices;
      } else if (member == "serviceRestart") {
        failHere("expected true or false");
      } else {
        failHere("expected a whole number from 0 to 1000000");
      }
      return;
    case Kind::devices:
      expect(true, Kind::device, kDeviceMembers, "expected an object");
      objectId_.reset();
      livn_.reset();
      return;
    case Kind::processes:
      expect(true, Kind::process, kProcessMembers, "expected an object");
      objectId_.reset();
      piri_.reset(), piro_.reset(), ppid_.reset(), pbid_.reset(), pdv_.reset();
      return;
    case Kind::applications:
      expect(true, Kind::application, kApplicationMembers, "expected an object");
      application_ = {};
      return;
    case Kind::device:
    case Kind::process:
      if (member == "id") {
        failHere("expected a whole number from 0 to 4294967295");
      }
      if (object) {
        push(Kind::fault, kFaultMembers);
        fault_.reset();
        return;
      }
      if (member != "pdv#") {
        failHere(std::string("expected ") + expectedFor(selectorOf(member)));
      }
      ids_.clear();
      push(Kind::ids);
      return;
    case Kind::application:
      if (member == "pid") {
        failHere("expected a signed 32-bit process id");
      }
      failHere(member == "launchDate" ? "expected a number" : "expected a string");
    case Kind::macos:
      failHere("expected a whole number");
    case Kind::ids:
      failHere("expected an object id from 0 to 4294967295");
    case Kind::listenerNames:
      noSelectorHere(kListenedTo);
    case Kind::systemReads:
      noSelectorHere(kSystemLists);
    case Kind::notifyDuring:
      noSelectorHere(member == "read" ? kRead : kNotified);
    case Kind::fault:
      failHere("expected a string");
  }
}

bool ScenarioBuilder::scalar(const Scalar& value) {
  if (stack_.empty()) {
    failAt("", "expected an object");
  }
  const std::string_view member = slotMember();
  switch (slotKind()) {
    case Kind::root:
      if (member == "macos") {
        if (value.type != Scalar::Type::null) {
          failHere("expected [major, minor, patch] or null");
        }
        scenario_.macos.reset();
      } else {
        failHere("expected an array");  // frames, and the lists of registrations
      }
      break;
    case Kind::macos:
      if (version_.size() == 3) {
        failAt(place(true), "expected [major, minor, patch] or null");
      }
      version_.push_back(integerHere(value, 0, kInt32Max, "a whole number"));
      break;
    case Kind::listenerNames: {
      const audio::PropertySelector selector = selectorHere(value, kListenedTo);
      (stack_[stack_.size() - 2].key == "failingListeners" ? scenario_.failingListeners
                                                          : scenario_.failingAfterRestart)
          .push_back(selector);
      break;
    }
    case Kind::frames:
      failHere("expected an object");
    case Kind::frame:
      if (member == "notificationsBefore") {
        frame_.notificationsBefore = static_cast<std::uint64_t>(integerHere(
            value, 0, kMaxNotificationsBefore, "a whole number from 0 to 1000000"));
      } else if (member == "serviceRestart") {
        if (value.type != Scalar::Type::boolean) {
          failHere("expected true or false");
        }
        frame_.serviceRestart = value.boolean;
      } else if (member == "notifyDuring") {
        failHere("expected an object");
      } else {
        failHere("expected an array");
      }
      break;
    case Kind::devices:
    case Kind::processes:
    case Kind::applications:
      failHere("expected an object");
    case Kind::systemReads:
      failingReads_.insert(selectorHere(value, kSystemLists));
      break;
    case Kind::device:
    case Kind::process:
      if (member == "id") {
        const audio::AudioObjectID id = uint32Here(value);
        auto& seen = slotKind() == Kind::device ? seenDevices_ : seenProcesses_;
        if (!seen.insert(id).second) {
          failHere(std::string(slotKind() == Kind::device ? "duplicate device id "
                                                          : "duplicate process object id ") +
                   std::to_string(id));
        }
        objectId_ = id;
      } else {
        slotFor(member) = propertyValue(selectorOf(member), value);
      }
      break;
    case Kind::ids:
      ids_.push_back(uint32Here(value, "an object id from 0 to 4294967295"));
      break;
    case Kind::application:
      if (member == "pid") {
        application_.pid = static_cast<std::int32_t>(
            integerHere(value, kInt32Min, kInt32Max, "a signed 32-bit process id"));
        if (!seenApplications_.insert(application_.pid).second) {
          failHere("duplicate application pid " + std::to_string(application_.pid));
        }
      } else if (member == "launchDate") {
        if (value.type == Scalar::Type::null) {
          application_.launchDate.reset();
        } else if (value.type == Scalar::Type::integer) {
          application_.launchDate = static_cast<double>(value.integer);
        } else if (value.type == Scalar::Type::unsignedInteger) {
          application_.launchDate = static_cast<double>(value.unsignedInteger);
        } else if (value.type == Scalar::Type::floating) {
          application_.launchDate = value.floating;
        } else {
          failHere("expected a number");
        }
      } else {
        std::optional<std::string> text;
        if (value.type != Scalar::Type::null) {
          text = textHere(value);
        }
        (member == "bundleIdentifier" ? application_.bundleIdentifier
         : member == "bundlePath"     ? application_.bundlePath
                                      : application_.executablePath) = std::move(text);
      }
      break;
    case Kind::notifyDuring:
      if (member == "read") {
        notifyRead_ = selectorHere(value, kRead);
      } else {
        notifyWhat_ = selectorHere(value, kNotified);
      }
      break;
    case Kind::fault:
      if (value.type != Scalar::Type::string) {
        failHere("expected a string");
      }
      if (*value.text == "missing") {
        fault_ = SimProperty::missing();
      } else if (*value.text == "failing") {
        // Both the size query and the read fail, so it fails whichever reader meets it.
        fault_ = SimProperty::number(0).failingSizeQuery().failingRead();
      } else {
        failHere("expected \"missing\" or \"failing\"");
      }
      break;
  }
  elementDone();
  return true;
}

void ScenarioBuilder::close() {
  const Context& c = stack_.back();
  for (std::size_t i = 0; i < c.members.size(); ++i) {
    if (c.members[i].required && (c.seen & (1u << i)) == 0) {
      failAt(place(true), "missing member \"" + std::string(c.members[i].name) + "\"");
    }
  }
  switch (c.kind) {
    case Kind::macos:
      if (version_.size() != 3) {
        failAt(place(true), "expected [major, minor, patch] or null");
      }
      scenario_.macos = platform::OsVersion{version_[0], version_[1], version_[2]};
      break;
    case Kind::frames:
      if (c.index == 0) {
        failAt(place(true), "expected at least one frame");
      }
      break;
    case Kind::frame:
      finishFrame();
      break;
    case Kind::device:
      finishDevice();
      break;
    case Kind::process:
      finishProcess();
      break;
    case Kind::application:
      finishApplication();
      break;
    case Kind::notifyDuring:
      frame_.notifyDuring = std::make_pair(notifyRead_, notifyWhat_);
      break;
    case Kind::ids: {
      // The ids go to the process's 'pdv#'.
      pdv_ = SimProperty::objectList(std::move(ids_));
      break;
    }
    case Kind::fault: {
      stack_.pop_back();
      slotFor(slotMember()) = std::move(fault_);
      elementDone();
      return;
    }
    default:
      break;
  }
  stack_.pop_back();
  elementDone();
}

void ScenarioBuilder::startFrame() {
  frame_ = Frame();
  seenDevices_.clear();
  seenProcesses_.clear();
  seenApplications_.clear();
  deviceIds_.clear();
  processIds_.clear();
  failingReads_.clear();
}

void ScenarioBuilder::finishDevice() {
  const audio::AudioObjectID id = *objectId_;
  deviceIds_.push_back(id);
  frame_.properties.push_back({id, audio::kDeviceIsAlive,
                               livn_ ? std::move(*livn_) : SimProperty::number(1)});
}

void ScenarioBuilder::finishProcess() {
  const audio::AudioObjectID id = *objectId_;
  processIds_.push_back(id);
  const std::pair<std::optional<SimProperty>*, audio::PropertySelector> kSlots[] = {
      {&piri_, audio::kIsRunningInput}, {&piro_, audio::kIsRunningOutput},
      {&ppid_, audio::kProcessPID},     {&pbid_, audio::kProcessBundleID},
      {&pdv_, audio::kProcessDevices}};
  for (const auto& [slot, selector] : kSlots) {
    if (*slot) {
      frame_.properties.push_back({id, selector, std::move(**slot)});
    }
  }
}

void ScenarioBuilder::finishApplication() {
  frame_.applications.push_back(std::move(application_));
}

void ScenarioBuilder::finishFrame() {
  for (const auto& [selector, ids] : {std::pair{audio::kProcessObjectList, &processIds_},
                                      std::pair{audio::kDevices, &deviceIds_}}) {
    SimProperty list = SimProperty::objectList(*ids);
    if (failingReads_.count(selector) != 0) {
      list.failingSizeQuery().failingRead();
    }
    frame_.properties.push_back({platform::kSystemObject, selector, std::move(list)});
  }
  std::vector<Frame>& frames = scenario_.frames;
  if (!frames.empty() && frames.back().sameAs(frame_)) {
    ++frames.back().repeats;
  } else {
    frames.push_back(std::move(frame_));
  }
}

template <typename Input>
Scenario build(Input&& input, std::int32_t ownPid) {
  ScenarioBuilder builder(ownPid);
  json::sax_parse(std::forward<Input>(input), &builder);
  return builder.take();
}

// The bytes of a file, at most kMaxScenarioBytes of them, for the parser as it asks.
class FileBuffer : public std::streambuf {
 public:
  explicit FileBuffer(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        if (errno == EISDIR) {
          throw ScenarioError("is a directory");
        }
        throw ScenarioError(std::string("cannot read: ") + std::strerror(errno));
      }
      if (got == 0) {
        return traits_type::eof();
      }
      total_ += static_cast<std::size_t>(got);
      if (total_ > kMaxScenarioBytes) {
        throw ScenarioError(tooLarge());  // a device or a pipe that never ends, say
      }
      setg(buffer_, buffer_, buffer_ + got);
      return traits_type::to_int_type(buffer_[0]);
    }
  }

 public:
  static std::string tooLarge() {
    return "larger than the " + std::to_string(kMaxScenarioBytes >> 20) +
           " MiB a scenario may hold";
  }

 private:
  int fd_;
  std::size_t total_ = 0;
  char buffer_[64 * 1024];
};

}  // namespace

Scenario parseScenario(std::string_view text, std::int32_t ownPid) {
  return build(text, ownPid);
}

Scenario loadScenarioFile(const char* path, std::int32_t ownPid) {
  // What the path names, before anything is read; the reading keeps to the cap whatever this
  // finds.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (!error && std::filesystem::is_directory(status)) {
    throw ScenarioError("is a directory");
  }
  if (!error && std::filesystem::is_regular_file(status)) {
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size > kMaxScenarioBytes) {
      throw ScenarioError(FileBuffer::tooLarge());
    }
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw ScenarioError(std::string("cannot read: ") + std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto buffer = std::make_unique<FileBuffer>(fd);
  std::istream stream(buffer.get());
  return build(stream, ownPid);
}

}  // namespace quorelwatch::sim
