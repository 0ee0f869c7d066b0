// Device-change notifications from the queue thread racing snapshots on the main thread:
// bounded in count, with no assertion on time.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio/device_watch.h"
#include "platform/standin/sim_platform.h"
#include "snapshot/snapshot.h"

namespace quorelwatch {
namespace {

using namespace audio;
using standin::SimProperty;

bool hasOneOfTheThreeShapes(const SnapshotReply& reply, std::int64_t seq) {
  if (reply.v != 1 || reply.seq != seq) {
    return false;
  }
  const bool defaults = reply.input == Activity::unknown && reply.output == Activity::unknown &&
                        reply.topology.empty() && reply.processEpoch.empty();
  switch (reply.health) {
    case Health::unknown:
    case Health::unsupported:
      return defaults;
    case Health::ok:
      return reply.input != Activity::unknown && reply.output != Activity::unknown &&
             reply.topology.size() == 64 &&
             (reply.processEpoch.empty() || reply.processEpoch.size() == 64);
  }
  return false;
}

TEST(Stress, NotificationsRacingSnapshotsNeverTearTheEpochNorBreakAReply) {
  constexpr std::uint64_t kNotifications = 1000000;
  constexpr std::int64_t kSnapshots = 100000;
  // Start just below 2^32, so that a torn 64-bit read would be far from any true value.
  constexpr std::uint64_t kStart = (std::uint64_t{1} << 32) - kNotifications / 2;

  standin::SimPlatform platform(platform::OsVersion{14, 2, 0});
  auto& audio = platform.audio;
  audio.set(platform::kSystemObject, kDevices, SimProperty::objectList({10, 11}));
  audio.set(10, kDeviceIsAlive, SimProperty::number(1));
  audio.set(11, kDeviceIsAlive, SimProperty::number(1));
  audio.set(platform::kSystemObject, kProcessObjectList, SimProperty::objectList({100, 101}));
  for (const AudioObjectID process : {100u, 101u}) {
    audio.set(process, kIsRunningInput, SimProperty::number(1));
    audio.set(process, kIsRunningOutput, SimProperty::number(process == 100));
    audio.set(process, kProcessPID, SimProperty::number(process + 4000));
    audio.set(process, kProcessBundleID, SimProperty::string("com.microsoft.teams2"));
    audio.set(process, kProcessDevices, SimProperty::objectList({10, 11}));
  }

  DeviceWatch watch(platform, kStart);
  RouteMemory routes;
  watch.registerDeviceListeners(audio);
  Snapshotter snapshotter(platform, watch, routes);

  std::atomic<bool> done{false};
  std::thread notifier([&] {
    const PropertySelector selectors[] = {kDevices, kDefaultInputDevice, kDefaultOutputDevice,
                                          kDefaultSystemOutputDevice};
    for (std::uint64_t i = 0; i < kNotifications; ++i) {
      audio.notify(selectors[i % 4]);
      if (i % 1024 == 1023) {
        audio.waitForDeliveries();  // keeps the queue short
      }
    }
    audio.waitForDeliveries();
    done = true;
  });

  std::uint64_t last = kStart;
  std::int64_t complete = 0;
  for (std::int64_t seq = 1; seq <= kSnapshots; ++seq) {
    const SnapshotReply reply = snapshotter.snapshot(seq);
    ASSERT_TRUE(hasOneOfTheThreeShapes(reply, seq)) << encodeReply(reply).value_or("?");
    ASSERT_NE(reply.health, Health::unsupported);
    complete += reply.health == Health::ok;
    const std::uint64_t epoch = watch.currentDeviceEpoch();
    ASSERT_GE(epoch, last);
    ASSERT_LE(epoch, kStart + kNotifications);
    last = epoch;
  }
  notifier.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(watch.currentDeviceEpoch(), kStart + kNotifications);
  EXPECT_EQ(audio.deliveredNotifications(), kNotifications);

  // Quiet again: the next snapshot completes.
  const SnapshotReply after = snapshotter.snapshot(kSnapshots + 1);
  EXPECT_EQ(after.health, Health::ok);
  EXPECT_EQ(after.input, Activity::active);
  EXPECT_EQ(after.output, Activity::active);
  EXPECT_EQ(audio.outstandingStrings(), 0u);
  RecordProperty("complete_snapshots", static_cast<int>(complete));
}

// Audio-server restarts arriving while a watch registers its listeners, and handled on its
// queue after the watch has let go of the audio system, as the program starts up and exits: no
// restart touches what is gone, and (under ThreadSanitizer) none races the watch.
TEST(Stress, RestartsWhileTheWatchIsBuiltAndDestroyed) {
  for (int round = 0; round < 200; ++round) {
    standin::SimPlatform platform(platform::OsVersion{14, 5, 0});
    DeviceWatch watch(platform);
    std::atomic<bool> stop{false};
    std::thread restarts([&] {
      while (!stop.load()) {
        platform.audio.restartService();
        std::this_thread::yield();
      }
    });
    watch.registerDeviceListeners(platform.audio);
    stop.store(true);
    restarts.join();
    // Queued now, and most of them handled while the watch is destroyed: its queue runs what is
    // queued before it stops.
    for (int i = 0; i < 8; ++i) {
      platform.audio.restartService();
    }
  }
}

}  // namespace
}  // namespace quorelwatch
