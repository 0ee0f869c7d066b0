// The simulated platform is what every other test stands on: check the promises it makes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <deque>
#include <optional>
#include <random>
#include <utility>
#include <vector>
#include <stdexcept>
#include <string>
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

// A property that many objects share: found for each of them and no other, a property set for
// one of them taking its place; a later default for the selector replaces the earlier one, and
// defaults of two selectors stand side by side.
TEST(PropertyStore, DefaultsStandForTheirObjectsUntilReplaced) {
  PropertyStore store;
  const auto value = [&](AudioObjectID object,
                         PropertySelector selector) -> std::optional<std::uint32_t> {
    const PropertyStore::Stored* found = store.find(object, selector);
    if (found == nullptr) {
      return std::nullopt;
    }
    std::uint32_t number = 0;
    store.copyValue(*found, sizeof number, &number);
    return number;
  };
  store.setDefault(audio::kDeviceIsAlive, {9, 3, 5}, SimProperty::number(1));
  store.setDefault(audio::kIsRunningInput, {3}, SimProperty::number(7));
  store.set(5, audio::kDeviceIsAlive, SimProperty::number(0));
  EXPECT_EQ(value(3, audio::kDeviceIsAlive), 1u);
  EXPECT_EQ(value(9, audio::kDeviceIsAlive), 1u);
  EXPECT_EQ(value(5, audio::kDeviceIsAlive), 0u);
  EXPECT_EQ(value(4, audio::kDeviceIsAlive), std::nullopt);
  EXPECT_EQ(value(3, audio::kIsRunningInput), 7u);
  store.setDefault(audio::kDeviceIsAlive, {4}, SimProperty::number(2));
  EXPECT_EQ(value(4, audio::kDeviceIsAlive), 2u);
  EXPECT_EQ(value(3, audio::kDeviceIsAlive), std::nullopt);
  EXPECT_EQ(value(3, audio::kIsRunningInput), 7u);
  store.clear();
  EXPECT_EQ(value(4, audio::kDeviceIsAlive), std::nullopt);
}

// Texts of every length about the pool's block size and its bound for a long text, added or
// handed over in generated orders, with the pool taken back to marks on the way as a merged frame takes it:
// each text is read back whole and in one piece, a copy of the pool holds the same, and the
// pool's size counts what it holds.
TEST(TextPool, GivesEveryTextBackInOnePieceAcrossBlocksAndRewinds) {
  const std::size_t kLengths[] = {0, 1, 2, 100, 4095, 4096, 4097, 65535, 65536, 65537, 70000};
  std::mt19937 random(17);
  for (int round = 0; round < 40; ++round) {
    TextPool pool;
    std::vector<std::pair<std::uint32_t, std::string>> model;
    std::vector<std::pair<TextPool::Mark, std::size_t>> marks;
    std::size_t size = 0;
    // Every other round of short texts alone, which fill block after block.
    const bool shortOnly = round % 2 == 0;
    const int count = 1 + static_cast<int>(random() % 60);
    for (int i = 0; i < count; ++i) {
      if (random() % 8 == 0) {
        marks.emplace_back(pool.mark(), model.size());
      }
      if (!marks.empty() && random() % 10 == 0) {
        const auto& back = marks[random() % marks.size()];
        const std::size_t kept = back.second;
        pool.rewind(back.first);
        model.resize(kept);
        size = 0;
        for (const auto& entry : model) {
          size += entry.second.size();
        }
        std::erase_if(marks, [&](const auto& other) { return other.second > kept; });
      }
      const std::size_t length = shortOnly            ? random() % 4096
                                 : random() % 3 == 0 ? kLengths[random() % std::size(kLengths)]
                                                     : random() % 5000;
      std::string text(length, '\0');
      for (char& c : text) {
        c = static_cast<char>(random());
      }
      if (random() % 3 == 0) {
        // Handed over in memory of its own, as the reader hands over a text it has read.
        standin::MallocBytes bytes(static_cast<char*>(std::malloc(length + 1)));
        ASSERT_NE(bytes, nullptr);
        std::memcpy(bytes.get(), text.data(), length);
        model.emplace_back(pool.adopt(std::move(bytes), length), text);
      } else {
        model.emplace_back(pool.add(text), text);
      }
      size += length;
    }
    const TextPool copy = pool;
    for (const auto& [offset, text] : model) {
      const auto length = static_cast<std::uint32_t>(text.size());
      ASSERT_EQ(pool.view(offset, length), text) << "round " << round << ", " << length;
      ASSERT_EQ(copy.view(offset, length), text) << "round " << round << ", copied";
    }
    EXPECT_EQ(pool.size(), size) << "round " << round;
    // Offsets of texts that are not empty never overlap.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    for (const auto& [offset, text] : model) {
      if (!text.empty()) {
        spans.emplace_back(offset, offset + static_cast<std::uint32_t>(text.size()));
      }
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i) {
      ASSERT_LE(spans[i - 1].second, spans[i].first) << "round " << round;
    }
  }
}

// Where texts go: short ones share a block, one after another; clear() lets the blocks go, so
// that a streamed replay's pool starts again at 0; a rewind gives a long text its old offset
// back; and a copy assignment gives the other pool's texts, not its own.
TEST(TextPool, ShortTextsShareABlockAndAClearOrARewindStartsAgain) {
  TextPool pool;
  EXPECT_EQ(pool.add("ab"), 0u);
  EXPECT_EQ(pool.add("c"), 2u);
  EXPECT_EQ(pool.view(0, 3), "abc");
  pool.clear();
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.add("x"), 0u);
  EXPECT_EQ(pool.view(0, 1), "x");

  const std::string longText(TextPool::kLongText + 10, 'L');
  const TextPool::Mark mark = pool.mark();
  const std::uint32_t first = pool.add(longText);
  pool.rewind(mark);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.add(longText), first);
  EXPECT_EQ(pool.view(first, static_cast<std::uint32_t>(longText.size())), longText);

  TextPool other;
  const std::uint32_t theirs = other.add("theirs");
  TextPool assigned;
  assigned.add("mine, and longer");
  assigned = other;
  EXPECT_EQ(assigned.size(), other.size());
  EXPECT_EQ(assigned.view(theirs, 6), "theirs");
}

// A string read that fails hands back no reference, unless the property says it does all the
// same: then the reference is there, with the failure, and is the caller's to release.
TEST(SimAudioSystem, AFailingStringReadHandsBackAReferenceOnlyWhenToldTo) {
  for (const bool despite : {false, true}) {
    SimAudioSystem audio;
    SimProperty property = SimProperty::string("held").failingRead();
    audio.set(7, audio::kProcessBundleID,
              despite ? property.referenceDespiteFailure() : property);
    platform::StringReference reference = nullptr;
    std::uint32_t size = sizeof reference;
    EXPECT_EQ(audio.getPropertyData(7, address(audio::kProcessBundleID), 0, nullptr, size,
                                    &reference),
              kIllegalOperationStatus);
    EXPECT_EQ(reference != nullptr, despite);
    EXPECT_EQ(audio.outstandingStrings(), despite ? 1u : 0u);
    if (reference != nullptr) {
      EXPECT_EQ(audio.stringText(reference), "held");
      audio.releaseString(reference);
    }
    EXPECT_EQ(audio.outstandingStrings(), 0u);
    EXPECT_EQ(audio.invalidStringUses(), 0u);
  }
}

// The applications' index by pid, filled one at a time past every size it grows through: each
// pid is found, and a pid of none is not (the search ends at an empty slot).
TEST(SimWorkspace, ApplicationsAddedOneByOneAreFoundAndAMissingPidIsNot) {
  for (int count = 1; count <= 40; ++count) {
    standin::SimWorkspace workspace;
    for (int pid = 1; pid <= count; ++pid) {
      workspace.addPid(pid * 7);
    }
    for (int pid = 1; pid <= count; ++pid) {
      ASSERT_TRUE(workspace.applicationForProcess(pid * 7)) << count;
    }
    EXPECT_FALSE(workspace.applicationForProcess(3)) << count;
  }
}

TEST(SimAudioSystem, RecordsAreReadWhereTheyAreAndAPropertySetLaterTakesTheirPlace) {
  using Kind = PropertyRecord::Kind;
  const std::string kBundle = "com.microsoft.teams2";
  TextPool texts;
  ASSERT_EQ(texts.add(kBundle), 0u);
  const std::deque<AudioObjectID> ids = {7, 8, 9};
  constexpr Status kOwnStatus = 0x61623132;  // 'ab12'
  const std::deque<PropertyRecord> records = {
      {99, audio::kProcessPID, Kind::number, 1, 0},  // before the range: not in place
      {10, audio::kProcessPID, Kind::number, 42, 0},
      {10, audio::kProcessBundleID, Kind::text, 0, static_cast<std::uint32_t>(kBundle.size())},
      {11, audio::kProcessBundleID, Kind::noText, 0, 0},
      {10, audio::kProcessDevices, Kind::ids, 0, 2},
      {10, kProcessDevicesInput, Kind::ids, 2, 1},
      {12, audio::kIsRunningInput, Kind::missing, 0, 0},
      {13, audio::kIsRunningInput, Kind::failing, 0, 0},
      {14, audio::kIsRunningInput, Kind::failing, kOwnStatus, 0},
  };
  SimAudioSystem audio;
  audio.set(10, audio::kIsRunningOutput, SimProperty::number(5));
  audio.setOutsideProperties(records, 1, static_cast<std::uint32_t>(records.size() - 1), ids,
                             texts);
  const auto sizeStatus = [&](AudioObjectID object) {
    std::uint32_t size = 0;
    return audio.getPropertyDataSize(object, address(audio::kIsRunningInput), 0, nullptr, size);
  };
  const auto check = [&](std::uint32_t pid, const char* when) {
    SCOPED_TRACE(when);
    EXPECT_FALSE(audio.hasProperty(99, address(audio::kProcessPID)));
    EXPECT_EQ(audio::number(audio, 10, audio::kProcessPID), pid);
    EXPECT_EQ(audio::number(audio, 10, audio::kIsRunningOutput), 5u);
    EXPECT_EQ(audio::string(audio, 10, audio::kProcessBundleID), kBundle);
    EXPECT_EQ(audio::string(audio, 11, audio::kProcessBundleID), "");
    EXPECT_EQ(audio::objectList(audio, 10, audio::kProcessDevices),
              (std::vector<AudioObjectID>{7, 8}));
    auto input = address(audio::kProcessDevices);
    input.scope = platform::kScopeInput;
    AudioObjectID device = 0;
    std::uint32_t size = sizeof device;
    EXPECT_EQ(audio.getPropertyData(10, input, 0, nullptr, size, &device), 0);
    EXPECT_EQ(device, 9u);
    EXPECT_FALSE(audio.hasProperty(12, address(audio::kIsRunningInput)));
    EXPECT_TRUE(audio.hasProperty(13, address(audio::kIsRunningInput)));
    EXPECT_EQ(sizeStatus(13), kIllegalOperationStatus);
    EXPECT_EQ(sizeStatus(14), kOwnStatus);
    EXPECT_EQ(audio.outstandingStrings(), 0u);
  };
  check(42, "the records alone");
  audio.set(10, audio::kProcessPID, SimProperty::number(43));
  check(43, "one set over a record");
  // Enough more that the table is built again, more than once.
  for (AudioObjectID object = 1000; object < 1400; ++object) {
    audio.set(object, audio::kProcessPID, SimProperty::number(object));
  }
  check(43, "after the table grew");
  EXPECT_EQ(audio::number(audio, 1399, audio::kProcessPID), 1399u);
  EXPECT_THROW(audio.setOutsideProperties(records, 0, 1, ids, texts), std::logic_error);
  audio.clearProperties();
  EXPECT_FALSE(audio.hasProperty(10, address(audio::kProcessPID)));
  audio.setOutsideProperties(records, 0, 1, ids, texts);
  EXPECT_EQ(audio::number(audio, 99, audio::kProcessPID), 1u);

  // A list read where it is, with no records beside it, and one that fails both calls.
  audio.clearProperties();
  audio.setOutsideObjectList(platform::kSystemObject, audio::kDevices, ids, 1, 2);
  audio.setOutsideObjectList(platform::kSystemObject, audio::kProcessObjectList, ids, 0, 3,
                             kOwnStatus);
  EXPECT_EQ(audio::objectList(audio, platform::kSystemObject, audio::kDevices),
            (std::vector<AudioObjectID>{8, 9}));
  std::uint32_t size = 0;
  EXPECT_EQ(audio.getPropertyDataSize(platform::kSystemObject, address(audio::kProcessObjectList),
                                      0, nullptr, size),
            kOwnStatus);
}

// A frame's records read in their order, as a snapshot walks its objects, are found beside the
// last one without a search of the table, however many there are; read in any other order they
// are found all the same. A key that two records give is the later one's, and a property set
// after the records takes its record's place, wherever the last record found was.
TEST(PropertyStore, RecordsReadInTheirOrderAreFoundWithoutASearch) {
  using Kind = PropertyRecord::Kind;
  std::deque<PropertyRecord> records;
  constexpr AudioObjectID kObjects = 100000;
  for (AudioObjectID object = 1; object <= kObjects; ++object) {
    records.push_back({object, audio::kIsRunningInput, Kind::number, object % 2, 0});
    records.push_back({object, audio::kIsRunningOutput, Kind::number, object % 3, 0});
    records.push_back({object, audio::kProcessPID, Kind::number, object + 7, 0});
  }
  const std::deque<AudioObjectID> noIds;
  const TextPool noTexts;
  PropertyStore store;
  store.setOutsideProperties(records, 0, static_cast<std::uint32_t>(records.size()), noIds,
                             noTexts);
  const std::uint64_t built = store.probes();
  const auto value = [&](AudioObjectID object, PropertySelector selector) {
    const PropertyStore::Stored* found = store.find(object, selector);
    return found == nullptr ? ~0u : found->value;
  };
  for (AudioObjectID object = 1; object <= kObjects; ++object) {
    ASSERT_EQ(value(object, audio::kIsRunningOutput), object % 3);
    ASSERT_EQ(value(object, audio::kIsRunningInput), object % 2);
    if (object % 2 == 1) {
      ASSERT_EQ(value(object, audio::kProcessPID), object + 7);
    }
  }
  EXPECT_EQ(store.probes(), built);
  std::mt19937 random(7);
  for (int i = 0; i < 1000; ++i) {
    const AudioObjectID object = 1 + random() % kObjects;
    ASSERT_EQ(value(object, audio::kProcessPID), object + 7);
    EXPECT_EQ(value(object + kObjects, audio::kProcessPID), ~0u);
  }

  // Twice the same key: the later record. Set over a record: the set value, also beside it.
  const std::deque<PropertyRecord> repeated = {{5, audio::kProcessPID, Kind::number, 12, 0},
                                               {6, audio::kProcessPID, Kind::number, 13, 0},
                                               {5, audio::kProcessPID, Kind::number, 99, 0}};
  PropertyStore twice;
  twice.setOutsideProperties(repeated, 0, 3, noIds, noTexts);
  EXPECT_EQ(twice.find(6, audio::kProcessPID)->value, 13u);
  EXPECT_EQ(twice.find(5, audio::kProcessPID)->value, 99u);
  PropertyStore later;
  later.setOutsideProperties(records, 0, 30, noIds, noTexts);
  EXPECT_EQ(later.find(3, audio::kProcessPID)->value, 10u);
  later.set(4, audio::kProcessPID, SimProperty::number(1234));
  EXPECT_EQ(later.find(3, audio::kIsRunningInput)->value, 1u);
  EXPECT_EQ(later.find(4, audio::kProcessPID)->value, 1234u);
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

// Each boundary of the encoding, and the one unit past the end that must never be read: there
// it would complete a pair.
TEST(Utf16, EachLengthOfUtf8AndTheEndOfTheUnitsAreKept) {
  const std::pair<std::vector<std::uint16_t>, std::string> kCases[] = {
      {{0x7F, 0x80}, "\x7f\xc2\x80"},
      {{0x7FF, 0x800}, "\xdf\xbf\xe0\xa0\x80"},
      {{0xD7FF, 0xE000}, "\xed\x9f\xbf\xee\x80\x80"},
      {{0xFFFF}, "\xef\xbf\xbf"},
      {{0xD800, 0xDC00}, "\xf0\x90\x80\x80"},  // U+10000
      {{0xDBFF, 0xDFFF}, "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {{0xDC00}, "\xef\xbf\xbd"},              // a low half alone
  };
  for (const auto& [units, utf8] : kCases) {
    EXPECT_EQ(platform::utf8FromUtf16(units.data(), units.size()), utf8) << utf8;
  }
  const std::uint16_t pair[] = {0xD83C, 0xDFA7};
  EXPECT_EQ(platform::utf8FromUtf16(pair, 1), "\xef\xbf\xbd") << "read past the end";
}

}  // namespace
}  // namespace quorelwatch::standin
