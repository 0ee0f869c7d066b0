#include "probe/record.h"

#include <algorithm>
#include <type_traits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "audio/audio_object.h"
#include "probe/look_reads.h"
#include "reply/snapshot_reply.h"
#include "service/service.h"
#include "sim/scenario.h"
#include "snapshot/attribution.h"

namespace quorelwatch::probe {
namespace {

using audio::AudioObjectID;
using audio::PropertySelector;
using nlohmann::json;
using platform::ApplicationHandle;
using platform::AudioObjectPropertyAddress;
using platform::Status;

// A JSON value as a recording writes it: one member a line, and nothing a terminal misshows.
std::string recordingText(const json& value) {
  return sim::escapedJson(value.dump(1, ' ', false, json::error_handler_t::replace));
}

// A text as a recording writes it, a JSON string, written a piece at a time and each piece cut
// at a character: a long text is never copied whole.
void writeText(std::string_view text, const std::function<void(std::string_view)>& write) {
  constexpr std::size_t kPiece = 1 << 16;
  write("\"");
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.size(), at + kPiece);
    for (int back = 0; back < 3 && end < text.size() && end > at + 1 &&
                       (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
         ++back) {
      --end;
    }
    const std::string piece = recordingText(json(std::string(text.substr(at, end - at))));
    write(std::string_view(piece).substr(1, piece.size() - 2));
    at = end;
  }
  write("\"");
}

bool isDeviceListener(PropertySelector selector) {
  return selector == audio::kDevices || selector == audio::kDefaultInputDevice ||
         selector == audio::kDefaultOutputDevice || selector == audio::kDefaultSystemOutputDevice;
}

// The platform the service runs on while recording: every call goes to the real one, and what
// the snapshot reads, and every listener delivery, is noted on the way.
class RecordingPlatform final : public platform::Platform,
                                platform::AudioSystem,
                                platform::Workspace {
 public:
  RecordingPlatform(platform::Platform& inner, std::vector<std::string> homeFolders)
      : inner_(inner),
        hal_(inner.audioSystem()),
        workspace_(inner.workspace()),
        homeFolders_(std::move(homeFolders)) {}

  platform::AudioSystem& audioSystem() override { return *this; }
  platform::Workspace& workspace() override { return *this; }
  std::optional<platform::OsVersion> operatingSystemVersion() override {
    return inner_.operatingSystemVersion();
  }
  std::int32_t ownProcessId() override { return inner_.ownProcessId(); }
  std::unique_ptr<platform::SerialQueue> makeSerialQueue(const char* label) override {
    return inner_.makeSerialQueue(label);
  }

  // --- the audio system
  bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override {
    const bool has = hal_.hasProperty(object, address);
    if (!has && looking_) {
      std::lock_guard lock(mutex_);
      if (Value* value = slot(object, address.selector)) {
        value->note(Value::Kind::missing);
      }
    }
    return has;
  }
  Status getPropertyDataSize(AudioObjectID object,
                             const AudioObjectPropertyAddress& address,
                             std::uint32_t qualifierSize,
                             const void* qualifier,
                             std::uint32_t& size) override {
    const Status status = hal_.getPropertyDataSize(object, address, qualifierSize, qualifier, size);
    if (looking_) {
      std::lock_guard lock(mutex_);
      if (Value* value = slot(object, address.selector); value == nullptr) {
      } else if (status != 0) {
        value->note(Value::Kind::failing, static_cast<std::uint32_t>(status));
      } else if (size == 0 && (address.selector == audio::kDevices ||
                               address.selector == audio::kProcessObjectList ||
                               address.selector == audio::kProcessDevices)) {
        value->note(Value::Kind::ids);
      }
    }
    return status;
  }
  Status getPropertyData(AudioObjectID object,
                         const AudioObjectPropertyAddress& address,
                         std::uint32_t qualifierSize,
                         const void* qualifier,
                         std::uint32_t& size,
                         void* data) override {
    noteDeliveriesAt(address.selector);
    const Status status =
        hal_.getPropertyData(object, address, qualifierSize, qualifier, size, data);
    noteDeliveriesAt(address.selector);
    if (!looking_) {
      return status;
    }
    std::lock_guard lock(mutex_);
    lastRead_ = address.selector;
    Value* value = slot(object, address.selector);
    if (value == nullptr) {
      return status;
    }
    if (status != 0) {
      value->note(Value::Kind::failing, static_cast<std::uint32_t>(status));
      return status;
    }
    switch (address.selector) {
      case audio::kDevices:
      case audio::kProcessObjectList:
      case audio::kProcessDevices: {
        reads_.noteIds(*value, address.selector,
                       std::span(static_cast<const AudioObjectID*>(data),
                                 size / sizeof(AudioObjectID)));
        break;
      }
      case audio::kProcessBundleID: {
        platform::StringReference reference = nullptr;
        std::memcpy(&reference, data, sizeof reference);
        if (reference == nullptr) {
          value->note(Value::Kind::noText);
        } else {
          reads_.noteText(*value, hal_.stringText(reference));
        }
        break;
      }
      default: {
        std::uint32_t number = 0;
        std::memcpy(&number, data, sizeof number);
        value->note(Value::Kind::number, number);
        break;
      }
    }
    return status;
  }
  Status addPropertyListener(AudioObjectID object,
                             const AudioObjectPropertyAddress& address,
                             platform::SerialQueue& queue,
                             platform::PropertyListener listener) override {
    const PropertySelector selector = address.selector;
    const Status status = hal_.addPropertyListener(
        object, address, queue,
        [this, selector, listener = std::move(listener)](
            std::uint32_t count, const AudioObjectPropertyAddress* changed) {
          {
            std::lock_guard lock(mutex_);
            if (selector == audio::kServiceRestarted) {
              ++restarts_;
              afterRestart_ = true;
            } else if (isDeviceListener(selector)) {
              ++deliveries_;
            }
            lastDelivered_ = selector;
          }
          listener(count, changed);
        });
    std::lock_guard lock(mutex_);
    if (status != 0 && isDeviceListener(selector)) {
      (afterRestart_ ? failingAfterRestart_ : failingListeners_).insert(selector);
    }
    return status;
  }
  Status prepareListenerDelivery() override { return hal_.prepareListenerDelivery(); }
  std::string stringText(platform::StringReference reference) override {
    return hal_.stringText(reference);
  }
  void releaseString(platform::StringReference reference) override {
    hal_.releaseString(reference);
  }

  // A call of the service that throws is noted as the service failing: every call when the
  // list fails, the lookups when only they do.
  template <typename Call>
  decltype(auto) failedIfThrows(Call&& call, const char* failure) {
    try {
      return call();
    } catch (const platform::WorkspaceError&) {
      if (looking_) {
        std::lock_guard lock(mutex_);
        if (workspaceFailure_.empty()) {
          workspaceFailure_ = failure;
        }
      }
      throw;
    }
  }

  // --- the running applications
  const std::vector<ApplicationHandle>& runningApplications() override {
    const std::vector<ApplicationHandle>& all = failedIfThrows(
        [&]() -> const std::vector<ApplicationHandle>& { return workspace_.runningApplications(); },
        "calls");
    if (looking_) {
      for (const ApplicationHandle& application : all) {
        if (application && teamsBundle(application->bundleIdentifier().value_or(""))) {
          noteApplication(application);
        }
      }
    }
    return all;
  }
  ApplicationHandle applicationForProcess(std::int32_t pid) override {
    ApplicationHandle application =
        failedIfThrows([&] { return workspace_.applicationForProcess(pid); }, "lookups");
    if (looking_ && application) {
      noteApplication(application);
    }
    return application;
  }

  // --- a look
  void beginLook() {
    std::lock_guard lock(mutex_);
    reads_.clear();
    applications_.clear();
    applicationOrder_.clear();
    workspaceFailure_.clear();
    duringRead_.reset();
    lastRead_.reset();
    before_ = deliveries_ - counted_;
    counted_ = deliveries_;
    restartedBefore_ = restarts_ != restartsCounted_;
    restartsCounted_ = restarts_;
    looking_ = true;
  }

  // Writes the look's frame through `write`, a part at a time: no list is held twice.
  void endLook(const SnapshotReply& reply, const std::function<void(std::string_view)>& write);

  json root() const {
    json document;
    const auto version = inner_.operatingSystemVersion();
    document["macos"] =
        version ? json{version->major, version->minor, version->patch} : json(nullptr);
    const auto list = [](const std::set<PropertySelector>& selectors) {
      json codes = json::array();
      for (const PropertySelector selector : selectors) {
        codes.push_back(audio::fourCharText(selector));
      }
      return codes;
    };
    if (!failingListeners_.empty()) {
      document["failingListeners"] = list(failingListeners_);
    }
    if (!failingAfterRestart_.empty()) {
      document["failingAfterRestart"] = list(failingAfterRestart_);
    }
    return document;
  }

 private:
  // A delivery since the last look's start came during this look: the replay delivers it at the
  // first read of the property being read (or about to be).
  void noteDeliveriesAt(PropertySelector selector) {
    if (!looking_) {
      return;
    }
    std::lock_guard lock(mutex_);
    if (!duringRead_ && (deliveries_ != counted_ || restarts_ != restartsCounted_)) {
      duringRead_ = std::make_pair(selector, lastDelivered_);
      if (restarts_ != restartsCounted_) {
        restartsCounted_ = restarts_;
      } else {
        ++counted_;
      }
    }
  }

  void noteApplication(const ApplicationHandle& application) {
    std::lock_guard lock(mutex_);
    const std::int32_t pid = application->processIdentifier();
    if (applications_.emplace(pid, application).second) {
      applicationOrder_.push_back(pid);
    }
  }

  platform::Platform& inner_;
  platform::AudioSystem& hal_;
  platform::Workspace& workspace_;
  const std::vector<std::string> homeFolders_;  // this Mac's own, besides the usual spellings

  std::mutex mutex_;  // listeners run on the service's queue
  bool looking_ = false;
  // What the look read of each object.
  using Value = LookReads::Value;
  LookReads reads_;
  Value* slot(AudioObjectID object, PropertySelector selector) {
    return reads_.slot(object, selector);
  }
  const Value* found(AudioObjectID object, PropertySelector selector) const {
    return reads_.found(object, selector);
  }
  // A value as the recording writes it; a list through `write`, a part at a time.
  void writeValue(const Value& value, const std::function<void(std::string_view)>& write) const;
  // `ids`: AudioObjectIDs, or the bytes of small ids.
  template <typename Ids>
  static void writeIds(const Ids& ids, const std::function<void(std::string_view)>& write);

  // Reads of the input and the output scope's 'pdv#', after the look, written as they are read:
  // kept beside the snapshot's own, and never seen by the tool's code.
  void writeScopedDevices(AudioObjectID process,
                          std::uint32_t scope,
                          const std::function<void(std::string_view)>& write) {
    const AudioObjectPropertyAddress where{audio::kProcessDevices, scope, platform::kElementMain};
    if (!hal_.hasProperty(process, where)) {
      writeValue({Value::Kind::missing}, write);
      return;
    }
    std::uint32_t size = 0;
    if (const Status status = hal_.getPropertyDataSize(process, where, 0, nullptr, size)) {
      writeValue({Value::Kind::failing, 0, static_cast<std::uint32_t>(status)}, write);
      return;
    }
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    size = static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID));
    if (const Status status = hal_.getPropertyData(process, where, 0, nullptr, size, ids.data())) {
      writeValue({Value::Kind::failing, 0, static_cast<std::uint32_t>(status)}, write);
      return;
    }
    ids.resize(size / sizeof(AudioObjectID));
    writeIds(ids, write);
  }

  std::map<std::int32_t, ApplicationHandle> applications_;
  std::vector<std::int32_t> applicationOrder_;
  std::string workspaceFailure_;
  std::optional<std::pair<PropertySelector, PropertySelector>> duringRead_;
  std::optional<PropertySelector> lastRead_;
  PropertySelector lastDelivered_ = audio::kDevices;
  std::uint64_t deliveries_ = 0, counted_ = 0, before_ = 0;
  std::uint64_t restarts_ = 0, restartsCounted_ = 0;
  bool restartedBefore_ = false;
  bool afterRestart_ = false;
  std::set<PropertySelector> failingListeners_, failingAfterRestart_;
};

void RecordingPlatform::writeValue(const Value& value,
                                   const std::function<void(std::string_view)>& write) const {
  switch (value.kind) {
    case Value::Kind::missing:
      write(R"({"fault": "missing"})");
      return;
    case Value::Kind::failing:
      write(R"({"fault": "failing", "status": )" +
            std::to_string(static_cast<Status>(value.data)) + "}");
      return;
    case Value::Kind::noText:
      write("null");
      return;
    case Value::Kind::text:
      writeText(reads_.text(value), write);
      return;
    case Value::Kind::ids:
      writeIds(reads_.ids(value), write);
      return;
    case Value::Kind::smallIds:
      writeIds(reads_.text(value), write);
      return;
    case Value::Kind::number:
    case Value::Kind::none:
      break;
  }
  write(std::to_string(value.data));
}

template <typename Ids>
void RecordingPlatform::writeIds(const Ids& ids, const std::function<void(std::string_view)>& write) {
  // On one line, a few thousand ids a write.
  std::string part = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) {
      part += ", ";
    }
    if constexpr (std::is_same_v<Ids, std::string_view>) {
      part += std::to_string(static_cast<unsigned char>(ids[i]));
    } else {
      part += std::to_string(ids[i]);
    }
    if (part.size() > 60000) {
      write(part);
      part.clear();
    }
  }
  write(part + "]");
}

void RecordingPlatform::endLook(const SnapshotReply& reply,
                                const std::function<void(std::string_view)>& write) {
  std::lock_guard lock(mutex_);
  looking_ = false;
  const std::int32_t ownPid = inner_.ownProcessId();
  // The frame at two spaces, its members at three, their elements at four: each element is
  // written as it is made.
  bool firstMember = true;
  const auto member = [&](std::string_view name) {
    write(firstMember ? "\n   \"" : ",\n   \"");
    write(name);
    write("\": ");
    firstMember = false;
  };


  // The system object's two lists, as read.
  const Value kNone;
  const auto systemList = [&](PropertySelector selector) -> const Value& {
    const Value* value = found(platform::kSystemObject, selector);
    return value != nullptr ? *value : kNone;
  };
  const Value& deviceList = systemList(audio::kDevices);
  const Value& processList = systemList(audio::kProcessObjectList);
  // Valid until the pool grows.
  const auto ids = [&](const Value& list) { return reads_.ids(list); };

  // Which applications the replies rest on whole: the meeting-app instances, and one whose
  // executable lies inside a meeting-app bundle; the application of a process that carries a
  // meeting-app bundle identifier keeps its launch date. Of the others only what makes them
  // not one.
  std::vector<ApplicationHandle> instances;
  for (const std::int32_t pid : applicationOrder_) {
    const ApplicationHandle& application = applications_.at(pid);
    if (teamsBundle(application->bundleIdentifier().value_or(""))) {
      instances.push_back(application);
    }
  }
  const BundlePaths bundlePaths(teamsBundlePaths(instances));
  std::vector<std::int32_t> whole;
  for (const AudioObjectID id : ids(processList)) {
    const Value* bundle = found(id, audio::kProcessBundleID);
    const Value* pid = found(id, audio::kProcessPID);
    if (bundle != nullptr && bundle->kind == Value::Kind::text && pid != nullptr &&
        pid->kind == Value::Kind::number &&
        teamsBundle(reads_.text(*bundle))) {
      whole.push_back(static_cast<std::int32_t>(pid->data));
    }
  }
  std::sort(whole.begin(), whole.end());

  write("{");
  if (!applicationOrder_.empty()) {
    member("applications");
    write("[");
    bool first = true;
    for (const std::int32_t pid : applicationOrder_) {
      const ApplicationHandle& application = applications_.at(pid);
      const std::string_view identifier = application->bundleIdentifier().value_or("");
      const std::string_view executable = application->executablePath().value_or("");
      // The longest meeting-app bundle path that its executable lies inside, if any.
      const std::optional<std::string_view> inside = bundlePaths.holding(executable).longest;
      // Written as a JSON object is, its members in the order of their names, each text as it
      // is read.
      write(std::exchange(first, false) ? "\n    {" : ",\n    {");
      bool firstField = true;
      const auto field = [&](std::string_view name) {
        write(std::exchange(firstField, false) ? "\n     \"" : ",\n     \"");
        write(name);
        write("\": ");
      };
      const auto text = [&](std::string_view name, std::optional<std::string_view> value,
                            bool isPath) {
        field(name);
        if (!value) {
          write("null");
        } else if (isPath) {
          writeText(privatePath(*value, homeFolders_), write);
        } else {
          writeText(*value, write);
        }
      };
      const auto launched = application->launchDate();
      const auto launchDate = [&] {
        field("launchDate");
        write(launched ? recordingText(json(*launched)) : "null");
      };
      const auto otherIdentifier = [&] {
        if (application->bundleIdentifier()) {
          text("bundleIdentifier", identifier.empty() ? "" : "other.application", false);
        }
      };
      if (teamsBundle(identifier)) {
        text("bundleIdentifier", application->bundleIdentifier(), false);
        text("bundlePath", application->bundlePath(), true);
        text("executablePath", application->executablePath(), true);
        launchDate();
      } else if (inside) {
        // An executable inside a meeting-app bundle (a helper of its own, or any application
        // under a bundle path as wide as a folder of applications): the replies rest on that
        // alone, so it is written as lying there, by no name of its own.
        otherIdentifier();
        text("executablePath", privatePath(*inside, homeFolders_) + "/other.application", false);
        launchDate();
      } else {
        otherIdentifier();
        // The application of a process whose own bundle id is the meeting app's: its
        // instance's identity is its pid and launch date, and nothing else of it counts.
        if (std::binary_search(whole.begin(), whole.end(), pid)) {
          launchDate();
        }
      }
      field("pid");
      write(std::to_string(pid));
      write("\n    }");
    }
    write("\n   ]");
  }
  if (!ids(deviceList).empty()) {
    member("devices");
    write("[");
    bool first = true;
    std::string part;
    for (const AudioObjectID id : ids(deviceList)) {
      part += first ? "\n    {\"id\": " : ",\n    {\"id\": ";
      first = false;
      part += std::to_string(id);
      if (const Value* alive = found(id, audio::kDeviceIsAlive)) {
        write(part + ", \"livn\": ");
        part.clear();
        writeValue(*alive, write);
      }
      part += "}";
      if (part.size() > 60000) {
        write(part);
        part.clear();
      }
    }
    write(part + "\n   ]");
  }
  std::vector<std::string> failingSystemReads;
  for (const PropertySelector selector : {audio::kDevices, audio::kProcessObjectList}) {
    if (systemList(selector).kind != Value::Kind::none &&
        systemList(selector).kind != Value::Kind::ids) {
      failingSystemReads.push_back(audio::fourCharText(selector));
    }
  }
  if (!failingSystemReads.empty()) {
    member("failingSystemReads");
    write(json(failingSystemReads).dump());
  }
  if (!workspaceFailure_.empty()) {
    member("failingWorkspace");
    write(json(workspaceFailure_).dump());
  }
  if (before_ != 0) {
    member("notificationsBefore");
    write(std::to_string(before_));
  }
  // A delivery after the snapshot's last read: one that the snapshot saw (its reply says the
  // devices changed) is replayed at that read; one it did not see counts before the next look.
  if (!duringRead_ && lastRead_ && reply.health == Health::unknown &&
      (deliveries_ != counted_ || restarts_ != restartsCounted_)) {
    duringRead_ = std::make_pair(*lastRead_, lastDelivered_);
    if (restarts_ != restartsCounted_) {
      restartsCounted_ = restarts_;
    } else {
      ++counted_;
    }
  }
  if (duringRead_) {
    member("notifyDuring");
    write(json{{"read", audio::fourCharText(duringRead_->first)},
               {"notify", audio::fourCharText(duringRead_->second)}}
              .dump());
  }
  if (!ids(processList).empty()) {
    member("processes");
    write("[");
    bool first = true;
    // A process object's own properties only: an id that is also the system object's (1) has
    // the system's lists read from it too. In name order, as the other objects are written.
    static constexpr std::pair<const char*, PropertySelector> kOwn[] = {
        {"pbid", audio::kProcessBundleID}, {"pdv#", audio::kProcessDevices},
        {"piri", audio::kIsRunningInput},  {"piro", audio::kIsRunningOutput},
        {"ppid", audio::kProcessPID}};
    for (const AudioObjectID id : ids(processList)) {
      write(std::string(first ? "\n    {" : ",\n    {") + "\"id\": " + std::to_string(id));
      first = false;
      for (const auto& [name, selector] : kOwn) {
        const Value* value = found(id, selector);
        if (value == nullptr) {
          continue;
        }
        write(std::string(", \"") + name + "\": ");
        if (selector == audio::kProcessPID && value->kind == Value::Kind::number) {
          const auto pid = static_cast<std::int32_t>(value->data);
          write(pid == ownPid ? "\"self\"" : std::to_string(pid));
        } else if (selector == audio::kProcessBundleID && value->kind == Value::Kind::text) {
          const std::string_view text = reads_.text(*value);
          if (teamsBundle(text) || text.empty()) {
            writeText(text, write);
          } else {
            write("\"other.application\"");
          }
        } else {
          writeValue(*value, write);
        }
        if (selector == audio::kProcessDevices) {
          for (const auto& [scope, scopeName] :
               {std::pair{platform::kScopeInput, "pdv#input"},
                std::pair{platform::kScopeOutput, "pdv#output"}}) {
            write(std::string(", \"") + scopeName + "\": ");
            writeScopedDevices(id, scope, write);
          }
        }
      }
      write("}");
    }
    write("\n   ]");
  }
  if (const auto line = encodeReply(reply)) {
    member("reply");
    write(sim::escapedJson(*line));  // the tool's own line: compact JSON, on one line
  }
  if (restartedBefore_) {
    member("serviceRestart");
    write("true");
  }
  write(firstMember ? "}" : "\n  }");
}

}  // namespace

namespace {

// The same ASCII letters in any case, as the file system takes a name.
bool sameLetters(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

// The parts of a path between its slashes, with where each begins; runs of slashes and "."
// parts name nothing, as the file system reads them.
// The parts of an absolute path as macOS resolves it by its words: no empty part, no ".", and
// ".." taking the part before it away.
std::vector<std::string_view> parts(std::string_view path) {
  std::vector<std::string_view> found;
  std::size_t at = 0;
  while (at < path.size()) {
    if (path[at] == '/') {
      ++at;
      continue;
    }
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (part == "..") {
      if (!found.empty()) {
        found.pop_back();
      }
    } else if (part != ".") {
      found.push_back(part);
    }
    at = end;
  }
  return found;
}

}  // namespace

std::string privatePath(std::string_view path, const std::vector<std::string>& homes) {
  if (!path.starts_with('/')) {
    return std::string(path);
  }
  // The path is taken as macOS resolves it by its words, written so, each home folder's name
  // in it replaced; the file system takes a name in any case. Each volume's own tree is also
  // reached through /System/Volumes/Data (the data volume's firmlinks), so each spelling is
  // also read behind that.
  const std::vector<std::string_view> found = parts(path);
  std::vector<bool> named(found.size(), false);
  const auto matches = [&](std::size_t at, const std::vector<std::string_view>& pattern) {
    if (found.size() < at + pattern.size()) {
      return false;
    }
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] != "*" && !sameLetters(found[at + i], pattern[i])) {
        return false;
      }
    }
    return true;
  };
  // The folders that hold home folders on a Mac, each followed by a user's name: local homes,
  // the autofs map of /home, a network home (automounted, or from a named server), a volume
  // named Users, and the Users folder of another volume.
  static const std::vector<std::vector<std::string_view>> kHomeFolders = {
      {"Users"},
      {"home"},
      {"Network", "Users"},
      {"Network", "Servers", "*", "Users"},
      {"Volumes", "Users"},
      {"Volumes", "*", "Users"},
  };
  // The home folders that this Mac says it has (the user's record, HOME), by their last part.
  std::vector<std::vector<std::string_view>> ownHomes;
  for (const std::string& home : homes) {
    if (home.starts_with('/')) {
      std::vector<std::string_view> folder = parts(home);
      if (!folder.empty()) {
        ownHomes.push_back(std::move(folder));
      }
    }
  }
  for (const std::size_t at : {std::size_t{0}, std::size_t{3}}) {
    if (at > 0 && !matches(0, {"System", "Volumes", "Data"})) {
      break;
    }
    for (const auto& folder : kHomeFolders) {
      if (matches(at, folder) && found.size() > at + folder.size()) {
        named[at + folder.size()] = true;
      }
    }
    for (const auto& home : ownHomes) {
      if (matches(at, home)) {
        named[at + home.size() - 1] = true;
      }
    }
  }
  if (std::find(named.begin(), named.end(), true) == named.end()) {
    return std::string(path);
  }
  std::string written;
  for (std::size_t i = 0; i < found.size(); ++i) {
    written += "/";
    written += named[i] ? std::string_view("user") : found[i];
  }
  if (path.ends_with('/')) {
    written += "/";
  }
  return written;
}

std::vector<std::string> ownHomeFolders() {
  std::vector<std::string> homes;
  // The user's record (on a Mac from Open Directory: a network home, a home on another volume)
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr) {
    homes.emplace_back(result->pw_dir);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    homes.emplace_back(home);
  }
  return homes;
}

void record(platform::Platform& platform,
            const RecordSettings& settings,
            const std::function<void(std::string_view)>& write) {
  // The frames wait in a file of their own, a frame at a time, until the root members (which
  // the last look may still add to) are written before them: memory holds one frame at most.
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  const std::unique_ptr<std::FILE, Closer> frames(std::tmpfile());
  if (!frames) {
    throw RecordError(std::string("cannot keep the frames: ") + std::strerror(errno));
  }
  RecordingPlatform recording(platform, settings.homeFolders);
  Service service(recording);
  for (std::size_t look = 1; look <= settings.frames; ++look) {
    if (settings.beforeLook) {
      settings.beforeLook(look);
    }
    recording.beginLook();
    struct Watch final : SnapshotObserver {
      void finished(Outcome outcome) override { last = outcome; }
      Outcome last = Outcome::complete;
    } watch;
    const SnapshotReply reply =
        service.snapshotter().snapshot(static_cast<std::int64_t>(look), &watch);
    // A recording of what memory allowed is not one of this system: memory ran out in the
    // snapshot, or no thread was left for the listeners' queue.
    if (watch.last == SnapshotObserver::Outcome::outOfMemory ||
        service.watch().setup().deliveryStatus == audio::DeviceWatch::kNoQueueStatus) {
      throw std::bad_alloc();
    }
    // Each frame a member of the document's "frames", written as it is made.
    const auto keep = [&](std::string_view part) {
      if (std::fwrite(part.data(), 1, part.size(), frames.get()) != part.size()) {
        throw RecordError(std::string("cannot keep the frames: ") + std::strerror(errno));
      }
    };
    keep(look == 1 ? "  " : ",\n  ");
    recording.endLook(reply, keep);
  }
  if (std::fflush(frames.get()) != 0 || std::fseek(frames.get(), 0, SEEK_SET) != 0) {
    throw RecordError(std::string("cannot keep the frames: ") + std::strerror(errno));
  }
  std::string root = recordingText(recording.root());
  root.resize(root.rfind('}'));  // "{\n \"macos\": ...\n": the members go on
  while (!root.empty() && root.back() == '\n') {
    root.pop_back();
  }
  write(root + ",\n \"frames\": [\n");
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), frames.get());
    if (got > 0) {
      write(std::string_view(chunk.data(), got));
    }
    if (got < chunk.size()) {
      if (std::ferror(frames.get())) {
        throw RecordError(std::string("cannot keep the frames: ") + std::strerror(errno));
      }
      break;
    }
  }
  write("\n ]\n}\n");
}

}  // namespace quorelwatch::probe
