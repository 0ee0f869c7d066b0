#include "probe/record.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_object.h"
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
  explicit RecordingPlatform(platform::Platform& inner)
      : inner_(inner), hal_(inner.audioSystem()), workspace_(inner.workspace()) {}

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
      values_[object][address.selector] = {{"fault", "missing"}};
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
      if (status != 0) {
        values_[object][address.selector] = failing(status);
      } else if (size == 0 && (address.selector == audio::kDevices ||
                               address.selector == audio::kProcessObjectList ||
                               address.selector == audio::kProcessDevices)) {
        values_[object][address.selector] = json::array();  // no data read follows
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
    json& value = values_[object][address.selector];
    if (status != 0) {
      value = failing(status);
      return status;
    }
    switch (address.selector) {
      case audio::kDevices:
      case audio::kProcessObjectList:
      case audio::kProcessDevices: {
        const auto* ids = static_cast<const AudioObjectID*>(data);
        value = std::vector<AudioObjectID>(ids, ids + size / sizeof(AudioObjectID));
        break;
      }
      case audio::kProcessBundleID: {
        platform::StringReference reference = nullptr;
        std::memcpy(&reference, data, sizeof reference);
        value = reference == nullptr ? json(nullptr) : json(hal_.stringText(reference));
        break;
      }
      default: {
        std::uint32_t number = 0;
        std::memcpy(&number, data, sizeof number);
        value = number;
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
    values_.clear();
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

  json endLook(const SnapshotReply& reply);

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

  // Reads of the input and the output scope's 'pdv#', after the look: kept beside the
  // snapshot's own, and never seen by the tool's code.
  json scopedDevices(AudioObjectID process, std::uint32_t scope) {
    const AudioObjectPropertyAddress where{audio::kProcessDevices, scope, platform::kElementMain};
    if (!hal_.hasProperty(process, where)) {
      return {{"fault", "missing"}};
    }
    std::uint32_t size = 0;
    if (const Status status = hal_.getPropertyDataSize(process, where, 0, nullptr, size)) {
      return failing(status);
    }
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    size = static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID));
    if (const Status status = hal_.getPropertyData(process, where, 0, nullptr, size, ids.data())) {
      return failing(status);
    }
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
  }

 private:
  static json failing(Status status) { return {{"fault", "failing"}, {"status", status}}; }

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

  std::mutex mutex_;  // listeners run on the service's queue
  bool looking_ = false;
  std::map<AudioObjectID, std::map<PropertySelector, json>> values_;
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

json RecordingPlatform::endLook(const SnapshotReply& reply) {
  std::lock_guard lock(mutex_);
  looking_ = false;
  json frame = json::object();
  const std::int32_t ownPid = inner_.ownProcessId();

  // The system object's two lists, as read.
  std::vector<AudioObjectID> deviceIds, processIds;
  json failingSystemReads = json::array();
  const auto systemList = [&](PropertySelector selector, std::vector<AudioObjectID>& ids) {
    const auto object = values_.find(platform::kSystemObject);
    if (object == values_.end()) {
      return;
    }
    const auto value = object->second.find(selector);
    if (value == object->second.end()) {
      return;
    }
    if (value->second.is_array()) {
      ids = value->second.get<std::vector<AudioObjectID>>();
    } else {
      failingSystemReads.push_back(audio::fourCharText(selector));
    }
  };
  systemList(audio::kDevices, deviceIds);
  systemList(audio::kProcessObjectList, processIds);

  json devices = json::array();
  for (const AudioObjectID id : deviceIds) {
    json device = {{"id", id}};
    if (const auto object = values_.find(id); object != values_.end()) {
      if (const auto alive = object->second.find(audio::kDeviceIsAlive);
          alive != object->second.end()) {
        device["livn"] = alive->second;
      }
    }
    devices.push_back(device);
  }

  // Which applications the replies rest on whole: the meeting-app instances, the application
  // of a process that carries a meeting-app bundle identifier, and one whose executable lies
  // inside a meeting-app bundle. Of the others only what makes them not one.
  std::vector<ApplicationHandle> instances;
  for (const std::int32_t pid : applicationOrder_) {
    const ApplicationHandle& application = applications_.at(pid);
    if (teamsBundle(application->bundleIdentifier().value_or(""))) {
      instances.push_back(application);
    }
  }
  const std::vector<std::string> bundlePaths = teamsBundlePaths(instances);
  std::set<std::int32_t> whole;
  json processes = json::array();
  for (const AudioObjectID id : processIds) {
    json process = {{"id", id}};
    if (const auto object = values_.find(id); object != values_.end()) {
      for (const auto& [selector, value] : object->second) {
        // Only a process object's own properties: an id that is also the system object's (1)
        // has the system's lists read from it too.
        if (selector != audio::kIsRunningInput && selector != audio::kIsRunningOutput &&
            selector != audio::kProcessPID && selector != audio::kProcessBundleID &&
            selector != audio::kProcessDevices) {
          continue;
        }
        json shown = value;
        if (selector == audio::kProcessPID && value.is_number()) {
          const auto pid = static_cast<std::int32_t>(value.get<std::uint32_t>());
          shown = pid == ownPid ? json("self") : json(pid);
        }
        if (selector == audio::kProcessBundleID && value.is_string()) {
          const std::string text = value.get<std::string>();
          if (teamsBundle(text)) {
            if (const auto ppid = object->second.find(audio::kProcessPID);
                ppid != object->second.end() && ppid->second.is_number()) {
              whole.insert(static_cast<std::int32_t>(ppid->second.get<std::uint32_t>()));
            }
          } else if (!text.empty()) {
            shown = "other.application";
          }
        }
        process[audio::fourCharText(selector)] = shown;
      }
      if (object->second.count(audio::kProcessDevices) != 0) {
        process["pdv#input"] = scopedDevices(id, platform::kScopeInput);
        process["pdv#output"] = scopedDevices(id, platform::kScopeOutput);
      }
    }
    processes.push_back(process);
  }

  json applications = json::array();
  for (const std::int32_t pid : applicationOrder_) {
    const ApplicationHandle& application = applications_.at(pid);
    const std::string identifier(application->bundleIdentifier().value_or(""));
    const std::string_view executable = application->executablePath().value_or("");
    const bool inside =
        std::any_of(bundlePaths.begin(), bundlePaths.end(),
                    [&](const std::string& path) { return insideBundle(executable, path); });
    json entry = {{"pid", pid}};
    const auto text = [](std::optional<std::string_view> value, bool isPath) {
      if (!value) {
        return json(nullptr);
      }
      return json(isPath ? privatePath(*value) : std::string(*value));
    };
    const auto launched = application->launchDate();
    if (teamsBundle(identifier) || inside) {
      entry["bundleIdentifier"] = text(application->bundleIdentifier(), false);
      entry["bundlePath"] = text(application->bundlePath(), true);
      entry["executablePath"] = text(application->executablePath(), true);
      entry["launchDate"] = launched ? json(*launched) : json(nullptr);
    } else {
      if (application->bundleIdentifier()) {
        entry["bundleIdentifier"] = identifier.empty() ? "" : "other.application";
      }
      // The application of a process whose own bundle id is the meeting app's: its instance's
      // identity is its pid and launch date, and nothing else of it counts.
      if (whole.count(pid) != 0) {
        entry["launchDate"] = launched ? json(*launched) : json(nullptr);
      }
    }
    applications.push_back(entry);
  }

  if (!devices.empty()) {
    frame["devices"] = devices;
  }
  if (!processes.empty()) {
    frame["processes"] = processes;
  }
  if (!failingSystemReads.empty()) {
    frame["failingSystemReads"] = failingSystemReads;
  }
  if (!applications.empty()) {
    frame["applications"] = applications;
  }
  if (!workspaceFailure_.empty()) {
    frame["failingWorkspace"] = workspaceFailure_;
  }
  if (before_ != 0) {
    frame["notificationsBefore"] = before_;
  }
  if (restartedBefore_) {
    frame["serviceRestart"] = true;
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
    frame["notifyDuring"] = {{"read", audio::fourCharText(duringRead_->first)},
                             {"notify", audio::fourCharText(duringRead_->second)}};
  }
  if (const auto line = encodeReply(reply)) {
    frame["reply"] = json::parse(*line);
  }
  return frame;
}

}  // namespace

namespace {

bool sameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The parts of a path between its slashes, with where each begins; runs of slashes and "."
// parts name nothing, as the file system reads them.
std::vector<std::pair<std::size_t, std::string_view>> parts(std::string_view path) {
  std::vector<std::pair<std::size_t, std::string_view>> found;
  std::size_t at = 0;
  while (at < path.size()) {
    if (path[at] == '/') {
      ++at;
      continue;
    }
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (path.substr(at, end - at) != ".") {
      found.emplace_back(at, path.substr(at, end - at));
    }
    at = end;
  }
  return found;
}

}  // namespace

std::string privatePath(std::string_view path) {
  if (!path.starts_with('/')) {
    return std::string(path);
  }
  // A home folder is /Users/NAME, on the data volume /System/Volumes/Data/Users/NAME, on another
  // volume /Volumes/DISK/Users/NAME; the file system takes any case.
  const auto found = parts(path);
  std::size_t users = 0;
  if (found.size() >= 4 && sameLetters(found[0].second, "System") &&
      sameLetters(found[1].second, "Volumes") && sameLetters(found[2].second, "Data")) {
    users = 3;
  } else if (found.size() >= 3 && sameLetters(found[0].second, "Volumes")) {
    users = 2;
  }
  if (found.size() <= users + 1 || !sameLetters(found[users].second, "Users")) {
    return std::string(path);
  }
  const auto [begin, name] = found[users + 1];
  return std::string(path.substr(0, begin)) + "user" + std::string(path.substr(begin + name.size()));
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
  RecordingPlatform recording(platform);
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
    // Each frame indented as a member of the document's "frames".
    const std::string text = recordingText(recording.endLook(reply));
    std::string indented = look == 1 ? "  " : ",\n  ";
    for (const char c : text) {
      indented.push_back(c);
      if (c == '\n') {
        indented.append("  ");
      }
    }
    if (std::fwrite(indented.data(), 1, indented.size(), frames.get()) != indented.size()) {
      throw RecordError(std::string("cannot keep the frames: ") + std::strerror(errno));
    }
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
