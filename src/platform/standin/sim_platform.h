#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/standin/sim_audio_system.h"
#include "platform/standin/sim_workspace.h"
#include "platform/standin/thread_serial_queue.h"

namespace quorelwatch::standin {

// The tool's own process id in a simulated Mac, which a scenario names "self": a fixed number,
// so that no process id a scenario gives meets it by chance, as the simulator's real one could.
inline constexpr std::int32_t kSimulatedOwnPid = 2147483647;

// A whole simulated platform. Its members are public: tests and the simulator set them up
// before the program starts and change them between requests.
class SimPlatform final : public platform::Platform {
 public:
  explicit SimPlatform(std::optional<platform::OsVersion> version = std::nullopt)
      : version(version) {}

  platform::AudioSystem& audioSystem() override { return audio; }
  platform::Workspace& workspace() override { return apps; }
  std::optional<platform::OsVersion> operatingSystemVersion() override { return version; }
  std::int32_t ownProcessId() override { return pid; }
  std::unique_ptr<platform::SerialQueue> makeSerialQueue(const char* label) override {
    try {
      queueLabels.emplace_back(label);
      if (failQueues) {
        return nullptr;
      }
      return std::make_unique<ThreadSerialQueue>(label);
    } catch (const std::exception&) {  // std::system_error with no thread to be had, bad_alloc
      return nullptr;
    }
  }

  SimAudioSystem audio;
  SimWorkspace apps;
  std::optional<platform::OsVersion> version;
  // The tool's own pid in this simulated Mac: by default no pid a system gives, so that no
  // simulated process meets it by chance (a test's own pid did, once in a while); a test that
  // wants one of its processes to be the tool's sets it.
  std::int32_t pid = kSimulatedOwnPid;
  std::vector<std::string> queueLabels;  // of every queue asked for, in order
  bool failQueues = false;  // a test may set it: no queue can be made, as with no thread left
};

}  // namespace quorelwatch::standin
