#pragma once

// Plays a scenario on the stand-in platform: the start-up settings, then one frame a request.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/standin/sim_platform.h"
#include "sim/scenario.h"

namespace quorelwatch::sim {

// Sets up the platform for the program's start-up: the version and the failing registrations.
void prepare(const Scenario& scenario, standin::SimPlatform& platform);

// Moves the simulated Mac to the next frame of the scenario. The platform's property table and
// applications are built for the frame on the stage only, from its compact records, when it
// takes the stage. What it puts in place stays where the scenario holds it (the lists, the texts,
// the applications' texts): the scenario must outlive every read of the frame on the stage.
class FramePlayer {
 public:
  FramePlayer(const Scenario& scenario, standin::SimPlatform& platform)
      : scenario_(scenario), platform_(platform) {}
  // Puts the next frame's audio objects and applications in place, delivers its notifications
  // and arms its notification during the snapshot.
  void next();

 private:
  void stage(const Frame& frame);

  // The frame whose objects and applications are in place, or none yet.
  std::optional<std::size_t> applied_;
  const Scenario& scenario_;
  standin::SimPlatform& platform_;
  std::size_t turn_ = 0;      // in the scenario's turns
  std::uint64_t taken_ = 0;  // requests the current turn has served
};

}  // namespace quorelwatch::sim
