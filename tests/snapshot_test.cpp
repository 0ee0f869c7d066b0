/*
 * Runs the Snapshotter against a simulated audio system and application list and checks the
 * SnapshotReply it gives. World holds the platform, the DeviceWatch, the RouteMemory and the
 * snapshotter; a test arranges processes, apps and faults in it, calls take, and compares the
 * reply, the counted calls or the remembered routes. The count of device changes and the count of
 * route changes outlive a single snapshot and both enter the topology digest, so the order of
 * calls within a test matters. A snapshot that cannot be completed must equal a default reply
 * carrying just its sequence number.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "audio/device_watch.h"
#include "audio/property_readers.h"
#include "platform/standin/sim_platform.h"
#include "snapshot/attribution.h"
#include "snapshot/digest.h"
#include "snapshot/snapshot.h"

namespace quorelwatch {
namespace {

using namespace audio;
using platform::OsVersion;
using standin::SimProperty;

constexpr AudioObjectID kMic = 10;
constexpr AudioObjectID kSpeaker = 11;
constexpr AudioObjectID kHeadset = 12;

// One simulated audio process: id names its audio object, pid its operating-system process. The
// fixtures fill it by position, so {100, 1, 1, 4100, ...} is object 100 with input and output
// running under pid 4100; reordering the fields would silently change them.
struct Process {
  AudioObjectID id;
  std::uint32_t input = 0;
  std::uint32_t output = 0;
  std::int32_t pid = 0;
  std::string bundleID;
  std::vector<AudioObjectID> devices;
};

// A simulated Mac with two live devices and no audio processes, started up as the program does.
struct World {
  explicit World(std::optional<OsVersion> version = OsVersion{14, 2, 0}) : platform(version) {
    // Kept apart from the fixtures' pids, 4100 and up, because a process with the platform's own
    // pid is skipped.
    platform.pid = 999;
    // Three devices are listed and alive, which is why the expected topologies begin with "10",
    // "11", "12".
    setDevices({kMic, kSpeaker, kHeadset});
    setProcesses({});
  }
  // The body runs before the members are destroyed, so a string reference still held after a read,
  // a failed read included, is caught at the end of each World.
  ~World() {
    EXPECT_EQ(platform.audio.outstandingStrings(), 0u);
    EXPECT_EQ(platform.audio.invalidStringUses(), 0u);
  }

  // Marks each listed device alive again, so a test that wants a dead device must say so after
  // this call.
  void setDevices(const std::vector<AudioObjectID>& devices) {
    platform.audio.set(platform::kSystemObject, kDevices, SimProperty::objectList(devices));
    for (const AudioObjectID device : devices) {
      platform.audio.set(device, kDeviceIsAlive, SimProperty::number(1));
    }
  }
  // Writes the properties of each given process and then replaces the list. Faults on a process
  // must therefore be set afterwards or they are overwritten. Processes left out keep their old
  // properties but are no longer listed. No notification is sent.
  void setProcesses(const std::vector<Process>& processes) {
    std::vector<AudioObjectID> ids;
    for (const Process& p : processes) {
      ids.push_back(p.id);
      platform.audio.set(p.id, kIsRunningInput, SimProperty::number(p.input));
      platform.audio.set(p.id, kIsRunningOutput, SimProperty::number(p.output));
      // The property carries 32 unsigned bits, so a negative pid travels as its bit pattern: -5
      // becomes 0xFFFFFFFB.
      platform.audio.set(p.id, kProcessPID, SimProperty::number(static_cast<std::uint32_t>(p.pid)));
      platform.audio.set(p.id, kProcessBundleID, SimProperty::string(p.bundleID));
      platform.audio.set(p.id, kProcessDevices, SimProperty::objectList(p.devices));
    }
    platform.audio.set(platform::kSystemObject, kProcessObjectList, SimProperty::objectList(ids));
  }
  // Waits until the listeners have run; without that the next snapshot might be taken before or
  // after the change is counted.
  void notify(PropertySelector selector = kDevices) {
    platform.audio.notify(selector);
    platform.audio.waitForDeliveries();
  }

  // The first call registers the listeners and builds the snapshotter, so registration faults must
  // be arranged before it. Later calls reuse both, which lets a test follow the counts from one
  // snapshot to the next.
  SnapshotReply take(std::int64_t seq = 1) {
    if (!snapshotter) {
      watch.registerDeviceListeners(platform.audio);
      snapshotter.emplace(platform, watch, routes);
    }
    return snapshotter->snapshot(seq);
  }

  // Declaration order is construction order: watch is given platform, and the snapshotter is given
  // platform, watch and routes. Destruction runs the other way round.
  standin::SimPlatform platform;
  DeviceWatch watch{platform};
  RouteMemory routes;
  std::optional<Snapshotter> snapshotter;
};

// The items are the device ids, then the number of device changes the watch has counted, then the
// number of route changes: {"10", "11", "12", "1", "0"} is three devices after one device change
// and no route change.
std::string topologyOf(const std::vector<std::string>& items) {
  return digest(items);
}

const Process kTeamsCall{100, 1, 1, 4100, "com.microsoft.teams2", {kMic, kSpeaker}};
const Process kMusic{101, 0, 1, 4101, "com.apple.Music", {kSpeaker}};
const Process kIdle{102, 0, 0, 4102, "com.apple.idle", {}};

TEST(Snapshot, AnswersUnsupportedBeforeMacOS142WhateverTheListeners) {
  for (const std::optional<OsVersion> version :
       {std::optional<OsVersion>{}, std::optional<OsVersion>{{14, 1, 9}},
        std::optional<OsVersion>{{13, 6, 0}}, std::optional<OsVersion>{{10, 15, 7}}}) {
    World world(version);
    // A failed registration would otherwise give the default reply with health unknown; the
    // version must win over it.
    world.platform.audio.failRegistration(kDefaultOutputDevice);
    // Gets the registration calls over with, so that the zero counts below speak for the second
    // snapshot alone.
    world.take();
    world.platform.audio.resetCallCounts();
    SnapshotReply expected(5);
    expected.health = Health::unsupported;
    EXPECT_EQ(world.take(5), expected);
    EXPECT_EQ(world.platform.audio.calls().total(), 0u);
    EXPECT_EQ(world.platform.apps.listReads(), 0u);
  }
  // 14.10 is later than 14.2 only if the parts are compared as numbers; read as a decimal fraction
  // or as text it would come before.
  for (const OsVersion version : {OsVersion{14, 2, 0}, OsVersion{14, 10, 0}, OsVersion{15, 0, 0}}) {
    World world(version);
    EXPECT_EQ(world.take().health, Health::ok);
  }
}

// A simulated Mac's own pid is none that a system gives, so that a simulated process of any pid,
// this test's own included, is looked at: fixtures whose pids met the test's own, once in a
// while, had a process skipped as the tool's.
TEST(Snapshot, NoSimulatedProcessIsTheToolUnlessThePlatformSaysSo) {
  World world;
  world.platform.pid = standin::SimPlatform().pid;
  Process call = kTeamsCall;
  call.pid = static_cast<std::int32_t>(::getpid());
  world.setProcesses({call});
  EXPECT_EQ(world.take().input, Activity::active);
}

TEST(Snapshot, CompletesWithTheDeviceListAndBothEpochsAsTopology) {
  World world;
  world.platform.apps.add({4100, "com.microsoft.teams2", "/Applications/T.app",
                           "/Applications/T.app/Contents/MacOS/T", 1712345678.25});
  world.setProcesses({kIdle, kMusic, {kTeamsCall.id, 1, 0, 4100, "com.microsoft.teams2", {kMic}}});
  const SnapshotReply reply = world.take(17);
  EXPECT_EQ(reply.v, 1);
  EXPECT_EQ(reply.seq, 17);
  EXPECT_EQ(reply.health, Health::ok);
  EXPECT_EQ(reply.input, Activity::active);
  EXPECT_EQ(reply.output, Activity::inactive) << "Music plays, but it is not the meeting app";
  EXPECT_EQ(reply.topology, topologyOf({"10", "11", "12", "0", "0"}));
  // An identity is the pid, a colon and the application's seconds. The quarter second is exact in
  // binary, so no rounding enters the expected text.
  EXPECT_EQ(reply.processEpoch, digest({"4100:1712345678.25"}));
}

TEST(Snapshot, MakesExactlyTheReadsTheWalkNeeds) {
  World world;
  world.setProcesses({kIdle, kMusic, kTeamsCall});
  world.take();  // start-up registrations out of the way
  world.platform.audio.resetCallCounts();
  world.take();
  const auto& audio = world.platform.audio;
  // The two system lists: has, size, data each.
  EXPECT_EQ(audio.callsFor(kProcessObjectList).total(), 3u);
  EXPECT_EQ(audio.callsFor(kDevices).total(), 3u);
  // Every process: both flags (has, data). The two active ones: pid (has, data), bundle (data).
  EXPECT_EQ(audio.callsFor(kIsRunningInput).total(), 6u);
  EXPECT_EQ(audio.callsFor(kIsRunningOutput).total(), 6u);
  EXPECT_EQ(audio.callsFor(kProcessPID).total(), 4u);
  EXPECT_EQ(audio.callsFor(kProcessBundleID).total(), 1u + 1u);
  // The meeting process's devices, and the liveness of each of its two devices.
  EXPECT_EQ(audio.callsFor(kProcessDevices).total(), 3u);
  EXPECT_EQ(audio.callsFor(kDeviceIsAlive).total(), 4u);
  // The sum, 31, also rules out reads of other selectors. The headset is listed but not used by
  // the meeting process, so its liveness is not among them.
  EXPECT_EQ(audio.calls().total(), 3u + 3u + 6u + 6u + 4u + 2u + 3u + 4u);
}

TEST(Snapshot, AnyFaultGivesTheDefaultReply) {
  using Fault = std::function<void(World&)>;
  // Each fault is laid over a world that completes without it, which the control row proves;
  // otherwise a broken fixture would make the other rows pass for the wrong reason.
  const std::pair<const char*, Fault> kFaults[] = {
      {"control: no fault", nullptr},
      {"listener registration failed",
       [](World& w) { w.platform.audio.failRegistration(kDefaultSystemOutputDevice); }},
      {"process list unreadable",
       [](World& w) {
         w.platform.audio.set(platform::kSystemObject, kProcessObjectList,
                              SimProperty::objectList({}).failingSizeQuery());
       }},
      {"device list unreadable",
       [](World& w) {
         w.platform.audio.set(platform::kSystemObject, kDevices,
                              SimProperty::objectList({kMic}).failingRead());
       }},
      {"device list empty",
       [](World& w) {
         // The read itself succeeds here: a system without devices counts as a failure, whereas an
         // empty process list does not.
         w.platform.audio.set(platform::kSystemObject, kDevices, SimProperty::objectList({}));
       }},
      {"an idle process's input flag unreadable",
       [](World& w) { w.platform.audio.set(kIdle.id, kIsRunningInput, SimProperty::missing()); }},
      {"an idle process's output flag unreadable",
       [](World& w) {
         w.platform.audio.set(kIdle.id, kIsRunningOutput, SimProperty::number(0).failingRead());
       }},
      {"an active process's pid unreadable",
       [](World& w) { w.platform.audio.set(kMusic.id, kProcessPID, SimProperty::missing()); }},
      {"another app's bundle id unreadable",
       [](World& w) {
         // Until its identifier has been read, an active process cannot be ruled out as the
         // meeting app, so even the music player's failure spoils the snapshot.
         w.platform.audio.set(kMusic.id, kProcessBundleID, SimProperty::string("x").failingRead());
       }},
      {"bundle id failing with a reference",
       [](World& w) {
         // The call reports failure yet hands out a string. World's destructor then checks that
         // this reference was released as well.
         w.platform.audio.set(kMusic.id, kProcessBundleID,
                              SimProperty::string("x").failingRead().referenceDespiteFailure());
       }},
      {"meeting process's devices unreadable",
       [](World& w) {
         w.platform.audio.set(kTeamsCall.id, kProcessDevices, SimProperty::objectList({}).announcing(6));
       }},
      {"a used device lacks liveness",
       [](World& w) { w.platform.audio.set(kMic, kDeviceIsAlive, SimProperty::missing()); }},
      {"a used device's liveness unreadable",
       [](World& w) { w.platform.audio.set(kSpeaker, kDeviceIsAlive, SimProperty::number(1).failingRead()); }},
      {"a used device is dead",
       [](World& w) { w.platform.audio.set(kMic, kDeviceIsAlive, SimProperty::number(0)); }},
      {"a device change during the snapshot",
       [](World& w) { w.platform.audio.notifyOnNextRead(kProcessDevices, kDefaultInputDevice); }},
      {"an audio-server restart during the snapshot",
       [](World& w) {
         w.platform.audio.notifyOnNextRead(kIsRunningInput, standin::kServiceRestartedSelector);
       }},
      {"the running-applications service fails",
       [](World& w) { w.platform.apps.failCalls(); }},
  };
  for (const auto& [name, fault] : kFaults) {
    World world;
    world.setProcesses({kIdle, kMusic, kTeamsCall});
    if (fault) {
      fault(world);
      // The whole reply is compared, so activity or topology gathered before the fault must not
      // show through; just the sequence number 3 is kept.
      EXPECT_EQ(world.take(3), SnapshotReply(3)) << name;
    } else {
      const SnapshotReply reply = world.take(3);
      EXPECT_EQ(reply.health, Health::ok) << name;
      EXPECT_EQ(reply.input, Activity::active) << name;
    }
  }
}

TEST(Snapshot, AProcessWithoutABundleIdentifierIsNoFailure) {
  {
    World world;  // a bundle-less process plays audio beside the meeting app
    world.setProcesses({kMusic, {kTeamsCall.id, 1, 0, 4100, "com.microsoft.teams2", {kMic}}});
    // Set after setProcesses, which would put a string back. The read succeeds but yields no
    // string, unlike the failing reads in the fault table.
    world.platform.audio.set(kMusic.id, kProcessBundleID,
                             SimProperty::string("ignored").withoutReference());
    const SnapshotReply reply = world.take();
    EXPECT_EQ(reply.health, Health::ok);
    EXPECT_EQ(reply.input, Activity::active);
    EXPECT_EQ(reply.output, Activity::inactive);
  }
  {
    World world;  // a bundle-less helper inside the meeting app's bundle, found by its path
    world.platform.apps.add({300, "com.microsoft.teams2", "/A.app", "/A.app/Contents/MacOS/T", 5.0});
    // With neither an identifier nor a bundle path of its own, the helper is tied to the meeting
    // app only by its executable lying below "/A.app". Its pid, 4200, must match that of the audio
    // process for this entry to be found.
    world.platform.apps.add({4200, std::nullopt, std::nullopt, "/A.app/Contents/Helpers/h", 6.0});
    world.setProcesses({{120, 0, 1, 4200, "", {kSpeaker}}});
    world.platform.audio.set(120, kProcessBundleID, SimProperty::string("").withoutReference());
    const SnapshotReply reply = world.take();
    EXPECT_EQ(reply.health, Health::ok);
    EXPECT_EQ(reply.output, Activity::active);
  }
}

TEST(Snapshot, AFailingLookupByProcessIdAloneGivesTheDefaultReply) {
  World world;  // the helper can be told only through its application, which cannot be had
  world.platform.apps.add({300, "com.microsoft.teams2", "/A.app", "/A.app/Contents/MacOS/T", 5.0});
  world.platform.apps.add({4200, std::nullopt, std::nullopt, "/A.app/Contents/Helpers/h", 6.0});
  world.setProcesses({{120, 0, 1, 4200, "", {kSpeaker}}});
  world.platform.apps.failLookups();
  EXPECT_EQ(world.take(), SnapshotReply(1));
  // Shows that a lookup was really tried, so the default reply above did not come about before one
  // was needed.
  EXPECT_GT(world.platform.apps.lookups(), 0u);
}

TEST(Snapshot, ABundleIdentifierIsComparedWhole) {
  World world;  // "com.microsoft.teams", U+0000, "x": not the meeting app's
  // The length is 19 characters, the NUL and the "x", 21 in all. A comparison that stopped at the
  // NUL would see "com.microsoft.teams" and report active input.
  world.setProcesses({{121, 1, 1, 4300, std::string("com.microsoft.teams\0x", 21), {kMic}}});
  const SnapshotReply reply = world.take();
  EXPECT_EQ(reply.health, Health::ok);
  EXPECT_EQ(reply.input, Activity::inactive);
}

TEST(Snapshot, AnAudioServerRestartPutsTheDeviceListenersBack) {
  World world;
  world.setProcesses({kTeamsCall});
  const SnapshotReply first = world.take();
  ASSERT_EQ(first.health, Health::ok);

  world.platform.audio.restartService();
  world.platform.audio.waitForDeliveries();
  const SnapshotReply restarted = world.take();
  ASSERT_EQ(restarted.health, Health::ok);
  EXPECT_EQ(restarted.topology, topologyOf({"10", "11", "12", "1", "0"})) << "a restart counts";

  // The listeners the server forgot are back: changes still move the epoch.
  world.notify(kDefaultOutputDevice);
  // The restart made the count 1 and this notification makes it 2; had the listener not been
  // registered again, it would have stayed at 1.
  const SnapshotReply changed = world.take();
  ASSERT_EQ(changed.health, Health::ok);
  EXPECT_EQ(changed.topology, topologyOf({"10", "11", "12", "2", "0"}));
  // A change that arrives in the middle of a walk spoils that snapshot alone: the next one starts
  // from the new count and completes.
  world.platform.audio.notifyOnNextRead(kProcessDevices, kDevices);
  EXPECT_EQ(world.take(), SnapshotReply(1));
  EXPECT_EQ(world.take().health, Health::ok);
}

TEST(Snapshot, ARestartWhoseReregistrationFailsGivesUnknownFromThenOn) {
  World world;
  world.setProcesses({kTeamsCall});
  // Arranged before the first take, yet that one still succeeds, because the failure applies to
  // the registration that follows a restart.
  world.platform.audio.failRegistrationAfterRestart(kDefaultSystemOutputDevice);
  ASSERT_EQ(world.take().health, Health::ok);
  world.platform.audio.restartService();
  world.platform.audio.waitForDeliveries();
  // Asked three times to show that the failure lasts: a watch that no longer hears of changes
  // cannot vouch for later snapshots either.
  for (int request = 0; request < 3; ++request) {
    EXPECT_EQ(world.take(), SnapshotReply(1));
  }
}

TEST(Snapshot, AWatchWithoutAQueueGivesUnknown) {
  World world;
  world.setProcesses({kTeamsCall});
  // World's own watch has already been constructed by now, so a second watch is built to meet the
  // failure, and a snapshotter is made for it by hand instead of through take.
  world.platform.failQueues = true;
  DeviceWatch blind(world.platform);
  blind.registerDeviceListeners(world.platform.audio);
  Snapshotter snapshotter(world.platform, blind, world.routes);
  EXPECT_EQ(snapshotter.snapshot(3), SnapshotReply(3));
}

TEST(Snapshot, SkipsIdleOwnAndNonPositiveProcessesWithoutReadingTheirBundle) {
  World world;
  // This is 999, the pid World gives the platform, not the pid of the test program.
  const auto self = static_cast<std::int32_t>(world.platform.pid);
  world.setProcesses({
      {200, 0, 0, 0, "", {}},                          // idle: pid and bundle never read
      {201, 1, 1, self, "com.microsoft.teams", {kMic}},  // this program itself
      {202, 1, 0, 0, "com.microsoft.teams", {kMic}},
      {203, 0, 1, -5, "com.microsoft.teams", {kMic}},
      {204, 1, 1, static_cast<std::int32_t>(0x80000000u), "com.microsoft.teams", {kMic}},
  });
  // With both properties gone, reading either for the idle process would fail the snapshot, so
  // health ok proves they are left alone.
  world.platform.audio.set(200, kProcessPID, SimProperty::missing());
  world.platform.audio.set(200, kProcessBundleID, SimProperty::missing());
  const SnapshotReply reply = world.take();
  EXPECT_EQ(reply.health, Health::ok);
  EXPECT_EQ(reply.input, Activity::inactive);
  EXPECT_EQ(reply.output, Activity::inactive);
  EXPECT_EQ(reply.processEpoch, "");
  EXPECT_EQ(world.platform.audio.callsFor(kProcessBundleID).getData, 0u);
  // The four active processes, 201 to 204, have their pid read and are dropped on it: one is the
  // platform's own, the others are 0, -5 and -2147483648. The last would pass as positive if it
  // were taken as unsigned.
  EXPECT_EQ(world.platform.audio.callsFor(kProcessPID).getData, 4u);
}

TEST(Snapshot, TakesIdentitiesFromTheRunningAppsOrElseFromTheMeetingProcesses) {
  {
    World world;  // apps running, none of their processes active
    world.platform.apps.add({300, "com.microsoft.teams", "/A.app", "/A.app/x", 5.0});
    world.platform.apps.add({301, "com.microsoft.teams2", std::nullopt, std::nullopt, 6.5});
    world.setProcesses({kIdle});
    const SnapshotReply reply = world.take();
    EXPECT_EQ(reply.input, Activity::inactive);
    // The second app has no paths at all and still contributes its identity.
    EXPECT_EQ(reply.processEpoch, digest({"300:5.0", "301:6.5"}));
  }
  {
    World world;  // apps running: the identities are theirs, however many meeting processes
    world.platform.apps.add({300, "com.microsoft.teams", "/A.app", "/A.app/x", 5.0});
    // This helper's path lies inside "/A.app" and its pid is that of an active process, yet it
    // adds no identity, since a running meeting app supplies them.
    world.platform.apps.add({4100, "com.other.helper", "/H.app", "/A.app/Contents/Helper", 9.0});
    world.setProcesses({kTeamsCall, {105, 1, 0, 4100, "com.other.helper", {kMic}}});
    EXPECT_EQ(world.take().processEpoch, digest({"300:5.0"}));
  }
  {
    World world;  // no app running: one identity per meeting process, 0 seconds without an app
    world.platform.apps.add({4100, "com.other", std::nullopt, std::nullopt, 42.0});
    world.setProcesses({kTeamsCall, {106, 0, 1, 4106, "com.microsoft.teams.helper", {}}});
    const SnapshotReply reply = world.take();
    EXPECT_EQ(reply.output, Activity::active);
    // The app with pid 4100 has another identifier, so it is not a running meeting app, but its
    // 42.0 seconds still go with the process of that pid. Pid 4106 has no app and gets 0.0.
    EXPECT_EQ(reply.processEpoch, digest({"4100:42.0", "4106:0.0"}));
  }
  {
    World world;  // a meeting process with no devices still sets its flags
    world.setProcesses({{107, 1, 0, 4107, "com.microsoft.teams2", {}}});
    const SnapshotReply reply = world.take();
    EXPECT_EQ(reply.input, Activity::active);
    EXPECT_EQ(world.routes.lastRoutes, ObjectIdSet{});
    EXPECT_EQ(world.platform.audio.callsFor(kDeviceIsAlive).total(), 0u);
  }
}

TEST(Snapshot, RouteMemoryCountsChangesOfTheNonEmptyRouteSet) {
  World world;
  // The first set is remembered without counting. Order and duplicates do not matter, so {11, 10,
  // 10} is the same set. {10} counts 1. The empty set neither counts nor replaces {10}, so {10}
  // again stays at 1, and {11} makes 2.
  const std::pair<std::vector<AudioObjectID>, std::uint64_t> kSequence[] = {
      {{kMic, kSpeaker}, 0}, {{kSpeaker, kMic, kMic}, 0}, {{kMic}, 1},
      {{}, 1},               {{kMic}, 1},                  {{kSpeaker}, 2},
  };
  for (const auto& [devices, expected] : kSequence) {
    world.setProcesses({{100, 1, 1, 4100, "com.microsoft.teams", devices}});
    const SnapshotReply reply = world.take();
    ASSERT_EQ(reply.health, Health::ok);
    EXPECT_EQ(world.routes.routeEpoch, expected);
    EXPECT_EQ(reply.topology, topologyOf({"10", "11", "12", "0", std::to_string(expected)}));
  }
  EXPECT_EQ(world.routes.lastRoutes, ObjectIdSet{kSpeaker});
}

TEST(Snapshot, ARouteChangeStandsWhenTheSnapshotThenFails) {
  // Two ways to fail after the routes have been compared: the new device is dead, or a device
  // change arrives while its liveness is read.
  for (const bool failAtEpochTest : {false, true}) {
    World world;
    world.setProcesses({{100, 1, 1, 4100, "com.microsoft.teams", {kMic}}});
    const SnapshotReply before = world.take();
    ASSERT_EQ(before.health, Health::ok);

    world.setProcesses({{100, 1, 1, 4100, "com.microsoft.teams", {kHeadset}}});
    if (failAtEpochTest) {
      world.platform.audio.notifyOnNextRead(kDeviceIsAlive, kDevices);
    } else {
      world.platform.audio.set(kHeadset, kDeviceIsAlive, SimProperty::number(0));
    }
    EXPECT_EQ(world.take(), SnapshotReply(1));
    // The move from the microphone to the headset has been counted and remembered although its
    // snapshot gave only the default reply.
    EXPECT_EQ(world.routes.routeEpoch, 1u);
    EXPECT_EQ(world.routes.lastRoutes, ObjectIdSet{kHeadset});

    // Revives the headset in the first variant; in the second it was alive throughout.
    world.platform.audio.set(kHeadset, kDeviceIsAlive, SimProperty::number(1));
    const SnapshotReply after = world.take();
    ASSERT_EQ(after.health, Health::ok);
    EXPECT_EQ(world.routes.routeEpoch, 1u) << "the same routes do not count again";
    // The exact digest depends on the variant: the two counts are 0 and 1 after the dead device,
    // but 1 and 1 after the device change. Both differ from the earlier 0 and 0.
    EXPECT_NE(after.topology, before.topology);
  }
}

TEST(Snapshot, DeviceChangesInvalidateOneSnapshotAndMoveTheTopology) {
  World world;
  world.setProcesses({kTeamsCall});
  const SnapshotReply first = world.take();
  ASSERT_EQ(first.health, Health::ok);

  // Delivered while the flags are being read, so the count at the end of the walk no longer
  // matches the one at its start.
  world.platform.audio.notifyOnNextRead(kIsRunningOutput, kDefaultOutputDevice);
  EXPECT_EQ(world.take(), SnapshotReply(1));
  const SnapshotReply next = world.take();
  EXPECT_EQ(next.health, Health::ok);
  EXPECT_EQ(next.topology, topologyOf({"10", "11", "12", "1", "0"}));

  world.notify(kDefaultInputDevice);  // between requests: a new topology, no failure
  const SnapshotReply later = world.take();
  EXPECT_EQ(later.health, Health::ok);
  EXPECT_NE(later.topology, next.topology);
  // Device changes enter the topology alone; the process identities stay as they were.
  EXPECT_EQ(later.processEpoch, next.processEpoch);
}

TEST(Snapshot, ADeadDeviceNoMeetingProcessUsesChangesNothing) {
  World world;
  world.setProcesses({kTeamsCall, kMusic});
  // The headset stays in the device list and so in the topology; only devices in use are asked
  // whether they are alive.
  world.platform.audio.set(kHeadset, kDeviceIsAlive, SimProperty::number(0));
  EXPECT_EQ(world.take().health, Health::ok);
}

TEST(Snapshot, NoProcessObjectsStillCompletes) {
  World world;
  const SnapshotReply reply = world.take();
  EXPECT_EQ(reply.health, Health::ok);
  EXPECT_EQ(reply.input, Activity::inactive);
  EXPECT_EQ(reply.output, Activity::inactive);
  // Without a meeting process there are no routes to count, but the device ids and both counts
  // still make up the digest.
  EXPECT_EQ(reply.topology, topologyOf({"10", "11", "12", "0", "0"}));
  EXPECT_EQ(reply.processEpoch, "");
}

}  // namespace
}  // namespace quorelwatch
