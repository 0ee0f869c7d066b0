#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/standin/sim_audio_system.h"
#include "sim/id_set.h"
#include "sim/scenario.h"

// The scenario is read in one pass by a reader of its own: JSON and the format are checked
// together as the text streams past, nothing of the text is kept but the values a frame holds,
// and each object's members come from one table (its name, whether it is required, how its
// value is read). Adding a member is adding a row.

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
// Digits of a number beyond what any member takes are read, not kept.
constexpr std::size_t kLongestNumberKept = 1100;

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

// --- The bytes of the document ---------------------------------------------------------------

class Source {
 public:
  virtual ~Source() = default;
  // The next bytes of the document; empty at its end.
  virtual std::string_view more() = 0;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view text) : text_(text) {}
  std::string_view more() override { return std::exchange(text_, std::string_view()); }

 private:
  std::string_view text_;
};

// A file read in chunks, at most kMaxScenarioBytes of it.
class FileSource final : public Source {
 public:
  // `capped`: at most kMaxScenarioBytes in all; otherwise the reader bounds each frame.
  FileSource(int fd, bool capped) : fd_(fd), capped_(capped), buffer_(new char[kChunk]) {}

  static std::string tooLarge() {
    return "larger than the " + std::to_string(kMaxScenarioBytes >> 20) +
           " MiB a scenario may hold";
  }

  std::string_view more() override {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_.get(), kChunk);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        if (errno == EISDIR) {
          throw ScenarioError("is a directory");
        }
        throw ScenarioError(std::string("cannot read: ") + std::strerror(errno));
      }
      total_ += static_cast<std::size_t>(got);
      if (capped_ && total_ > kMaxScenarioBytes) {
        throw ScenarioError(tooLarge());  // a device or a pipe that never ends, say
      }
      return std::string_view(buffer_.get(), static_cast<std::size_t>(got));
    }
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  int fd_;
  bool capped_;
  std::size_t total_ = 0;
  std::unique_ptr<char[]> buffer_;
};

// The byte at hand and the offset of it, whatever chunk it is in.
class Cursor {
 public:
  explicit Cursor(Source& source) : source_(source) {}

  // The byte at hand, or -1 at the end of the document.
  int peek() {
    if (at_ == chunk_.size() && !refill()) {
      return -1;
    }
    return static_cast<unsigned char>(chunk_[at_]);
  }
  void skip() { ++at_; }
  std::size_t offset() const { return consumed_ + at_; }
  // Reading past `offset` throws `error`: the bound of one frame of a streamed scenario.
  void limit(std::size_t offset, std::string error) {
    limit_ = offset;
    limitError_ = std::move(error);
  }

 private:
  bool refill() {
    while (!ended_) {
      consumed_ += chunk_.size();
      chunk_ = source_.more();
      at_ = 0;
      if (consumed_ + chunk_.size() > limit_) {
        throw ScenarioError(limitError_);
      }
      if (chunk_.empty()) {
        ended_ = true;
      } else {
        return true;
      }
    }
    return false;
  }

  Source& source_;
  std::string_view chunk_;
  std::size_t at_ = 0;
  std::size_t consumed_ = 0;
  bool ended_ = false;
  std::size_t limit_ = std::numeric_limits<std::size_t>::max();
  std::string limitError_;
};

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
      : cursor_(source), ownPid_(ownPid), eachFrame_(eachFrame) {}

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
  [[noreturn]] void notJson(const std::string& what) const {
    throw ScenarioError("not JSON at byte " + std::to_string(cursor_.offset()) + ": " + what);
  }
  [[noreturn]] void unexpected(const char* wanted);
  static std::string expectedSelector(std::span<const PropertySelector> allowed);
  // The value at the cursor is not the one the format wants there: "not JSON" when its first
  // byte begins no JSON value, or the end of the text is there, and `message` otherwise.
  [[noreturn]] void mismatch(const std::string& message);

  // --- JSON ---
  // The first byte of the next value or token, blanks skipped; -1 at the end.
  int next();
  void expect(char wanted, const char* what);
  void literal(std::string_view word);
  // A string at the cursor, decoded: `out` keeps at most `keep` bytes of it. False when it held
  // more.
  bool string(std::string& out, std::size_t keep = std::numeric_limits<std::size_t>::max());
  void utf8(std::string& out, bool& kept, std::size_t keep, int first);
  struct Number {
    bool integral = true;  // no fraction, no exponent
    bool fits = true;      // integral: within 64 bits; otherwise: finite
    bool finite = true;    // a double holds it (not too many digits to read, no overflow)
    std::int64_t integer = 0;
    std::uint64_t magnitude = 0;
    bool negative = false;
    double value = 0;
  };
  Number number();
  template <typename Each>
  void object(std::span<const Member> members, Each&& each);
  template <typename Each>
  std::size_t array(Each&& each);

  // --- Values of the format ---
  bool isNumber() {
    const int c = next();
    return c == '-' || (c >= '0' && c <= '9');
  }
  std::int64_t whole(std::int64_t low, std::int64_t high, const std::string& what);
  PropertySelector selector(std::span<const PropertySelector> allowed);
  std::optional<std::string> optionalText();
  std::uint32_t pooledText(const std::string& text);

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
  bool sameAsPrevious(const Frame& frame) const;
  bool sameRecords(const PropertyRecord& a, const PropertyRecord& b) const;

  // Streaming: the root members a replay starts up with must come before the frames.
  void beforeFrames() {
    if (eachFrame_ != nullptr && framesBegun_) {
      fail("goes before \"frames\" in a recording that is verified, as quorelwatch-probe "
           "--record writes it");
    }
  }

  Cursor cursor_;
  std::int32_t ownPid_;
  const FrameSink* eachFrame_;
  bool framesBegun_ = false;
  bool macosGiven_ = false;
  Scenario scenario_;
  std::vector<Segment> path_;

  // The frame being read, and the object of it being read: they do not nest.
  Frame frame_;
  std::size_t textsMark_ = 0;  // the texts pool's size when the frame began
  IdSet devicesSeen_, processesSeen_, applicationsSeen_;
  std::vector<AudioObjectID> deviceIds_, processIds_;
  std::optional<AudioObjectID> objectId_;
  std::vector<PropertyRecord> objectProperties_;  // the object's, until its id is known
  std::optional<PropertyRecord::Kind> fault_;
  std::optional<std::int32_t> faultStatus_;
  nlohmann::json reply_;
  ApplicationRecord application_;
  PropertySelector notifyRead_ = 0, notifyWhat_ = 0;
  std::string scratch_;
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
// A reply as the tool gave it, kept for quorelwatch-sim --verify.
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

void Reader::unexpected(const char* wanted) {
  const int c = cursor_.peek();
  if (c < 0) {
    notJson(std::string("the text ends where ") + wanted + " should be");
  }
  const char byte = static_cast<char>(c);
  notJson(std::string("expected ") + wanted + ", not '" + printable(std::string_view(&byte, 1)) +
          "'");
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
  const int c = next();
  if (!(c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
        c == 'f' || c == 'n')) {
    unexpected("a JSON value");
  }
  fail(message);
}

// --- JSON ---------------------------------------------------------------------------------------

int Reader::next() {
  for (;;) {
    const int c = cursor_.peek();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return c;
    }
    cursor_.skip();
  }
}

void Reader::expect(char wanted, const char* what) {
  if (next() != static_cast<unsigned char>(wanted)) {
    unexpected(what);
  }
  cursor_.skip();
}

void Reader::literal(std::string_view word) {
  for (const char c : word) {
    if (cursor_.peek() != static_cast<unsigned char>(c)) {
      unexpected("a JSON value");
    }
    cursor_.skip();
  }
}

bool Reader::string(std::string& out, std::size_t keep) {
  out.clear();
  bool kept = true;
  // Once something is left out, so is all that follows: what is kept is the text's beginning.
  const auto put = [&](char c) {
    if (kept && out.size() < keep) {
      out.push_back(c);
    } else {
      kept = false;
    }
  };
  cursor_.skip();  // the opening quote
  for (;;) {
    const int c = cursor_.peek();
    if (c < 0) {
      notJson("the text ends inside a string");
    }
    if (c == '"') {
      cursor_.skip();
      return kept;
    }
    if (c < 0x20) {
      notJson("a control character in a string, which must be escaped");
    }
    if (c >= 0x80) {
      utf8(out, kept, keep, c);
      continue;
    }
    cursor_.skip();
    if (c != '\\') {
      put(static_cast<char>(c));
      continue;
    }
    // The offset of a fault is that of the first byte that breaks the text: the escape's letter,
    // or the first that is no hexadecimal digit.
    const int escaped = cursor_.peek();
    if (escaped < 0) {
      notJson("the text ends inside a string");
    }
    if (std::strchr("\"\\/bfnrtu", escaped) == nullptr) {
      notJson("an unknown escape in a string");
    }
    cursor_.skip();
    switch (escaped) {
      case '"':
        put('"');
        break;
      case '\\':
        put('\\');
        break;
      case '/':
        put('/');
        break;
      case 'b':
        put('\b');
        break;
      case 'f':
        put('\f');
        break;
      case 'n':
        put('\n');
        break;
      case 'r':
        put('\r');
        break;
      case 't':
        put('\t');
        break;
      case 'u': {
        const auto hex = [&]() -> std::uint32_t {
          std::uint32_t value = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = cursor_.peek();
            const int digit = h >= '0' && h <= '9'   ? h - '0'
                              : h >= 'a' && h <= 'f' ? h - 'a' + 10
                              : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                     : -1;
            if (digit < 0) {
              notJson("a \\u escape needs four hexadecimal digits");
            }
            cursor_.skip();
            value = value * 16 + static_cast<std::uint32_t>(digit);
          }
          return value;
        };
        std::uint32_t code = hex();
        if (code >= 0xDC00 && code <= 0xDFFF) {
          notJson("a \\u escape of a low surrogate without its high one");
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (cursor_.peek() != '\\') {
            notJson("a \\u escape of a high surrogate without its low one");
          }
          cursor_.skip();
          if (cursor_.peek() != 'u') {
            notJson("a \\u escape of a high surrogate without its low one");
          }
          cursor_.skip();
          const std::uint32_t low = hex();
          if (low < 0xDC00 || low > 0xDFFF) {
            notJson("a \\u escape of a high surrogate without its low one");
          }
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        // A character is kept whole or not at all: a text cut short ends at a boundary.
        char bytes[4];
        std::size_t length = 0;
        if (code < 0x80) {
          bytes[length++] = static_cast<char>(code);
        } else if (code < 0x800) {
          bytes[length++] = static_cast<char>(0xC0 | (code >> 6));
          bytes[length++] = static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
          bytes[length++] = static_cast<char>(0xE0 | (code >> 12));
          bytes[length++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          bytes[length++] = static_cast<char>(0x80 | (code & 0x3F));
        } else {
          bytes[length++] = static_cast<char>(0xF0 | (code >> 18));
          bytes[length++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
          bytes[length++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          bytes[length++] = static_cast<char>(0x80 | (code & 0x3F));
        }
        if (kept && out.size() + length <= keep) {
          out.append(bytes, length);
        } else {
          kept = false;
        }
        break;
      }
      default:
        break;  // refused above
    }
  }
}

// One UTF-8 sequence of a string, checked as RFC 3629 has it: no overlong form, no surrogate,
// nothing past U+10FFFF.
void Reader::utf8(std::string& out, bool& kept, std::size_t keep, int first) {
  int length = 0;
  int low = 0x80;
  int high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    low = first == 0xE0 ? 0xA0 : 0x80;
    high = first == 0xED ? 0x9F : 0xBF;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    low = first == 0xF0 ? 0x90 : 0x80;
    high = first == 0xF4 ? 0x8F : 0xBF;
  } else {
    notJson("a byte that is not UTF-8 in a string");
  }
  char bytes[4] = {static_cast<char>(first)};
  cursor_.skip();
  for (int i = 1; i < length; ++i) {
    const int c = cursor_.peek();
    if (c < low || c > high) {
      throw ScenarioError("not JSON at byte " + std::to_string(cursor_.offset()) +
                          ": a byte that is not UTF-8 in a string");
    }
    bytes[i] = static_cast<char>(c);
    cursor_.skip();
    low = 0x80;
    high = 0xBF;
  }
  if (kept && out.size() + static_cast<std::size_t>(length) <= keep) {
    out.append(bytes, static_cast<std::size_t>(length));
  } else {
    kept = false;
  }
}

Reader::Number Reader::number() {
  Number n;
  scratch_.clear();
  bool longer = false;
  const auto take = [&] {
    if (scratch_.size() < kLongestNumberKept) {
      scratch_.push_back(static_cast<char>(cursor_.peek()));
    } else {
      longer = true;
    }
    cursor_.skip();
  };
  const auto digits = [&]() {
    std::size_t count = 0;
    for (int c = cursor_.peek(); c >= '0' && c <= '9'; c = cursor_.peek()) {
      take();
      ++count;
    }
    return count;
  };
  if (cursor_.peek() == '-') {
    n.negative = true;
    take();
  }
  if (cursor_.peek() == '0') {
    take();
    if (const int c = cursor_.peek(); c >= '0' && c <= '9') {
      notJson("a number with a leading zero");
    }
  } else if (digits() == 0) {
    notJson("a number needs digits");
  }
  if (cursor_.peek() == '.') {
    n.integral = false;
    take();
    if (digits() == 0) {
      notJson("a number needs digits after its decimal point");
    }
  }
  if (const int c = cursor_.peek(); c == 'e' || c == 'E') {
    n.integral = false;
    take();
    if (const int sign = cursor_.peek(); sign == '+' || sign == '-') {
      take();
    }
    if (digits() == 0) {
      notJson("a number needs digits in its exponent");
    }
  }
  if (longer) {
    n.fits = false;  // more digits than any value of the format has
    n.finite = false;
    return n;
  }
  if (n.integral) {
    for (std::size_t i = n.negative ? 1 : 0; i < scratch_.size(); ++i) {
      const auto digit = static_cast<std::uint64_t>(scratch_[i] - '0');
      if (n.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        n.fits = false;  // no whole number of the format; its value still, for a double's use
        break;
      }
      n.magnitude = n.magnitude * 10 + digit;
    }
    if (n.fits) {
      n.value = n.negative ? -static_cast<double>(n.magnitude) : static_cast<double>(n.magnitude);
      return n;
    }
  }
  // strtod reads JSON's numbers as JSON does, whatever the locale: the program never sets one.
  n.value = std::strtod(scratch_.c_str(), nullptr);
  n.finite = std::isfinite(n.value);
  if (!n.integral) {
    n.fits = n.finite;
  }
  return n;
}

template <typename Each>
void Reader::object(std::span<const Member> members, Each&& each) {
  cursor_.skip();  // '{'
  std::uint32_t seen = 0;
  std::string key;
  if (next() == '}') {
    cursor_.skip();
  } else {
    for (;;) {
      if (next() != '"') {
        unexpected("a member name");
      }
      const bool whole = string(key, kLongestKeyKept);
      const Member* member = nullptr;
      for (const Member& candidate : members) {
        if (whole && candidate.name == key) {
          member = &candidate;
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
      expect(':', "':'");
      each(*member);
      path_.pop_back();
      const int c = next();
      if (c == '}') {
        cursor_.skip();
        break;
      }
      if (c != ',') {
        unexpected("',' or '}'");
      }
      cursor_.skip();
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
  cursor_.skip();  // '['
  std::size_t count = 0;
  if (next() == ']') {
    cursor_.skip();
    return 0;
  }
  for (;;) {
    path_.push_back({{}, count});
    each(count);
    path_.pop_back();
    ++count;
    const int c = next();
    if (c == ']') {
      cursor_.skip();
      return count;
    }
    if (c != ',') {
      unexpected("',' or ']'");
    }
    cursor_.skip();
  }
}

// --- Values of the format -----------------------------------------------------------------------

std::int64_t Reader::whole(std::int64_t low, std::int64_t high, const std::string& what) {
  if (!isNumber()) {
    mismatch("expected " + what);
  }
  const Number n = number();
  if (!n.integral || !n.fits) {
    fail("expected " + what);
  }
  if (n.negative) {
    if (n.magnitude > static_cast<std::uint64_t>(-low)) {
      fail("expected " + what);
    }
    return -static_cast<std::int64_t>(n.magnitude);
  }
  if (n.magnitude > static_cast<std::uint64_t>(high)) {
    fail("expected " + what);
  }
  return static_cast<std::int64_t>(n.magnitude);
}

PropertySelector Reader::selector(std::span<const PropertySelector> allowed) {
  if (next() != '"') {
    mismatch(expectedSelector(allowed));
  }
  {
    if (string(scratch_, 5) && scratch_.size() == 4) {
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

std::optional<std::string> Reader::optionalText() {
  const int c = next();
  if (c == 'n') {
    literal("null");
    return std::nullopt;
  }
  if (c != '"') {
    mismatch("expected a string");
  }
  std::string text;
  string(text);
  return text;
}

std::uint32_t Reader::pooledText(const std::string& text) {
  const auto begin = static_cast<std::uint32_t>(scenario_.texts.size());
  scenario_.texts.insert(scenario_.texts.end(), text.begin(), text.end());
  return begin;
}

// --- Members ------------------------------------------------------------------------------------

void Reader::readMacos(const Member&) {
  beforeFrames();
  macosGiven_ = true;
  const int c = next();
  if (c == 'n') {
    literal("null");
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
  if (next() != '[') {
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
  if (next() != '[') {
    mismatch("expected an array");
  }
  const std::size_t count = array([&](std::size_t) {
    if (eachFrame_ != nullptr) {
      cursor_.limit(cursor_.offset() + kMaxScenarioBytes,
                    place() + ": larger than the " + std::to_string(kMaxScenarioBytes >> 20) +
                        " MiB a frame may hold");
    }
    if (next() != '{') {
      mismatch("expected an object");
    }
    frame_ = Frame{};
    frame_.properties.begin = static_cast<std::uint32_t>(scenario_.properties.size());
    frame_.applications.begin = static_cast<std::uint32_t>(scenario_.applications.size());
    textsMark_ = scenario_.texts.size();
    devicesSeen_.clear();
    processesSeen_.clear();
    applicationsSeen_.clear();
    deviceIds_.clear();
    processIds_.clear();
    object(kFrameMembers, [&](const Member& m) { (this->*m.read)(m); });
    finishFrame();
  });
  if (count == 0) {
    fail("expected at least one frame");
  }
}

// A list of audio objects, devices or process objects: each starts afresh (what the one before
// gave is not inherited), and its properties go to the pool once its id is known.
void Reader::readObjects(std::span<const Member> members, std::vector<AudioObjectID>& ids) {
  if (next() != '[') {
    mismatch("expected an array");
  }
  array([&](std::size_t) {
    if (next() != '{') {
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
  if (next() != '[') {
    mismatch("expected an array");
  }
  array([&](std::size_t) {
    (selector(kSystemLists) == audio::kDevices ? frame_.failingDeviceList
                                               : frame_.failingProcessList) = true;
  });
}

void Reader::readApplications(const Member&) {
  if (next() != '[') {
    mismatch("expected an array");
  }
  array([&](std::size_t) {
    if (next() != '{') {
      mismatch("expected an object");
    }
    application_ = ApplicationRecord{};
    object(kApplicationMembers, [&](const Member& m) { (this->*m.read)(m); });
    scenario_.applications.push_back(application_);
  });
}

void Reader::readNotificationsBefore(const Member&) {
  frame_.notificationsBefore = static_cast<std::uint32_t>(
      whole(0, kMaxNotificationsBefore, "a whole number from 0 to 1000000"));
}

void Reader::readFailingWorkspace(const Member&) {
  if (next() != '"') {
    mismatch("expected \"calls\" or \"lookups\"");
  }
  string(scratch_, 8);
  if (scratch_ == "calls") {
    frame_.failingWorkspace = Frame::WorkspaceFailure::calls;
  } else if (scratch_ == "lookups") {
    frame_.failingWorkspace = Frame::WorkspaceFailure::lookups;
  } else {
    fail("expected \"calls\" or \"lookups\"");
  }
}

void Reader::readServiceRestart(const Member&) {
  const int c = next();
  if (c == 't') {
    literal("true");
    frame_.serviceRestart = true;
  } else if (c == 'f') {
    literal("false");
    frame_.serviceRestart = false;
  } else {
    mismatch("expected true or false");
  }
}

void Reader::readNotifyDuring(const Member&) {
  if (next() != '{') {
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
  const int c = next();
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
        if (!string(scratch_, 5) || scratch_ != "self") {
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
        literal("null");
        record.kind = PropertyRecord::Kind::noText;
      } else if (c == '"') {
        string(scratch_);
        record.kind = PropertyRecord::Kind::text;
        record.data = pooledText(scratch_);
        record.length = static_cast<std::uint32_t>(scratch_.size());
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
  if (next() != '{') {
    mismatch("expected an object");
  }
  reply_ = nlohmann::json::object();
  object(kReplyMembers, [&](const Member& m) { (this->*m.read)(m); });
  frame_.reply = static_cast<std::uint32_t>(scenario_.replies.size() + 1);
  scenario_.replies.push_back(reply_.dump());
}

void Reader::readReplyNumber(const Member& member) {
  reply_[std::string(member.name)] = whole(0, std::numeric_limits<std::int64_t>::max(),
                                           "a whole number from 0 to 9223372036854775807");
}

void Reader::readReplyText(const Member& member) {
  if (next() != '"') {
    mismatch("expected a string");
  }
  std::string text;
  string(text, 200);
  reply_[std::string(member.name)] = text;
}

void Reader::readFault(const Member&) {
  if (next() == '"') {
    string(scratch_, 8);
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
  ApplicationRecord::Text& text = member.name == "bundleIdentifier" ? application_.bundleIdentifier
                                  : member.name == "bundlePath"     ? application_.bundlePath
                                                                    : application_.executablePath;
  text = {};
  if (const std::optional<std::string> value = optionalText()) {
    text = {true, pooledText(*value), static_cast<std::uint32_t>(value->size())};
  }
}

void Reader::readLaunchDate(const Member&) {
  const int c = next();
  if (c == 'n') {
    literal("null");
    application_.hasLaunchDate = false;
    return;
  }
  if (!isNumber()) {
    mismatch("expected a number");
  }
  const Number n = number();
  if (!n.finite) {
    fail("expected a number that a 64-bit floating-point value holds");
  }
  application_.hasLaunchDate = true;
  application_.launchDate = n.value;
}

// --- Frames -------------------------------------------------------------------------------------

bool Reader::sameRecords(const PropertyRecord& a, const PropertyRecord& b) const {
  if (a.object != b.object || a.selector != b.selector || a.kind != b.kind) {
    return false;
  }
  switch (a.kind) {
    case PropertyRecord::Kind::text:
      return a.length == b.length && std::equal(scenario_.texts.begin() + a.data,
                                                scenario_.texts.begin() + a.data + a.length,
                                                scenario_.texts.begin() + b.data);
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

bool Reader::sameAsPrevious(const Frame& frame) const {
  if (scenario_.frames.empty()) {
    return false;
  }
  const Frame& last = scenario_.frames.back();
  const auto sameIds = [&](Range a, Range b) {
    return a.count == b.count &&
           std::equal(scenario_.ids.begin() + a.begin, scenario_.ids.begin() + a.begin + a.count,
                      scenario_.ids.begin() + b.begin);
  };
  const auto sameText = [&](const ApplicationRecord::Text& a, const ApplicationRecord::Text& b) {
    return a.present == b.present && a.length == b.length &&
           std::equal(scenario_.texts.begin() + a.begin,
                      scenario_.texts.begin() + a.begin + a.length,
                      scenario_.texts.begin() + b.begin);
  };
  // A frame with a recorded reply is its own: the replies differ in their sequence numbers.
  if (last.reply != 0 || frame.reply != 0 ||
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
    if (a.pid != b.pid || a.hasLaunchDate != b.hasLaunchDate ||
        (a.hasLaunchDate && a.launchDate != b.launchDate) ||
        !sameText(a.bundleIdentifier, b.bundleIdentifier) ||
        !sameText(a.bundlePath, b.bundlePath) || !sameText(a.executablePath, b.executablePath)) {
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
  scenario_.ids.insert(scenario_.ids.end(), deviceIds_.begin(), deviceIds_.end());
  scenario_.ids.insert(scenario_.ids.end(), processIds_.begin(), processIds_.end());
  frame_.properties.count =
      static_cast<std::uint32_t>(scenario_.properties.size() - frame_.properties.begin);
  frame_.applications.count =
      static_cast<std::uint32_t>(scenario_.applications.size() - frame_.applications.begin);
  if (eachFrame_ != nullptr) {
    // Handed over, then let go: the pools hold one frame at a time.
    scenario_.frames.push_back(frame_);
    (*eachFrame_)(scenario_);
    scenario_.frames.clear();
    scenario_.ids.clear();
    scenario_.properties.clear();
    scenario_.applications.clear();
    scenario_.texts.clear();
    scenario_.replies.clear();
    return;
  }
  if (sameAsPrevious(frame_)) {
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
    scenario_.texts.resize(textsMark_);
    ++scenario_.frames.back().repeats;
    return;
  }
  scenario_.frames.push_back(frame_);
}

Scenario Reader::read() {
  // A byte-order mark before the document is taken as none.
  if (cursor_.peek() == 0xEF) {
    for (const int byte : {0xEF, 0xBB, 0xBF}) {
      if (cursor_.peek() != byte) {
        notJson("a byte that is not UTF-8");
      }
      cursor_.skip();
    }
  }
  const int c = next();
  if (c < 0) {
    notJson("the text ends before the document");
  }
  if (c != '{') {
    mismatch("expected an object");
  }
  object(kRootMembers, [&](const Member& m) { (this->*m.read)(m); });
  if (next() >= 0) {
    throw ScenarioError("scenario: text after the document at byte " +
                        std::to_string(cursor_.offset()));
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
