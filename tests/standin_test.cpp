// The simulated platform is what every other test stands on: check the promises it makes.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio/audio_object.h"
#include "audio/property_readers.h"
#include "platform/standin/sim_platform.h"
#include "platform/utf16.h"

namespace quorelwatch::standin {
namespace {

using audio::address;

TEST(SimAudioSystem, DeliversOnTheQueueThreadAndCanNotifyAtAChosenRead) {
  SimAudioSystem audio;
  ThreadSerialQueue queue("test");
  std::atomic<int> calls{0};
  std::thread::id deliveredOn;
  ASSERT_EQ(audio.addPropertyListener(
                platform::kSystemObject, address(audio::kDevices), queue,
                [&](std::uint32_t count, const platform::AudioObjectPropertyAddress* addresses) {
                  deliveredOn = std::this_thread::get_id();
                  EXPECT_EQ(count, 1u);
                  EXPECT_EQ(addresses[0].selector, audio::kDevices);
                  ++calls;
                }),
            0);
  audio.set(5, audio::kDeviceIsAlive, SimProperty::number(1));
  audio.notifyOnNextRead(audio::kDeviceIsAlive, audio::kDevices);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(audio::number(audio, 5, audio::kDeviceIsAlive), 1u);
  EXPECT_EQ(calls.load(), 1) << "delivered before the read answered";
  EXPECT_EQ(deliveredOn, queue.threadId());
  EXPECT_NE(deliveredOn, std::this_thread::get_id());
  EXPECT_EQ(audio::number(audio, 5, audio::kDeviceIsAlive), 1u);
  audio.waitForDeliveries();
  EXPECT_EQ(calls.load(), 1) << "only on the next read";
  EXPECT_EQ(audio.deliveredNotifications(), 1u);
}

TEST(SimAudioSystem, AnswersOnlyWellFormedAddressesAndCountsPerSelector) {
  SimAudioSystem audio;
  audio.set(5, audio::kDeviceIsAlive, SimProperty::number(1));
  auto wrongScope = address(audio::kDeviceIsAlive);
  wrongScope.scope = audio::fourCharCode("inpt");
  EXPECT_FALSE(audio.hasProperty(5, wrongScope));
  EXPECT_TRUE(audio.hasProperty(5, address(audio::kDeviceIsAlive)));
  EXPECT_EQ(audio.callsFor(audio::kDeviceIsAlive).hasProperty, 2u);
  EXPECT_EQ(audio.callsFor(audio::kDevices).total(), 0u);
}

TEST(Utf16, EveryUnitIsKeptAndUnpairedHalvesBecomeTheReplacementCharacter) {
  const std::pair<std::u16string, std::string> kCases[] = {
      {u"com.microsoft.teams2", "com.microsoft.teams2"},
      {std::u16string(u"com.microsoft.teams\0x", 21), std::string("com.microsoft.teams\0x", 21)},
      {u"", ""},
      {u"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
      {u"\U0001F3A7", "\xf0\x9f\x8e\xa7"},                              // a surrogate pair
      {std::u16string(1, char16_t(0xD83C)) + u"x", "\xef\xbf\xbdx"},   // a high half alone
      {u"x" + std::u16string(1, char16_t(0xDFA7)), "x\xef\xbf\xbd"},   // a low half alone
      {std::u16string(1, char16_t(0xD83C)), "\xef\xbf\xbd"},           // a high half at the end
      {std::u16string{char16_t(0xDFA7), char16_t(0xD83C)}, "\xef\xbf\xbd\xef\xbf\xbd"},  // reversed
  };
  for (const auto& [utf16, utf8] : kCases) {
    std::vector<std::uint16_t> units(utf16.begin(), utf16.end());
    EXPECT_EQ(platform::utf8FromUtf16(units.data(), units.size()), utf8) << utf8;
  }
}

}  // namespace
}  // namespace quorelwatch::standin
