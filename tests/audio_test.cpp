/*
 * Checks the property readers and the device watch against a simulated audio system. The reader
 * tests work from a table: each row puts one property on a fresh system, runs one reader, then
 * compares the result, the calls made and the strings still held. The watch tests register
 * listeners, raise notifications or service restarts, and read back an epoch that counts those
 * that arrived. Deliveries run on a queue apart from the test's thread, so waitForDeliveries comes
 * between raising a change and checking the exact epoch.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>

#include "audio/device_watch.h"
#include "audio/property_readers.h"
#include "platform/standin/sim_platform.h"

namespace quorelwatch::audio {
namespace {

using standin::CallCounts;
using standin::SimAudioSystem;
using standin::SimPlatform;
using standin::SimProperty;

constexpr AudioObjectID kObject = 40;
constexpr PropertySelector kSelector = kProcessDevices;

enum class Reader { objectList, number, string };
// An empty tag for "the reader threw", so that a row can expect a failure in the same field as a
// value.
struct Throws {};
using Outcome = std::variant<Throws, std::vector<AudioObjectID>, std::uint32_t, std::string>;

struct ReaderCase {
  const char* name;
  Reader reader;
  SimProperty property;
  // Equality also compares which alternative is held: an empty list, an empty string and Throws
  // are three different outcomes.
  Outcome expected;
  CallCounts calls;  // has-property, size query, data read
};

// Three ids of four bytes each. The rows bend this one property by changing the size announced,
// the size returned or the step that fails.
SimProperty twelveBytes() {
  return SimProperty::objectList({7, 8, 9});
}

// The call counts show where a reader stops. A list that announces 6 bytes, not a multiple of 4,
// throws before the data read, hence {1, 1, 0}. When the read returns fewer bytes than announced,
// only whole ids count: 10 / 4 gives 2. When it returns 16, the list stays at the 3 ids announced.
// A number has no size query, and 2 bytes written over 0x12345678 leave 0x5678 with the upper half
// zero. A string is read without asking first whether the property exists.
const ReaderCase kReaderCases[] = {
    {"list announced 0", Reader::objectList, SimProperty::objectList({}),
     std::vector<AudioObjectID>{}, {1, 1, 0}},
    {"list announced 6", Reader::objectList, twelveBytes().announcing(6), Throws{}, {1, 1, 0}},
    {"list announced 12", Reader::objectList, twelveBytes(), std::vector<AudioObjectID>{7, 8, 9},
     {1, 1, 1}},
    {"list 12 announced, 8 returned", Reader::objectList, twelveBytes().returning(8),
     std::vector<AudioObjectID>{7, 8}, {1, 1, 1}},
    {"list 12 announced, 10 returned", Reader::objectList, twelveBytes().returning(10),
     std::vector<AudioObjectID>{7, 8}, {1, 1, 1}},
    {"list 12 announced, 3 returned", Reader::objectList, twelveBytes().returning(3),
     std::vector<AudioObjectID>{}, {1, 1, 1}},
    {"list 12 announced, 16 returned", Reader::objectList, twelveBytes().returning(16),
     std::vector<AudioObjectID>{7, 8, 9}, {1, 1, 1}},
    {"list missing", Reader::objectList, SimProperty::missing(), Throws{}, {1, 0, 0}},
    {"list size query fails", Reader::objectList, twelveBytes().failingSizeQuery(), Throws{},
     {1, 1, 0}},
    {"list read fails", Reader::objectList, twelveBytes().failingRead(), Throws{}, {1, 1, 1}},
    {"number", Reader::number, SimProperty::number(0xDEADBEEF), std::uint32_t{0xDEADBEEF},
     {1, 0, 1}},
    {"number, 2 bytes written", Reader::number, SimProperty::number(0x12345678).returning(2),
     std::uint32_t{0x5678}, {1, 0, 1}},
    {"number missing", Reader::number, SimProperty::missing(), Throws{}, {1, 0, 0}},
    {"number read fails", Reader::number, SimProperty::number(1).failingRead(), Throws{},
     {1, 0, 1}},
    {"string", Reader::string, SimProperty::string("com.microsoft.teams2"),
     std::string("com.microsoft.teams2"), {0, 0, 1}},
    {"string empty", Reader::string, SimProperty::string(""), std::string(), {0, 0, 1}},
    {"string missing, read anyway", Reader::string, SimProperty::missing(), Throws{}, {0, 0, 1}},
    {"string read fails", Reader::string, SimProperty::string("x").failingRead(), Throws{},
     {0, 0, 1}},
    {"string status 0, no reference", Reader::string, SimProperty::string("x").withoutReference(),
     std::string(), {0, 0, 1}},
    {"string holding U+0000", Reader::string,
     SimProperty::string(std::string("com.microsoft.teams\0x", 21)),
     std::string("com.microsoft.teams\0x", 21), {0, 0, 1}},
    {"string fails, reference all the same", Reader::string,
     SimProperty::string("x").failingRead().referenceDespiteFailure(), Throws{}, {0, 0, 1}},
};

// Turns a reader's result or its MonitorError into one Outcome. An exception of another type is
// not caught here and fails the test.
Outcome read(SimAudioSystem& audio, Reader reader) {
  try {
    switch (reader) {
      case Reader::objectList:
        return objectList(audio, kObject, kSelector);
      case Reader::number:
        return number(audio, kObject, kSelector);
      case Reader::string:
        return string(audio, kObject, kSelector);
    }
  } catch (MonitorError error) {
    // A different error code is reported here, while the row still compares as Throws.
    EXPECT_EQ(error, MonitorError::unavailable);
    return Throws{};
  }
  // Reached only if the value matches none of the enumerators; it gives each path a return.
  return Throws{};
}

// The comparison of two variants needs an equality for each alternative. Throws carries no data,
// so two of them are equal.
bool operator==(Throws, Throws) {
  return true;
}

TEST(PropertyReaders, ReadOrThrowWithExactlyTheExpectedCalls) {
  for (const ReaderCase& c : kReaderCases) {
    // A new system for each row, so its counters start afresh and no property is left from the row
    // before.
    SimAudioSystem audio;
    audio.set(kObject, kSelector, c.property);
    EXPECT_TRUE(read(audio, c.reader) == c.expected) << c.name;
    EXPECT_EQ(audio.calls(), c.calls) << c.name;
    // A string reference handed out must be given back, even in the row where the read fails and
    // supplies a reference all the same.
    EXPECT_EQ(audio.outstandingStrings(), 0u) << c.name;
    EXPECT_EQ(audio.invalidStringUses(), 0u) << c.name;
  }
}

TEST(PropertyReaders, AddressIsGlobalScopeElementMain) {
  const auto where = address(kDevices);
  // Literals rather than the named constants, so that a changed constant shows up here.
  EXPECT_EQ(where.selector, 0x64657623u);
  EXPECT_EQ(where.scope, 0x676C6F62u);
  EXPECT_EQ(where.element, 0u);
}

// --- Device change watch ------------------------------------------------------------------------

struct Watched {
  explicit Watched(std::uint64_t startEpoch = 0) : watch(platform, startEpoch) {}
  // Kept apart from construction, so that a test can arrange a failure before anything is
  // registered.
  void start() { watch.registerDeviceListeners(platform.audio); }
  // Must stay declared before the watch: members are built in declaration order, and the watch's
  // constructor is given this platform. It is also destroyed after the watch.
  SimPlatform platform;
  DeviceWatch watch;
};

TEST(DeviceWatch, RegistersTheFourListenersInOrderOnOneLabelledQueue) {
  Watched w;
  EXPECT_TRUE(w.watch.listenersReady());  // set before any registration
  w.start();
  EXPECT_TRUE(w.watch.listenersReady());
  // Five registrations in all: the four device selectors, then the restart selector last.
  EXPECT_THAT(w.platform.audio.registeredSelectors(),
              ::testing::ElementsAre(kDevices, kDefaultInputDevice, kDefaultOutputDevice,
                                     kDefaultSystemOutputDevice, kServiceRestarted));
  EXPECT_THAT(w.platform.queueLabels, ::testing::ElementsAre("com.vantro.quorelwatch"));
  EXPECT_EQ(w.watch.currentDeviceEpoch(), 0u);
  EXPECT_EQ(w.watch.currentDeviceEpoch(), 0u);  // no notification: equal readings
}

TEST(DeviceWatch, EachNotificationCountsOnceWhateverItCarries) {
  Watched w;
  w.start();
  // Three addresses in one notification move the epoch from 0 to 1, not to 3.
  w.platform.audio.notify(kDevices, {address(kDevices), address(kDefaultInputDevice),
                                     address(kDefaultOutputDevice)});
  w.platform.audio.waitForDeliveries();
  EXPECT_EQ(w.watch.currentDeviceEpoch(), 1u);
  w.platform.audio.notify(kDefaultInputDevice);
  w.platform.audio.waitForDeliveries();
  EXPECT_EQ(w.watch.currentDeviceEpoch(), 2u);
  w.platform.audio.notify(kDefaultSystemOutputDevice);
  w.platform.audio.waitForDeliveries();
  EXPECT_EQ(w.watch.currentDeviceEpoch(), 3u);
}

TEST(DeviceWatch, AnyFailedStepClearsTheFlagAndTheOthersStillCount) {
  for (const PropertySelector failing :
       {kDevices, kDefaultInputDevice, kDefaultOutputDevice, kDefaultSystemOutputDevice}) {
    Watched w;
    // Has to come before start(), which makes the registrations.
    w.platform.audio.failRegistration(failing);
    w.start();
    EXPECT_FALSE(w.watch.listenersReady());
    EXPECT_EQ(w.platform.audio.calls().addListener, 5u) << "every registration is attempted once";
    std::uint64_t expected = 0;
    for (const PropertySelector selector :
         {kDevices, kDefaultInputDevice, kDefaultOutputDevice, kDefaultSystemOutputDevice}) {
      w.platform.audio.notify(selector);
      w.platform.audio.waitForDeliveries();
      // With kDefaultInputDevice failing, the expected readings are 1, 1, 2, 3: only the selector
      // without a listener adds nothing.
      expected += selector == failing ? 0 : 1;
      EXPECT_EQ(w.watch.currentDeviceEpoch(), expected);
    }
  }
  // A failure in setting up delivery clears the flag as well, and the five registrations are still
  // attempted.
  Watched w;
  w.platform.audio.failListenerDelivery();
  w.start();
  EXPECT_FALSE(w.watch.listenersReady());
  EXPECT_EQ(w.platform.audio.calls().addListener, 5u);
}

// No thread or no memory left for the queue: a failed set-up, never an abort.
TEST(DeviceWatch, WithoutAQueueNothingIsRegisteredAndTheFlagIsCleared) {
  SimPlatform platform;
  // Set before the watch exists, so it holds from the watch's construction on.
  platform.failQueues = true;
  DeviceWatch watch(platform);
  watch.registerDeviceListeners(platform.audio);
  EXPECT_FALSE(watch.listenersReady());
  EXPECT_EQ(watch.setup().deliveryStatus, DeviceWatch::kNoQueueStatus);
  EXPECT_TRUE(watch.setup().registrations.empty());
  EXPECT_EQ(platform.audio.calls().addListener, 0u);
  platform.audio.restartService();
  platform.audio.waitForDeliveries();
  EXPECT_FALSE(watch.listenersReady());
  EXPECT_EQ(watch.currentDeviceEpoch(), 0u);
}

TEST(DeviceWatch, TheRestartListenerFailingLeavesTheFlagAlone) {
  Watched w;
  // The status 7 must come back unchanged in the set-up record. The flag speaks for the device
  // listeners, so it stays set.
  w.platform.audio.failRegistration(kServiceRestarted, 7);
  w.start();
  EXPECT_TRUE(w.watch.listenersReady());
  ASSERT_EQ(w.watch.setup().registrations.size(), 5u);
  EXPECT_EQ(w.watch.setup().registrations[4].selector, kServiceRestarted);
  EXPECT_EQ(w.watch.setup().registrations[4].status, 7);
  EXPECT_EQ(w.watch.setup().registrations[0].status, 0);
}

TEST(DeviceWatch, EachRestartCountsOnceAndPutsTheListenersBack) {
  Watched w;
  w.start();
  // From here on the counter holds only the registrations that the restart makes.
  w.platform.audio.resetCallCounts();
  w.platform.audio.restartService();
  w.platform.audio.waitForDeliveries();
  EXPECT_EQ(w.watch.currentDeviceEpoch(), 1u);
  EXPECT_TRUE(w.watch.listenersReady());
  // The simulated server keeps the old restart listener: it stays silent beside the new one.
  EXPECT_THAT(w.platform.audio.registeredSelectors(),
              ::testing::ElementsAre(kServiceRestarted, kDevices, kDefaultInputDevice,
                                     kDefaultOutputDevice, kDefaultSystemOutputDevice,
                                     kServiceRestarted));
  EXPECT_EQ(w.platform.audio.calls().addListener, 5u);
  w.platform.audio.notify(kDefaultSystemOutputDevice);
  w.platform.audio.waitForDeliveries();
  EXPECT_EQ(w.watch.currentDeviceEpoch(), 2u);
  // A second restart: handled once, by the newest restart listener.
  w.platform.audio.restartService();
  w.platform.audio.waitForDeliveries();
  // Several restart listeners are registered by now, yet this restart adds one: 2 becomes 3.
  EXPECT_EQ(w.watch.currentDeviceEpoch(), 3u);
  w.platform.audio.notify(kDevices);
  w.platform.audio.waitForDeliveries();
  EXPECT_EQ(w.watch.currentDeviceEpoch(), 4u);
}

TEST(DeviceWatch, ARestartThatDropsTheRestartListenerToo) {
  Watched w;
  w.start();
  for (std::uint64_t restart = 1; restart <= 3; ++restart) {
    w.platform.audio.restartService(/*dropsRestartListeners=*/true);
    w.platform.audio.waitForDeliveries();
    // Each round adds two, one for the restart and one for the notification: round 2 reads 3, then
    // 4.
    EXPECT_EQ(w.watch.currentDeviceEpoch(), 2 * restart - 1) << "restart " << restart;
    w.platform.audio.notify(kDefaultInputDevice);
    w.platform.audio.waitForDeliveries();
    EXPECT_EQ(w.watch.currentDeviceEpoch(), 2 * restart) << "restart " << restart;
  }
  // The old restart listener went with each restart, so one entry for it remains, at the end.
  EXPECT_THAT(w.platform.audio.registeredSelectors(),
              ::testing::ElementsAre(kDevices, kDefaultInputDevice, kDefaultOutputDevice,
                                     kDefaultSystemOutputDevice, kServiceRestarted));
}

TEST(DeviceWatch, ARestartListenerThatCannotBeReplacedStaysTheOneThatActs) {
  Watched w;
  w.start();
  // Set after start(), so the first restart listener is in place and only its replacement fails.
  w.platform.audio.failRegistrationAfterRestart(kServiceRestarted);
  // The second round is the real check: had the old listener been retired without a successor, the
  // epoch would stay at 2 instead of reaching 3.
  for (std::uint64_t restart = 1; restart <= 2; ++restart) {
    w.platform.audio.restartService();
    w.platform.audio.waitForDeliveries();
    EXPECT_EQ(w.watch.currentDeviceEpoch(), 2 * restart - 1);
    EXPECT_TRUE(w.watch.listenersReady()) << "the device listeners are back";
    w.platform.audio.notify(kDevices);
    w.platform.audio.waitForDeliveries();
    EXPECT_EQ(w.watch.currentDeviceEpoch(), 2 * restart);
  }
}

// Out of memory while the listeners are put back: the round has failed, never an abort on the
// queue's thread.
TEST(DeviceWatch, ARestartThatRunsOutOfMemoryClearsTheFlag) {
  Watched w;
  w.start();
  w.platform.audio.exhaustMemoryAfterRestart();
  w.platform.audio.restartService();
  w.platform.audio.waitForDeliveries();
  // The restart is counted although putting the listeners back failed, so a reader of the epoch
  // still sees a change.
  EXPECT_EQ(w.watch.currentDeviceEpoch(), 1u);
  EXPECT_FALSE(w.watch.listenersReady());
  w.platform.audio.restartService();  // the restart listener that acts is still the first
  w.platform.audio.waitForDeliveries();
  EXPECT_EQ(w.watch.currentDeviceEpoch(), 2u);
  EXPECT_FALSE(w.watch.listenersReady());
}

TEST(DeviceWatch, TheEpochWrapsToZero) {
  // One notification past the largest 64-bit value gives 0. A later epoch can therefore be the
  // smaller one, and a change shows as inequality.
  Watched w(UINT64_MAX);
  w.start();
  w.platform.audio.notify(kDefaultOutputDevice);
  w.platform.audio.waitForDeliveries();
  EXPECT_EQ(w.watch.currentDeviceEpoch(), 0u);
}

TEST(DeviceWatch, NotificationsOnTheQueueRaceMainThreadReads) {
  Watched w;
  w.start();
  constexpr int kNotifications = 20000;
  std::thread notifier([&] {
    for (int i = 0; i < kNotifications; ++i) {
      w.platform.audio.notify(i % 2 ? kDevices : kDefaultInputDevice);
    }
  });
  std::uint64_t last = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t now = w.watch.currentDeviceEpoch();
    // How many notifications have arrived at a given moment depends on scheduling, so the loop
    // checks only that the epoch does not step back.
    ASSERT_GE(now, last);
    last = now;
  }
  // Join first, then wait: only after the join have all 20000 notifications been raised, and the
  // wait then covers the last of them. The exact total shows that no count was lost.
  notifier.join();
  w.platform.audio.waitForDeliveries();
  EXPECT_EQ(w.watch.currentDeviceEpoch(), std::uint64_t{kNotifications});
}

}  // namespace
}  // namespace quorelwatch::audio
