#include "sim/verify.h"

#include <filesystem>
#include <new>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/standin/sim_platform.h"
#include "reply/snapshot_reply.h"
#include "service/service.h"
#include "sim/frame_player.h"

namespace quorelwatch::sim {
namespace {

// How the last snapshot ended: the replay must tell memory running out from a reply.
class OutcomeWatch final : public SnapshotObserver {
 public:
  void finished(Outcome outcome) override { last = outcome; }
  Outcome last = Outcome::complete;
};

// The first member in which a replayed reply differs from the recorded one, with both values.
std::optional<std::string> difference(const std::string& recordedLine,
                                      const std::optional<std::string>& replayedLine) {
  using nlohmann::json;
  static constexpr const char* kMembers[] = {"v",      "seq",      "health",      "input",
                                             "output", "topology", "processEpoch"};
  const json recorded = json::parse(recordedLine);
  const json replayed = replayedLine ? json::parse(*replayedLine) : json::object();
  for (const char* member : kMembers) {
    const auto shown = [&](const json& reply) {
      return reply.contains(member) ? reply[member].dump() : std::string("nothing");
    };
    if (shown(recorded) != shown(replayed)) {
      return std::string(member) + ": recorded " + printable(shown(recorded), 100) +
             ", replayed " + printable(shown(replayed), 100);
    }
  }
  return std::nullopt;
}

// One replay: the platform, the tool's service started up on it, and the requests so far.
class Replay {
 public:
  Replay() { platform_.pid = standin::kSimulatedOwnPid; }

  // Plays `frame` of `scenario` as the next request; false at the first difference.
  bool play(const Scenario& scenario, const Frame& frame, FramePlayer& player) {
    if (!service_) {
      prepare(scenario, platform_);
      service_.emplace(platform_);
    }
    player.next();
    ++request_;
    OutcomeWatch watch;
    const auto line = encodeReply(service_->snapshotter().snapshot(request_, &watch));
    // Memory or threads running out give the tool's rightful "unknown", but no replay of the
    // frame: memory ran out in the snapshot, or the listeners are not in place where the
    // scenario makes none fail (the queue could not be made, or a restart could not register
    // them again).
    const bool listenersFailIn =
        !scenario.failingListeners.empty() || !scenario.failingAfterRestart.empty();
    if (watch.last == OutcomeWatch::Outcome::outOfMemory ||
        (watch.last == OutcomeWatch::Outcome::listenersNotReady && !listenersFailIn) ||
        service_->watch().setup().deliveryStatus == audio::DeviceWatch::kNoQueueStatus) {
      throw std::bad_alloc();
    }
    if (frame.reply.count == 0) {
      return true;
    }
    if (auto found = difference(scenario.text(frame.reply.begin, frame.reply.count), line)) {
      verdict_.difference =
          "frames[" + std::to_string(request_ - 1) + "].reply." + std::move(*found);
      return false;
    }
    ++verdict_.verified;
    return true;
  }

  standin::SimPlatform& platform() { return platform_; }
  const Verdict& verdict() const { return verdict_; }

 private:
  standin::SimPlatform platform_;
  std::optional<Service> service_;  // started up once the root members are known
  std::int64_t request_ = 0;
  Verdict verdict_;
};

Verdict playLoaded(const Scenario& scenario, Replay& replay) {
  FramePlayer player(scenario, replay.platform());
  for (const Scenario::Turn& turn : scenario.turns) {
    const Frame& frame = scenario.frames[turn.frame];
    for (std::uint32_t repeat = 0; repeat < turn.repeats; ++repeat) {
      if (!replay.play(scenario, frame, player)) {
        return replay.verdict();
      }
    }
  }
  return replay.verdict();
}

}  // namespace

Verdict verifyScenario(const Scenario& scenario) {
  Replay replay;
  return playLoaded(scenario, replay);
}

Verdict verifyRecordingFile(const char* path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  const std::uintmax_t size =
      !error && std::filesystem::is_regular_file(status) ? std::filesystem::file_size(path, error) : 0;
  if (!error && size > kMaxScenarioBytes) {
    struct Differs {};
    Replay replay;
    try {
      streamScenarioFile(path, replay.platform().pid, [&](const Scenario& scenario) {
        FramePlayer player(scenario, replay.platform());
        if (!replay.play(scenario, scenario.frames.front(), player)) {
          throw Differs{};
        }
      });
    } catch (const Differs&) {
    }
    return replay.verdict();
  }
  // The scenario outlives the replay's platform: the platform's lists stay in its pool.
  Scenario scenario;
  Replay replay;
  scenario = loadScenarioFile(path, replay.platform().pid);
  return playLoaded(scenario, replay);
}

}  // namespace quorelwatch::sim
