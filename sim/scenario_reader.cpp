#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <iterator>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <span>
#include <utility>

#include "platform/hash_slot.h"
#include "platform/standin/sim_audio_system.h"
#include "reply/snapshot_reply.h"
#include "sim/id_set.h"
#include "sim/json_reader.h"
#include "sim/scenario.h"

// The scenario format, read in one pass from the tokens of sim/json_reader.h: JSON and the
// format are checked together as the text streams past, nothing of the text is kept but the
// values a frame holds, and each object's members come from one table (its name, whether it is
// required, how its value is read). Adding a member is adding a row. A value whose first byte
// begins no JSON value is JSON's fault, not the format's.

namespace quorelwatch::sim {
namespace {

using audio::AudioObjectID;
using audio::PropertySelector;

// Notifications delivered before one request; more is surely a mistake in the scenario.
constexpr std::int64_t kMaxNotificationsBefore = 1000000;
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kUint32Max = std::numeric_limits<std::uint32_t>::max();
// A member name longer than every member's is unknown: only this much of it is kept, for the
// message.
constexpr std::size_t kLongestKeyKept = 256;
// A frame's text is kept, to find it again in the next frame, up to this length.
constexpr std::size_t kLongestFrameKept = 4096;

constexpr PropertySelector kListenedTo[] = {audio::kDevices, audio::kDefaultInputDevice,
                                            audio::kDefaultOutputDevice,
                                            audio::kDefaultSystemOutputDevice};
// What a notification during a snapshot may be: a device change, or an audio-server restart.
constexpr PropertySelector kNotified[] = {
    audio::kDevices, audio::kDefaultInputDevice, audio::kDefaultOutputDevice,
    audio::kDefaultSystemOutputDevice, audio::kServiceRestarted};
constexpr PropertySelector kRead[] = {audio::kProcessObjectList, audio::kDevices,
                                      audio::kIsRunningInput,    audio::kIsRunningOutput,
                                      audio::kProcessPID,        audio::kProcessBundleID,
                                      audio::kProcessDevices,    audio::kDeviceIsAlive};
constexpr PropertySelector kSystemLists[] = {audio::kProcessObjectList, audio::kDevices};

// --- The format ------------------------------------------------------------------------------

class Reader;

// How a property member's value is read.
enum class ValueType : std::uint8_t { none, whole32, processId, bundleText, objectIds };

// One member of an object of the format: its name, whether it must be there, and how its value
// is read (a property member names its property and the type of its value).
struct Member {
  std::string_view name;
  bool required = false;
  void (Reader::*read)(const Member&) = nullptr;
  PropertySelector selector = 0;
  ValueType type = ValueType::none;
};

class Reader {
 public:
  // With `eachFrame`, each frame is handed over as soon as it is read and then let go.
  Reader(Source& source, std::int32_t ownPid, const FrameSink* eachFrame = nullptr)
      : json_(source), ownPid_(ownPid), eachFrame_(eachFrame) {}

  Scenario read();

 private:
  // --- Places and refusals ---
  struct Segment {
    std::string_view name;  // a member's, or empty for an element
    std::size_t index = 0;
  };
  std::string place() const;
  [[noreturn]] void failAt(const std::string& where, const std::string& message) const {
    throw ScenarioError((where.empty() ? std::string("scenario") : where) + ": " + message);
  }
  [[noreturn]] void fail(const std::string& message) const { failAt(place(), message); }
  static std::string expectedSelector(std::span<const PropertySelector> allowed);
  // The value at the cursor is not the one the format wants there: "not JSON" when its first
  // byte begins no JSON value, or the end of the text is there, and `message` otherwise.
  [[noreturn]] void mismatch(const std::string& message);

  // --- JSON values of the format: an object's members from a table, an array's elements ---
  template <typename Each>
  void object(std::span<const Member> members, Each&& each);
  template <typename Each>
  std::size_t array(Each&& each);

  // --- Values of the format ---
  bool isNumber() {
    const int c = json_.next();
    return c == '-' || (c >= '0' && c <= '9');
  }
  std::int64_t whole(std::int64_t low, std::int64_t high, const char* what);
  PropertySelector selector(std::span<const PropertySelector> allowed);
  // A string or null: true when a string, read into `text_`.
  bool optionalText();
  std::uint32_t pooledText(const std::string& text);
  // `text_`, to the scenario's texts.
  std::uint32_t pooledText();

  // --- Members: one reader each, named in the tables below ---
 public:
  void readMacos(const Member&);
  void readListeners(const Member&);
  void readFrames(const Member&);
  void readDevices(const Member&);
  void readProcesses(const Member&);
  void readSystemReads(const Member&);
  void readApplications(const Member&);
  void readNotificationsBefore(const Member&);
  void readServiceRestart(const Member&);
  void readFailingWorkspace(const Member&);
  void readNotifyDuring(const Member&);
  void readNotifyRead(const Member&);
  void readNotifyWhat(const Member&);
  void readObjectId(const Member&);
  void readProperty(const Member&);
  void readFault(const Member&);
  void readFaultStatus(const Member&);
  void readReply(const Member&);
  void readReplyNumber(const Member&);
  void readReplyText(const Member&);
  void readPid(const Member&);
  void readApplicationText(const Member&);
  void readLaunchDate(const Member&);

 private:
  void readObjects(std::span<const Member> members, std::vector<AudioObjectID>& ids);
  void finishFrame();
  bool sameFrames(const Frame& a, const Frame& b) const;
  bool sameTexts(std::uint32_t a, std::uint32_t aLength, std::uint32_t b,
                 std::uint32_t bLength) const;
  bool sameRecords(const PropertyRecord& a, const PropertyRecord& b) const;

  // Streaming: the root members a replay starts up with must come before the frames.
  void beforeFrames() {
    if (eachFrame_ != nullptr && framesBegun_) {
      fail("goes before \"frames\" in a recording that is verified, as quorelwatch-probe "
           "--record writes it");
    }
  }

  JsonReader json_;
  std::int32_t ownPid_;
  const FrameSink* eachFrame_;
  bool framesBegun_ = false;
  bool macosGiven_ = false;
  Scenario scenario_;
  std::vector<Segment> path_;
  std::string lastFrameText_;  // the last frame as the file spells it, when short and in one chunk
  // The frames last met, by their index, the latest first: a frame equal to one of them is held
  // once (frames that take turns, such as an empty one between others).
  static constexpr std::size_t kRecentFrames = 8;
  // Each with a summary of the frame that equal frames share, so that most frames that differ
  // are told apart by one comparison, not by reading their records.
  struct Recent {
    std::uint32_t index = 0;
    std::uint64_t summary = 0;
  };
  std::array<Recent, kRecentFrames> recent_{};
  std::size_t recentCount_ = 0;
  std::uint64_t summaryOf(const Frame& frame) const;

  // The frame being read, and the object of it being read: they do not nest.
  Frame frame_;
  TextPool::Mark textsMark_;  // where the texts pool stood when the frame began
  IdSet devicesSeen_, processesSeen_, applicationsSeen_;
  std::vector<AudioObjectID> deviceIds_, processIds_;
  std::optional<AudioObjectID> objectId_;
  std::vector<PropertyRecord> objectProperties_;  // the object's, until its id is known
  std::optional<PropertyRecord::Kind> fault_;
  std::optional<std::int32_t> faultStatus_;
  // A recorded reply's members, by their place in kReplyMembers, until it is written compact.
  struct ReplyMembers {
    std::uint32_t given = 0;  // a bit a member
    std::uint32_t plain = 0;  // a bit a text written as it reads
    std::int64_t numbers[2] = {};
    std::string texts[5];
  } reply_;
  ApplicationRecord application_;
  ApplicationDetails details_;  // the application's, until it is complete
  std::size_t detailsMark_ = 0;  // the details pool's size when the frame began
  PropertySelector notifyRead_ = 0, notifyWhat_ = 0;
  std::string scratch_;
  std::string key_;  // a member name being read
  TextBuffer text_;  // a text that goes to the scenario's texts
};

const Member kRootMembers[] = {
    {"macos", true, &Reader::readMacos},
    {"failingListeners", false, &Reader::readListeners},
    {"failingAfterRestart", false, &Reader::readListeners},
    {"frames", true, &Reader::readFrames},
};
const Member kFrameMembers[] = {
    {"devices", false, &Reader::readDevices},
    {"processes", false, &Reader::readProcesses},
    {"failingSystemReads", false, &Reader::readSystemReads},
    {"applications", false, &Reader::readApplications},
    {"notificationsBefore", false, &Reader::readNotificationsBefore},
    {"serviceRestart", false, &Reader::readServiceRestart},
    {"notifyDuring", false, &Reader::readNotifyDuring},
    {"reply", false, &Reader::readReply},
    {"failingWorkspace", false, &Reader::readFailingWorkspace},
};
const Member kDeviceMembers[] = {
    {"id", true, &Reader::readObjectId},
    {"livn", false, &Reader::readProperty, audio::kDeviceIsAlive, ValueType::whole32},
};
const Member kProcessMembers[] = {
    {"id", true, &Reader::readObjectId},
    {"piri", false, &Reader::readProperty, audio::kIsRunningInput, ValueType::whole32},
    {"piro", false, &Reader::readProperty, audio::kIsRunningOutput, ValueType::whole32},
    {"ppid", false, &Reader::readProperty, audio::kProcessPID, ValueType::processId},
    {"pbid", false, &Reader::readProperty, audio::kProcessBundleID, ValueType::bundleText},
    {"pdv#", false, &Reader::readProperty, audio::kProcessDevices, ValueType::objectIds},
    {"pdv#input", false, &Reader::readProperty, standin::kProcessDevicesInput,
     ValueType::objectIds},
    {"pdv#output", false, &Reader::readProperty, standin::kProcessDevicesOutput,
     ValueType::objectIds},
};
const Member kFaultMembers[] = {{"fault", true, &Reader::readFault},
                                {"status", false, &Reader::readFaultStatus}};
// A reply as the tool gave it, kept for quorelwatch-sim --verify: the numbers first, then the
// texts, each in the place a reply line has it.
const Member kReplyMembers[] = {
    {"v", false, &Reader::readReplyNumber},          {"seq", false, &Reader::readReplyNumber},
    {"health", false, &Reader::readReplyText},       {"input", false, &Reader::readReplyText},
    {"output", false, &Reader::readReplyText},       {"topology", false, &Reader::readReplyText},
    {"processEpoch", false, &Reader::readReplyText},
};
const Member kApplicationMembers[] = {
    {"pid", true, &Reader::readPid},
    {"bundleIdentifier", false, &Reader::readApplicationText},
    {"bundlePath", false, &Reader::readApplicationText},
    {"executablePath", false, &Reader::readApplicationText},
    {"launchDate", false, &Reader::readLaunchDate},
};
const Member kNotifyMembers[] = {{"read", true, &Reader::readNotifyRead},
                                 {"notify", false, &Reader::readNotifyWhat}};

const char* expectation(ValueType type) {
  switch (type) {
    case ValueType::processId:
      return "a signed 32-bit process id, \"self\" or a fault";
    case ValueType::bundleText:
      return "a string, null or a fault";
    case ValueType::objectIds:
      return "an array of object ids or a fault";
    default:
      return "a whole number from 0 to 4294967295 or a fault";
  }
}

std::string shownSelector(PropertySelector selector) {
  return printable(audio::fourCharText(selector));
}

// --- Places and refusals -----------------------------------------------------------------------

std::string Reader::place() const {
  std::string where;
  for (const Segment& segment : path_) {
    if (segment.name.empty()) {
      where.append(1, '[').append(std::to_string(segment.index)).append(1, ']');
    } else {
      if (!where.empty()) {
        where.append(1, '.');
      }
      where.append(printable(segment.name));
    }
  }
  return where;
}


std::string Reader::expectedSelector(std::span<const PropertySelector> allowed) {
  std::string names;
  for (const PropertySelector candidate : allowed) {
    names += (names.empty() ? "\"" : ", \"") + shownSelector(candidate) + "\"";
  }
  return "expected one of " + names;
}

void Reader::mismatch(const std::string& message) {
  // A byte that begins no JSON value breaks the text here, before any value breaks the format.
  if (!JsonReader::beginsValue(json_.next())) {
    json_.unexpected("a JSON value");
  }
  fail(message);
}

template <typename Each>
void Reader::object(std::span<const Member> members, Each&& each) {
  json_.skip();  // '{'
  std::uint32_t seen = 0;
  // The name is needed only until its member is found, before any value nested in it is read.
  std::string& key = key_;
  if (json_.next() == '}') {
    json_.skip();
  } else {
    for (;;) {
      if (json_.next() != '"') {
        json_.unexpected("a member name");
      }
      const bool whole = json_.string(key, kLongestKeyKept);
      const Member* member = nullptr;
      for (const Member& candidate : members) {
        if (whole && candidate.name.size() == key.size() && candidate.name[0] == key[0] &&
            candidate.name == key) {
          member = &candidate;
          break;
        }
      }
      if (member == nullptr) {
        const std::string where = place();
        failAt(where + (where.empty() ? "" : ".") + printable(key), "unknown member");
      }
      const auto bit = 1u << (member - members.data());
      path_.push_back({member->name});
      if ((seen & bit) != 0) {
        fail("duplicate member");
      }
      seen |= bit;
      json_.expect(':', "':'");
      each(*member);
      path_.pop_back();
      const int c = json_.next();
      if (c == '}') {
        json_.skip();
        break;
      }
      if (c != ',') {
        json_.unexpected("',' or '}'");
      }
      json_.skip();
    }
  }
  for (const Member& member : members) {
    if (member.required && (seen & (1u << (&member - members.data()))) == 0) {
      fail("missing member \"" + std::string(member.name) + "\"");
    }
  }
}

template <typename Each>
std::size_t Reader::array(Each&& each) {
  json_.skip();  // '['
  std::size_t count = 0;
  if (json_.next() == ']') {
    json_.skip();
    return 0;
  }
  for (;;) {
    path_.push_back({{}, count});
    each(count);
    path_.pop_back();
    ++count;
    const int c = json_.next();
    if (c == ']') {
      json_.skip();
      return count;
    }
    if (c != ',') {
      json_.unexpected("',' or ']'");
    }
    json_.skip();
  }
}

// --- Values of the format -----------------------------------------------------------------------

std::int64_t Reader::whole(std::int64_t low, std::int64_t high, const char* what) {
  if (!isNumber()) {
    mismatch(std::string("expected ") + what);
  }
  const JsonReader::Number n = json_.number();
  if (!n.integral || !n.fits) {
    fail(std::string("expected ") + what);
  }
  if (n.negative) {
    if (n.magnitude > static_cast<std::uint64_t>(-low)) {
      fail(std::string("expected ") + what);
    }
    return -static_cast<std::int64_t>(n.magnitude);
  }
  if (n.magnitude > static_cast<std::uint64_t>(high)) {
    fail(std::string("expected ") + what);
  }
  return static_cast<std::int64_t>(n.magnitude);
}

PropertySelector Reader::selector(std::span<const PropertySelector> allowed) {
  if (json_.next() != '"') {
    mismatch(expectedSelector(allowed));
  }
  {
    if (json_.string(scratch_, 5) && scratch_.size() == 4) {
      const char code[5] = {scratch_[0], scratch_[1], scratch_[2], scratch_[3], '\0'};
      const PropertySelector wanted = audio::fourCharCode(code);
      for (const PropertySelector candidate : allowed) {
        if (candidate == wanted) {
          return wanted;
        }
      }
    }
  }
  fail(expectedSelector(allowed));
}

bool Reader::optionalText() {
  const int c = json_.next();
  if (c == 'n') {
    json_.literal("null");
    return false;
  }
  if (c != '"') {
    mismatch("expected a string");
  }
  json_.string(text_);
  return true;
}

std::uint32_t Reader::pooledText(const std::string& text) {
  return scenario_.texts.add(text);
}

std::uint32_t Reader::pooledText() {
  // A long text goes to the pool where it was read; a short one is copied, and the buffer kept.
  if (text_.size() >= standin::TextPool::kLongText) {
    const std::size_t length = text_.size();
    return scenario_.texts.adopt(text_.release(), length);
  }
  return scenario_.texts.add(text_.view());
}

// --- Members ------------------------------------------------------------------------------------

void Reader::readMacos(const Member&) {
  beforeFrames();
  macosGiven_ = true;
  const int c = json_.next();
  if (c == 'n') {
    json_.literal("null");
    scenario_.macos.reset();
    return;
  }
  if (c != '[') {
    mismatch("expected [major, minor, patch] or null");
  }
  std::int64_t parts[3] = {};
  const std::size_t count = array([&](std::size_t i) {
    if (i == 3) {
      path_.pop_back();
      mismatch("expected [major, minor, patch] or null");
    }
    parts[i] = whole(0, kInt32Max, "a whole number");
  });
  if (count != 3) {
    fail("expected [major, minor, patch] or null");
  }
  scenario_.macos = platform::OsVersion{parts[0], parts[1], parts[2]};
}

void Reader::readListeners(const Member& member) {
  beforeFrames();
  if (json_.next() != '[') {
    mismatch("expected an array");
  }
  auto& into = member.name == "failingListeners" ? scenario_.failingListeners
                                                 : scenario_.failingAfterRestart;
  array([&](std::size_t) { into.push_back(selector(kListenedTo)); });
}

void Reader::readFrames(const Member&) {
  if (eachFrame_ != nullptr && !macosGiven_) {
    failAt("scenario", "missing member \"macos\" before \"frames\", where a recording that is "
                       "verified gives it");
  }
  framesBegun_ = true;
  if (json_.next() != '[') {
    mismatch("expected an array");
  }
  const std::size_t count = array([&](std::size_t) {
    if (eachFrame_ != nullptr) {
      json_.limit(json_.offset() + kMaxScenarioBytes,
                    place() + ": larger than the " + std::to_string(kMaxScenarioBytes >> 20) +
                        " MiB a frame may hold");
    }
    if (json_.next() != '{') {
      mismatch("expected an object");
    }
    // A frame spelled as the one before it, byte for byte, is that frame again: the same bytes
    // read the same way. (Most of a recording's frames repeat the one before.)
    std::string_view run = json_.run();
    if (!lastFrameText_.empty() && run.size() >= lastFrameText_.size() &&
        std::memcmp(run.data(), lastFrameText_.data(), lastFrameText_.size()) == 0) {
      json_.advance(lastFrameText_.size());
      ++scenario_.turns.back().repeats;
      return;
    }
    const std::size_t start = json_.offset(), chunk = json_.chunkOffset();
    frame_ = Frame{};
    frame_.properties.begin = static_cast<std::uint32_t>(scenario_.properties.size());
    frame_.applications.begin = static_cast<std::uint32_t>(scenario_.applications.size());
    textsMark_ = scenario_.texts.mark();
    detailsMark_ = scenario_.applicationDetails.size();
    devicesSeen_.clear();
    processesSeen_.clear();
    applicationsSeen_.clear();
    deviceIds_.clear();
    processIds_.clear();
    object(kFrameMembers, [&](const Member& m) { (this->*m.read)(m); });
    finishFrame();
    const std::size_t length = json_.offset() - start;
    if (eachFrame_ == nullptr && json_.chunkOffset() == chunk && length <= kLongestFrameKept) {
      lastFrameText_.assign(run.data(), length);  // the chunk's bytes are still there
    } else {
      lastFrameText_.clear();
    }
  });
  if (count == 0) {
    fail("expected at least one frame");
  }
}

// A list of audio objects, devices or process objects: each starts afresh (what the one before
// gave is not inherited), and its properties go to the pool once its id is known.
void Reader::readObjects(std::span<const Member> members, std::vector<AudioObjectID>& ids) {
  if (json_.next() != '[') {
    mismatch("expected an array");
  }
  array([&](std::size_t) {
    if (json_.next() != '{') {
      mismatch("expected an object");
    }
    objectId_.reset();
    objectProperties_.clear();
    object(members, [&](const Member& m) { (this->*m.read)(m); });
    ids.push_back(*objectId_);
    for (PropertyRecord& record : objectProperties_) {
      record.object = *objectId_;
      scenario_.properties.push_back(record);
    }
  });
}

void Reader::readDevices(const Member&) {
  readObjects(kDeviceMembers, deviceIds_);
}
void Reader::readProcesses(const Member&) {
  readObjects(kProcessMembers, processIds_);
}

void Reader::readSystemReads(const Member&) {
  if (json_.next() != '[') {
    mismatch("expected an array");
  }
  array([&](std::size_t) {
    (selector(kSystemLists) == audio::kDevices ? frame_.failingDeviceList
                                               : frame_.failingProcessList) = true;
  });
}

void Reader::readApplications(const Member&) {
  if (json_.next() != '[') {
    mismatch("expected an array");
  }
  array([&](std::size_t) {
    if (json_.next() != '{') {
      mismatch("expected an object");
    }
    application_ = ApplicationRecord{};
    details_ = ApplicationDetails{};
    object(kApplicationMembers, [&](const Member& m) { (this->*m.read)(m); });
    if (!details_.empty()) {
      scenario_.applicationDetails.push_back(details_);
      application_.details = static_cast<std::uint32_t>(scenario_.applicationDetails.size());
    }
    scenario_.applications.push_back(application_);
  });
}

void Reader::readNotificationsBefore(const Member&) {
  frame_.notificationsBefore = static_cast<std::uint32_t>(
      whole(0, kMaxNotificationsBefore, "a whole number from 0 to 1000000"));
}

void Reader::readFailingWorkspace(const Member&) {
  if (json_.next() != '"') {
    mismatch("expected \"calls\" or \"lookups\"");
  }
  json_.string(scratch_, 8);
  if (scratch_ == "calls") {
    frame_.failingWorkspace = Frame::WorkspaceFailure::calls;
  } else if (scratch_ == "lookups") {
    frame_.failingWorkspace = Frame::WorkspaceFailure::lookups;
  } else {
    fail("expected \"calls\" or \"lookups\"");
  }
}

void Reader::readServiceRestart(const Member&) {
  const int c = json_.next();
  if (c == 't') {
    json_.literal("true");
    frame_.serviceRestart = true;
  } else if (c == 'f') {
    json_.literal("false");
    frame_.serviceRestart = false;
  } else {
    mismatch("expected true or false");
  }
}

void Reader::readNotifyDuring(const Member&) {
  if (json_.next() != '{') {
    mismatch("expected an object");
  }
  notifyRead_ = 0;
  notifyWhat_ = audio::kDevices;
  object(kNotifyMembers, [&](const Member& m) { (this->*m.read)(m); });
  frame_.notifyRead = notifyRead_;
  frame_.notifyWhat = notifyWhat_;
}

void Reader::readNotifyRead(const Member&) {
  notifyRead_ = selector(kRead);
}
void Reader::readNotifyWhat(const Member&) {
  notifyWhat_ = selector(kNotified);
}

void Reader::readObjectId(const Member&) {
  const auto id =
      static_cast<AudioObjectID>(whole(0, kUint32Max, "a whole number from 0 to 4294967295"));
  const bool device = path_.size() >= 3 && path_[path_.size() - 3].name == "devices";
  if (!(device ? devicesSeen_ : processesSeen_).insert(id)) {
    fail((device ? "duplicate device id " : "duplicate process object id ") + std::to_string(id));
  }
  objectId_ = id;
}

void Reader::readProperty(const Member& member) {
  PropertyRecord record;
  record.selector = member.selector;
  const int c = json_.next();
  if (c == '{') {
    fault_.reset();
    faultStatus_.reset();
    object(kFaultMembers, [&](const Member& m) { (this->*m.read)(m); });
    record.kind = *fault_;
    if (faultStatus_) {
      if (*fault_ != PropertyRecord::Kind::failing) {
        fail("\"status\" goes with the fault \"failing\" only");
      }
      record.data = static_cast<std::uint32_t>(*faultStatus_);
    }
    objectProperties_.push_back(record);
    return;
  }
  switch (member.type) {
    case ValueType::processId:
      if (c == '"') {
        if (!json_.string(scratch_, 5) || scratch_ != "self") {
          fail(std::string("expected ") + expectation(member.type));
        }
        record.data = static_cast<std::uint32_t>(ownPid_);
      } else {
        record.data = static_cast<std::uint32_t>(
            static_cast<std::int32_t>(whole(kInt32Min, kInt32Max, expectation(member.type))));
      }
      break;
    case ValueType::bundleText:
      if (c == 'n') {
        // A successful read that hands back no string, as for a process without a bundle.
        json_.literal("null");
        record.kind = PropertyRecord::Kind::noText;
      } else if (c == '"') {
        json_.string(text_);
        record.kind = PropertyRecord::Kind::text;
        record.length = static_cast<std::uint32_t>(text_.size());
        record.data = pooledText();
      } else {
        mismatch(std::string("expected ") + expectation(member.type));
      }
      break;
    case ValueType::objectIds: {
      if (c != '[') {
        mismatch(std::string("expected ") + expectation(member.type));
      }
      record.kind = PropertyRecord::Kind::ids;
      record.data = static_cast<std::uint32_t>(scenario_.ids.size());
      array([&](std::size_t) {
        scenario_.ids.push_back(
            static_cast<AudioObjectID>(whole(0, kUint32Max, "an object id from 0 to 4294967295")));
      });
      record.length = static_cast<std::uint32_t>(scenario_.ids.size() - record.data);
      // A list of ids that each fit a byte (a device list of a Mac's own numbering, say) is
      // held a byte an id, among the texts: four times less than the file's own two bytes.
      const auto first = scenario_.ids.begin() + record.data;
      if (record.length > 0 &&
          std::all_of(first, scenario_.ids.end(), [](AudioObjectID id) { return id <= 0xFF; })) {
        const auto [begin, bytes] = scenario_.texts.allocate(record.length);
        std::transform(first, scenario_.ids.end(), bytes,
                       [](AudioObjectID id) { return static_cast<char>(id); });
        scenario_.ids.resize(record.data);
        record.kind = PropertyRecord::Kind::smallIds;
        record.data = begin;
      }
      break;
    }
    default:
      record.data = static_cast<std::uint32_t>(whole(0, kUint32Max, expectation(member.type)));
      break;
  }
  objectProperties_.push_back(record);
}

void Reader::readFaultStatus(const Member&) {
  const auto status =
      static_cast<std::int32_t>(whole(kInt32Min, kInt32Max, "a non-zero signed 32-bit status"));
  if (status == 0) {
    fail("expected a non-zero signed 32-bit status");
  }
  faultStatus_ = status;
}

void Reader::readReply(const Member&) {
  if (json_.next() != '{') {
    mismatch("expected an object");
  }
  reply_.given = reply_.plain = 0;
  object(kReplyMembers, [&](const Member& m) { (this->*m.read)(m); });
  // Held compact, in a reply line's order whatever the file's, so that equal replies are equal
  // texts: the members given, and nothing else.
  scratch_.assign(1, '{');
  for (std::size_t i = 0; i < std::size(kReplyMembers); ++i) {
    if ((reply_.given & (1u << i)) == 0) {
      continue;
    }
    scratch_.append(scratch_.size() == 1 ? "\"" : ",\"");
    scratch_.append(kReplyMembers[i].name).append("\":");
    if (i < std::size(reply_.numbers)) {
      appendInteger(scratch_, reply_.numbers[i]);
    } else {
      const std::size_t text = i - std::size(reply_.numbers);
      if ((reply_.plain & (1u << i)) != 0) {
        scratch_.append(1, '"').append(reply_.texts[text]).append(1, '"');
      } else {
        appendString(scratch_, reply_.texts[text]);  // checked as it was read
      }
    }
  }
  scratch_.push_back('}');
  frame_.reply = {pooledText(scratch_), static_cast<std::uint32_t>(scratch_.size())};
}

void Reader::readReplyNumber(const Member& member) {
  const auto index = static_cast<std::size_t>(&member - kReplyMembers);
  reply_.numbers[index] = whole(0, std::numeric_limits<std::int64_t>::max(),
                                "a whole number from 0 to 9223372036854775807");
  reply_.given |= 1u << index;
}

void Reader::readReplyText(const Member& member) {
  if (json_.next() != '"') {
    mismatch("expected a string");
  }
  const auto index = static_cast<std::size_t>(&member - kReplyMembers);
  json_.string(reply_.texts[index - std::size(reply_.numbers)], 200);
  reply_.given |= 1u << index;
  if (json_.lastStringPlain()) {
    reply_.plain |= 1u << index;
  }
}

void Reader::readFault(const Member&) {
  if (json_.next() == '"') {
    json_.string(scratch_, 8);
    if (scratch_ == "missing") {
      fault_ = PropertyRecord::Kind::missing;
      return;
    }
    if (scratch_ == "failing") {
      fault_ = PropertyRecord::Kind::failing;
      return;
    }
    fail("expected \"missing\" or \"failing\"");
  }
  mismatch("expected a string");
}

void Reader::readPid(const Member&) {
  application_.pid =
      static_cast<std::int32_t>(whole(kInt32Min, kInt32Max, "a signed 32-bit process id"));
  if (!applicationsSeen_.insert(static_cast<std::uint32_t>(application_.pid))) {
    fail("duplicate application pid " + std::to_string(application_.pid));
  }
}

void Reader::readApplicationText(const Member& member) {
  ApplicationDetails::Text& text = member.name == "bundleIdentifier" ? details_.bundleIdentifier
                                   : member.name == "bundlePath"     ? details_.bundlePath
                                                                     : details_.executablePath;
  text = {};
  if (optionalText()) {
    const auto length = static_cast<std::uint32_t>(text_.size());
    text = {true, pooledText(), length};
  }
}

void Reader::readLaunchDate(const Member&) {
  const int c = json_.next();
  if (c == 'n') {
    json_.literal("null");
    details_.hasLaunchDate = false;
    return;
  }
  if (!isNumber()) {
    mismatch("expected a number");
  }
  const JsonReader::Number n = json_.number();
  if (n.tooLong) {
    fail("a number spelled in more than " + std::to_string(JsonReader::kLongestNumber) +
         " bytes is not read");
  }
  if (!n.finite) {
    fail("expected a number that a 64-bit floating-point value holds");
  }
  details_.hasLaunchDate = true;
  details_.launchDate = n.value;
}

// --- Frames -------------------------------------------------------------------------------------

bool Reader::sameTexts(std::uint32_t a, std::uint32_t aLength, std::uint32_t b,
                       std::uint32_t bLength) const {
  return aLength == bLength && scenario_.texts.view(a, aLength) == scenario_.texts.view(b, bLength);
}

bool Reader::sameRecords(const PropertyRecord& a, const PropertyRecord& b) const {
  if (a.object != b.object || a.selector != b.selector || a.kind != b.kind) {
    return false;
  }
  switch (a.kind) {
    case PropertyRecord::Kind::text:
    case PropertyRecord::Kind::smallIds:
      return sameTexts(a.data, a.length, b.data, b.length);
    case PropertyRecord::Kind::ids:
      return a.length == b.length &&
             std::equal(scenario_.ids.begin() + a.data, scenario_.ids.begin() + a.data + a.length,
                        scenario_.ids.begin() + b.data);
    case PropertyRecord::Kind::number:
    case PropertyRecord::Kind::failing:  // its status, if given
      return a.data == b.data;
    default:
      return true;
  }
}

std::uint64_t Reader::summaryOf(const Frame& frame) const {
  // What sameFrames compares first: the counts, the events, the first device, process object,
  // record and application, and the recorded reply. A record's offset in a pool is no part of it: equal texts and lists
  // lie at different offsets.
  std::uint64_t summary = platform::mixKey((std::uint64_t{frame.deviceCount} << 32) ^
                                                frame.processCount ^
                                                (std::uint64_t{frame.properties.count} << 16) ^
                                                (std::uint64_t{frame.applications.count} << 48),
                                            0);
  const auto add = [&](std::uint64_t value) { summary = platform::mixKey(summary ^ value, 0); };
  add((std::uint64_t{frame.notificationsBefore} << 32) ^ frame.reply.count);
  add((std::uint64_t{frame.notifyRead} << 32) ^ frame.notifyWhat);
  add((frame.serviceRestart ? 1u : 0u) | (frame.failingDeviceList ? 2u : 0u) |
      (frame.failingProcessList ? 4u : 0u) |
      (static_cast<std::uint64_t>(frame.failingWorkspace) << 3));
  if (frame.deviceCount + frame.processCount > 0) {
    add(scenario_.ids[frame.ids]);
  }
  if (frame.properties.count > 0) {
    const PropertyRecord& record = scenario_.properties[frame.properties.begin];
    const bool byValue =
        record.kind == PropertyRecord::Kind::number || record.kind == PropertyRecord::Kind::failing;
    add((std::uint64_t{record.object} << 32) ^ record.selector ^
        (std::uint64_t{static_cast<std::uint8_t>(record.kind)} << 24));
    add(byValue ? record.data : 0);
  }
  if (frame.applications.count > 0) {
    add(static_cast<std::uint32_t>(scenario_.applications[frame.applications.begin].pid));
  }
  // A recording's replies differ in little but their sequence numbers, which come first: the
  // text's first 32 bytes.
  const std::string_view reply =
      scenario_.texts.view(frame.reply.begin, std::min<std::uint32_t>(frame.reply.count, 32));
  for (std::size_t at = 0; at < reply.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, reply.data() + at, std::min<std::size_t>(8, reply.size() - at));
    add(word);
  }
  return summary;
}

bool Reader::sameFrames(const Frame& last, const Frame& frame) const {
  const auto sameIds = [&](Range a, Range b) {
    // (Most frames list nothing: no iterator of the pool is made for them.)
    return a.count == b.count &&
           (a.count == 0 ||
            std::equal(scenario_.ids.begin() + a.begin, scenario_.ids.begin() + a.begin + a.count,
                       scenario_.ids.begin() + b.begin));
  };
  const auto sameText = [&](const ApplicationDetails::Text& a, const ApplicationDetails::Text& b) {
    return a.present == b.present && sameTexts(a.begin, a.length, b.begin, b.length);
  };
  const auto sameDetails = [&](std::uint32_t a, std::uint32_t b) {
    if (a == 0 || b == 0) {
      return a == b;
    }
    const ApplicationDetails& x = scenario_.applicationDetails[a - 1];
    const ApplicationDetails& y = scenario_.applicationDetails[b - 1];
    // Launch dates compare by their bits: -0.0 and 0.0 are equal doubles, spelled apart in an
    // instance's identity.
    return x.hasLaunchDate == y.hasLaunchDate &&
           (!x.hasLaunchDate || std::bit_cast<std::uint64_t>(x.launchDate) ==
                                    std::bit_cast<std::uint64_t>(y.launchDate)) &&
           sameText(x.bundleIdentifier, y.bundleIdentifier) && sameText(x.bundlePath, y.bundlePath) &&
           sameText(x.executablePath, y.executablePath);
  };
  // Frames with recorded replies are one only where the replies are the same too (a recording's
  // differ in their sequence numbers).
  const auto sameReply = [&](Range a, Range b) {
    return sameTexts(a.begin, a.count, b.begin, b.count);
  };
  if (!sameReply(last.reply, frame.reply) ||
      last.notificationsBefore != frame.notificationsBefore ||
      last.serviceRestart != frame.serviceRestart ||
      last.failingDeviceList != frame.failingDeviceList ||
      last.failingProcessList != frame.failingProcessList ||
      last.failingWorkspace != frame.failingWorkspace || last.notifyRead != frame.notifyRead ||
      last.notifyWhat != frame.notifyWhat || !sameIds(last.devices(), frame.devices()) ||
      !sameIds(last.processes(), frame.processes()) ||
      last.properties.count != frame.properties.count ||
      last.applications.count != frame.applications.count) {
    return false;
  }
  for (std::uint32_t i = 0; i < frame.properties.count; ++i) {
    if (!sameRecords(scenario_.properties[last.properties.begin + i],
                     scenario_.properties[frame.properties.begin + i])) {
      return false;
    }
  }
  for (std::uint32_t i = 0; i < frame.applications.count; ++i) {
    const ApplicationRecord& a = scenario_.applications[last.applications.begin + i];
    const ApplicationRecord& b = scenario_.applications[frame.applications.begin + i];
    if (a.pid != b.pid || !sameDetails(a.details, b.details)) {
      return false;
    }
  }
  return true;
}

void Reader::finishFrame() {
  // The frame's lists go to the pool after its objects' own ids ('pdv#'), as one range each.
  const std::size_t idsMark = scenario_.ids.size();
  frame_.ids = static_cast<std::uint32_t>(idsMark);
  frame_.deviceCount = static_cast<std::uint32_t>(deviceIds_.size());
  frame_.processCount = static_cast<std::uint32_t>(processIds_.size());
  if (!deviceIds_.empty() || !processIds_.empty()) {
    scenario_.ids.insert(scenario_.ids.end(), deviceIds_.begin(), deviceIds_.end());
    scenario_.ids.insert(scenario_.ids.end(), processIds_.begin(), processIds_.end());
  }
  frame_.properties.count =
      static_cast<std::uint32_t>(scenario_.properties.size() - frame_.properties.begin);
  frame_.applications.count =
      static_cast<std::uint32_t>(scenario_.applications.size() - frame_.applications.begin);
  if (eachFrame_ != nullptr) {
    // Handed over, then let go: the pools hold one frame at a time.
    scenario_.frames.push_back(frame_);
    scenario_.turns.push_back({0, 1});
    (*eachFrame_)(scenario_);
    scenario_.frames.clear();
    scenario_.turns.clear();
    scenario_.ids.clear();
    scenario_.properties.clear();
    scenario_.applications.clear();
    scenario_.applicationDetails.clear();
    scenario_.texts.clear();
    return;
  }
  // The frame met last, then the others of late: moved to the front when met again.
  const std::uint64_t summary = summaryOf(frame_);
  std::size_t match = 0;
  while (match < recentCount_ &&
         (recent_[match].summary != summary ||
          !sameFrames(scenario_.frames[recent_[match].index], frame_))) {
    ++match;
  }
  if (match < recentCount_) {
    // Held once: what this frame added to the pools goes again. Its 'pdv#' ids came before
    // its lists, and after the previous frame's.
    std::size_t firstId = idsMark;
    for (std::uint32_t i = 0; i < frame_.properties.count; ++i) {
      const PropertyRecord& record = scenario_.properties[frame_.properties.begin + i];
      if (record.kind == PropertyRecord::Kind::ids) {
        firstId = std::min<std::size_t>(firstId, record.data);
      }
    }
    scenario_.ids.resize(firstId);
    scenario_.properties.resize(frame_.properties.begin);
    scenario_.applications.resize(frame_.applications.begin);
    scenario_.applicationDetails.resize(detailsMark_);
    scenario_.texts.rewind(textsMark_);
    const Recent met = recent_[match];
    const std::uint32_t index = met.index;
    std::copy_backward(recent_.begin(), recent_.begin() + match, recent_.begin() + match + 1);
    recent_[0] = met;
    if (scenario_.turns.back().frame == index) {
      ++scenario_.turns.back().repeats;
    } else {
      scenario_.turns.push_back({index, 1});
    }
    return;
  }
  const auto index = static_cast<std::uint32_t>(scenario_.frames.size());
  scenario_.frames.push_back(frame_);
  scenario_.turns.push_back({index, 1});
  recentCount_ = std::min(recentCount_ + 1, kRecentFrames);
  std::copy_backward(recent_.begin(), recent_.begin() + recentCount_ - 1,
                     recent_.begin() + recentCount_);
  recent_[0] = {index, summary};
}

Scenario Reader::read() {
  // A byte-order mark before the document is taken as none.
  if (json_.peek() == 0xEF) {
    for (const int byte : {0xEF, 0xBB, 0xBF}) {
      if (json_.peek() != byte) {
        json_.notJson("a byte that is not UTF-8");
      }
      json_.skip();
    }
  }
  const int c = json_.next();
  if (c < 0) {
    json_.notJson("the text ends before the document");
  }
  if (c != '{') {
    mismatch("expected an object");
  }
  object(kRootMembers, [&](const Member& m) { (this->*m.read)(m); });
  if (json_.next() >= 0) {
    throw ScenarioError("scenario: text after the document at byte " +
                        std::to_string(json_.offset()));
  }
  return std::move(scenario_);
}

}  // namespace

Scenario parseScenario(std::string_view text, std::int32_t ownPid) {
  MemorySource source(text);
  return Reader(source, ownPid).read();
}

namespace {

// The file at `path`, opened for reading; `capped`: refused when larger than a scenario may be.
int openScenarioFile(const char* path, bool capped) {
  // What the path names, before anything is read; the reading keeps to the cap whatever this
  // finds.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (!error && std::filesystem::is_directory(status)) {
    throw ScenarioError("is a directory");
  }
  if (!error && std::filesystem::is_regular_file(status)) {
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (capped && !error && size > kMaxScenarioBytes) {
      throw ScenarioError(FileSource::tooLarge());
    }
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw ScenarioError(std::string("cannot read: ") + std::strerror(errno));
  }
  return fd;
}

struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

}  // namespace

Scenario loadScenarioFile(const char* path, std::int32_t ownPid) {
  const Closer closer{openScenarioFile(path, true)};
  FileSource source(closer.fd, true);
  return Reader(source, ownPid).read();
}

void streamScenarioFile(const char* path, std::int32_t ownPid, const FrameSink& eachFrame) {
  const Closer closer{openScenarioFile(path, false)};
  FileSource source(closer.fd, false);
  Reader(source, ownPid, &eachFrame).read();
}

}  // namespace quorelwatch::sim
