// The simulator's text handling, in process: what a message or the probe shows of any text.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cctype>
#include <deque>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_object.h"
#include "platform/hash_slot.h"
#include "platform/standin/property_store.h"
#include "platform/standin/sim_workspace.h"
#include "probe/look_reads.h"
#include "probe/record.h"
#include "sim/frame_player.h"
#include "support/child_process.h"
#include "sim/id_set.h"
#include "sim/scenario.h"

namespace quorelwatch::sim {
namespace {

// Each boundary of what is shown raw and what is escaped, and of well-formed UTF-8.
TEST(Printable, EscapesExactlyTheControlsMarksAndSeparatorsAndWhatIsNotUtf8) {
  const std::pair<std::string, std::string> kCases[] = {
      {"plain", "plain"},
      {"\x1f\x20~", "\\u001f ~"},
      {"\x7f", "\\u007f"},                                      // DEL
      {"\xc2\x80\xc2\x9f", "\\u0080\\u009f"},                   // C1, both ends
      {"\xc2\xa0", "\xc2\xa0"},                                 // U+00A0, past C1
      {"\xd8\x9b\xd8\x9c\xd8\x9d", "\xd8\x9b\\u061c\xd8\x9d"},  // the Arabic letter mark alone
      {"\xe0\xa0\x80", "\xe0\xa0\x80"},  // U+0800, the first three-byte character
      {"\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\x90",
       "\xe2\x80\x8d\\u200e\\u200f\xe2\x80\x90"},  // U+200D kept, U+200E and U+200F, U+2010 kept
      {"\xe2\x80\xa7\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa", "\xe2\x80\xa7\\u2028\\u2029\\u202a"},
      {"\xe2\x80\xae\xe2\x80\xaf", "\\u202e\xe2\x80\xaf"},  // U+202E escaped, U+202F kept
      {"\xe2\x81\xa5\xe2\x81\xa6", "\xe2\x81\xa5\\u2066"},  // U+2065 kept, U+2066 escaped
      {"\xe2\x81\xa9\xe2\x81\xaa", "\\u2069\xe2\x81\xaa"},  // U+2069 escaped, U+206A kept
      {"\xef\xbf\xbf\xf0\x90\x80\x80", "\xef\xbf\xbf\xf0\x90\x80\x80"},  // U+FFFF, U+10000
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},      // U+10FFFF, the last character
      {"\xc0\xaf", "\\xc0\\xaf"},                    // an overlong "/"
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate written in UTF-8
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\x80", "\\x80"},                             // a lone continuation byte
      {"\xe2\x80", "\\xe2\\x80"},                    // cut short at the end
      {std::string("a\0b", 3), "a\\u0000b"},
  };
  for (const auto& [text, shown] : kCases) {
    EXPECT_EQ(printable(text), shown) << shown;
  }
  EXPECT_EQ(printable("abcdef", 3), "abc\xe2\x80\xa6");
  EXPECT_EQ(printable("\x1b\x1b\x1b\x1b", 2), "\\u001b\\u001b\xe2\x80\xa6");  // counts characters
}

// The probe's JSON: the same set escaped inside strings, everything else as written.
TEST(Printable, EscapedJsonIsTheSameDocumentWithNothingRawThatATerminalObeys) {
  const std::pair<std::string, std::string> kCases[] = {
      {R"({"a":"x"})", R"({"a":"x"})"},
      {"{\"a\":\"\x7f\xc2\x9b\xe2\x80\xae\xe2\x80\xa8\xd8\x9c\xe2\x81\xa6\"}",
       R"({"a":"\u007f\u009b\u202e\u2028\u061c\u2066"})"},
      {"[\"\xc3\xa9\\u001b\"]", "[\"\xc3\xa9\\u001b\"]"},  // what the library escaped stays
  };
  for (const auto& [json, escaped] : kCases) {
    EXPECT_EQ(escapedJson(json), escaped) << escaped;
  }
}

}  // namespace
}  // namespace quorelwatch::sim

namespace quorelwatch::sim {
namespace {

// Ids that are multiples of 2^k, for every k up to 31, out of order (so that they go through
// the id table): each list takes them all, and finds the one duplicate at its end, in time
// linear in the list (a table that keeps only an id's low bits puts them all in one run).
class SharedLowBits : public ::testing::TestWithParam<int> {};

TEST_P(SharedLowBits, IdsAreTakenAndTheirDuplicateFoundInEveryList) {
  std::mt19937 random(static_cast<unsigned>(GetParam()));
  for (int k = GetParam(); k < GetParam() + 8; ++k) {
    const std::uint64_t distinct = (std::uint64_t{1} << (32 - k)) - 1;  // nonzero multiples
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(distinct, 16384));
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 1; i <= count; ++i) {
      ids.push_back(static_cast<std::uint32_t>(i << k));
    }
    std::shuffle(ids.begin(), ids.end(), random);
    for (const std::string list : {"devices", "processes", "applications"}) {
      const bool pids = list == "applications";
      std::string text = R"({"macos": [14, 5, 0], "frames": [{")" + list + R"(": [)";
      for (const std::uint32_t id : ids) {
        text += (pids ? R"({"pid": )" + std::to_string(static_cast<std::int32_t>(id))
                      : R"({"id": )" + std::to_string(id)) +
                "},";
      }
      const std::string again =
          pids ? std::to_string(static_cast<std::int32_t>(ids[count / 2])) : std::to_string(ids[count / 2]);
      text += (pids ? R"({"pid": )" : R"({"id": )") + again + "}]}]}";
      const std::string expected =
          "frames[0]." + list + "[" + std::to_string(count) + "]." + (pids ? "pid" : "id") +
          ": duplicate " +
          (list == "devices" ? "device id " : list == "processes" ? "process object id " : "application pid ") +
          again;
      try {
        parseScenario(text, 1);
        ADD_FAILURE() << list << ", k " << k << ": the duplicate was not found";
      } catch (const ScenarioError& error) {
        EXPECT_EQ(error.what(), expected) << "k " << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FromKTo, SharedLowBits, ::testing::Values(0, 8, 16, 24));

// The table's own work, counted: a few slots an id for multiples of 2^k, for every k up to 31,
// in any order, as for any other ids.
TEST(IdSet, LooksAtAFewSlotsAnIdWhateverBitsTheIdsShare) {
  std::mt19937 random(31);
  for (int k = 0; k <= 31; ++k) {
    const std::uint64_t distinct = (std::uint64_t{1} << (32 - k)) - 1;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(distinct, 65535));
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 1; i <= count; ++i) {
      ids.push_back(static_cast<std::uint32_t>(i << k));
    }
    std::shuffle(ids.begin(), ids.end(), random);
    for (const bool ascending : {false, true}) {
      if (ascending) {
        std::sort(ids.begin(), ids.end());
      }
      IdSet set;
      for (const std::uint32_t id : ids) {
        ASSERT_TRUE(set.insert(id)) << "k " << k << ": " << id;
      }
      EXPECT_FALSE(set.insert(ids[count / 2])) << "k " << k;
      EXPECT_FALSE(set.insert(ids.back())) << "k " << k;
      EXPECT_LE(set.probes(), 8 * (count + 2)) << "k " << k << (ascending ? ", ascending" : "");
      set.clear();
      EXPECT_TRUE(set.insert(ids[0]));
    }
  }
}

// What someone who crafts a file does: search the ids that this build's hash, with the key it
// must guess (0, the hash of old), starts in the first four slots of a table of `size`.
std::vector<std::uint32_t> craftedIds(std::size_t count, std::size_t size) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = 1; ids.size() < count && id != 0; ++id) {
    if (platform::hashSlot(id, size, 0) < 4) {
      ids.push_back(id);
    }
  }
  return ids;
}

// Slots looked at to insert `ids` into a table of `size` by linear probing from hashSlot, as the
// stand-in's property table and the recorder's table of objects do.
std::uint64_t probesToInsert(const std::vector<std::uint32_t>& ids, std::size_t size,
                             std::uint64_t hashKey) {
  std::vector<std::uint32_t> slots(size, 0);
  std::uint64_t probes = 0;
  for (const std::uint32_t id : ids) {
    std::size_t at = platform::hashSlot(id, size, hashKey);
    for (++probes; slots[at] != 0; ++probes) {
      at = at + 1 == size ? 0 : at + 1;
    }
    slots[at] = id;
  }
  return probes;
}

std::vector<std::uint32_t> randomIds(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint32_t> ids;
  IdSet seen;
  while (ids.size() < count) {
    const std::uint32_t id = static_cast<std::uint32_t>(random());
    if (id != 0 && seen.insert(id)) {
      ids.push_back(id);
    }
  }
  return ids;
}

// Ids crafted against the hash cost the tables no more than random ids: the hash is keyed with a
// key that no file can know. Against the guessed key they would pile up, which the count shows.
TEST(KeyedHash, IdsCraftedAgainstItCostNoMoreThanRandomOnes) {
  constexpr std::size_t kCount = 4000;
  constexpr std::size_t kSize = 8192;  // IdSet's table for 4,000 ids, and a table half full
  const std::vector<std::uint32_t> crafted = craftedIds(kCount, kSize);
  ASSERT_EQ(crafted.size(), kCount);
  const std::vector<std::uint32_t> random = randomIds(kCount, 7);
  const std::uint64_t randomProbes = probesToInsert(random, kSize, platform::hashKey());
  EXPECT_GT(probesToInsert(crafted, kSize, 0), 50 * randomProbes) << "the search found no pile";
  EXPECT_LE(probesToInsert(crafted, kSize, platform::hashKey()), 2 * randomProbes);
  // IdSet, as the reader fills it: out of order, so that it hashes.
  for (const auto* ids : {&crafted, &random}) {
    std::vector<std::uint32_t> shuffled = *ids;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
    IdSet set;
    for (const std::uint32_t id : shuffled) {
      ASSERT_TRUE(set.insert(id));
    }
    EXPECT_LE(set.probes(), 4 * kCount) << (ids == &crafted ? "crafted" : "random");
  }
}

// Each look of a long recording costs the recorder's table what the first did: clear() forgets
// the objects, their count too.
TEST(LookReads, EveryLookCostsWhatTheFirstDid) {
  probe::LookReads reads;
  std::vector<std::uint64_t> costs;
  for (int look = 0; look < 30; ++look) {
    reads.clear();
    const std::uint64_t before = reads.probes();
    for (std::uint32_t id = 1; id <= 2000; ++id) {
      reads.slot(id, audio::kProcessPID)->note(probe::LookReads::Value::Kind::number, id);
    }
    for (std::uint32_t id = 1; id <= 2000; ++id) {
      ASSERT_EQ(reads.found(id, audio::kProcessPID)->data, id);
    }
    costs.push_back(reads.probes() - before);
  }
  EXPECT_EQ(costs.back(), costs.front());
}

// The other tables that a file's ids reach, with their own work counted: the stand-in's property
// table, keyed by object and selector, as a frame's records and as properties set one by one,
// the recorder's table of the objects a look read, and the simulated applications by pid. Ids crafted against the guessed key cost
// them what random ids cost, within 2x, and the same ids are all found again.
TEST(KeyedHash, CraftedIdsCostTheTablesThatFilesFillNoMoreThanRandomOnes) {
  constexpr std::size_t kCount = 3000;
  constexpr standin::PropertySelector kPid = 0x70706964;  // 'ppid'
  // Against the property table's key, and the capacity a frame of kCount records gets.
  std::vector<std::uint32_t> craftedObjects;
  for (std::uint32_t id = 1; craftedObjects.size() < kCount && id != 0; ++id) {
    if (platform::hashSlot((std::uint64_t{id} << 32) | kPid, kCount + kCount / 2 + 2, 0) < 4) {
      craftedObjects.push_back(id);
    }
  }
  ASSERT_EQ(craftedObjects.size(), kCount);
  const std::vector<std::uint32_t> craftedIds = sim::craftedIds(kCount, 8192);
  const std::vector<std::uint32_t> random = randomIds(kCount, 5);

  const auto recordsCost = [&](const std::vector<std::uint32_t>& ids) {
    std::deque<standin::PropertyRecord> records;
    for (const std::uint32_t id : ids) {
      records.push_back({id, kPid, standin::PropertyRecord::Kind::number, id, 0});
    }
    const std::deque<standin::AudioObjectID> noIds;
    const standin::TextPool noTexts;
    standin::PropertyStore store;
    store.setOutsideProperties(records, 0, static_cast<std::uint32_t>(records.size()), noIds,
                               noTexts);
    for (const std::uint32_t id : ids) {
      const standin::PropertyStore::Stored* found = store.find(id, kPid);
      EXPECT_TRUE(found != nullptr && found->value == id) << id;
    }
    return store.probes();
  };
  const auto setCost = [&](const std::vector<std::uint32_t>& ids) {
    standin::PropertyStore store;
    for (const std::uint32_t id : ids) {
      store.set(id, kPid, standin::SimProperty::number(id));
    }
    for (const std::uint32_t id : ids) {
      const standin::PropertyStore::Stored* found = store.find(id, kPid);
      EXPECT_TRUE(found != nullptr && found->value == id) << id;
    }
    return store.probes();
  };
  const auto lookCost = [&](const std::vector<std::uint32_t>& ids) {
    probe::LookReads reads;
    for (const std::uint32_t id : ids) {
      reads.slot(id, audio::kProcessPID)->note(probe::LookReads::Value::Kind::number, id);
    }
    for (const std::uint32_t id : ids) {
      const probe::LookReads::Value* found = reads.found(id, audio::kProcessPID);
      EXPECT_TRUE(found != nullptr && found->data == id) << id;
    }
    return reads.probes();
  };
  const auto workspaceCost = [&](const std::vector<std::uint32_t>& ids) {
    standin::SimWorkspace workspace;
    for (const std::uint32_t id : ids) {
      workspace.addPid(static_cast<std::int32_t>(id));
    }
    for (const std::uint32_t id : ids) {
      const platform::ApplicationHandle found =
          workspace.applicationForProcess(static_cast<std::int32_t>(id));
      EXPECT_TRUE(found && found->processIdentifier() == static_cast<std::int32_t>(id)) << id;
    }
    return workspace.probes();
  };
  const struct {
    const char* table;
    std::function<std::uint64_t(const std::vector<std::uint32_t>&)> cost;
    const std::vector<std::uint32_t>& crafted;
  } kTables[] = {
      {"a frame's records", recordsCost, craftedObjects},
      {"properties set one by one", setCost, craftedObjects},
      {"the recorder's objects", lookCost, craftedIds},
      {"the simulated applications by pid", workspaceCost, craftedIds},
  };
  for (const auto& table : kTables) {
    const std::uint64_t randomCost = table.cost(random);
    EXPECT_LE(table.cost(table.crafted), 2 * randomCost) << table.table;
  }
}

}  // namespace
}  // namespace quorelwatch::sim

namespace quorelwatch::sim {
namespace {

std::string refusal(const std::string& text) {
  try {
    parseScenario(text, 1);
  } catch (const ScenarioError& error) {
    return error.what();
  }
  return "taken";
}

// Where the text stops being JSON, that is the message, at the offset of the first byte that
// breaks it; a fault of the format that comes first in the text still wins.
TEST(ScenarioReader, SaysNotJsonWhereTheTextIsNotJson) {
  const std::string kRoot = R"({"macos": [14, 5, 0], "frames": [)";
  const std::pair<std::string, std::string> kCases[] = {
      {kRoot + "{},]}", "not JSON at byte 36: expected a JSON value, not ']'"},
      {R"({"macos": [14,5,0,], "frames": [{}]})", "not JSON at byte 18: expected a JSON value, not ']'"},
      {kRoot + R"({"notificationsBefore": +1}]})",
       "not JSON at byte 57: expected a JSON value, not '+'"},
      {kRoot + R"({"notificationsBefore": NaN}]})",
       "not JSON at byte 57: expected a JSON value, not 'N'"},
      {kRoot + R"({"devices": [{"id": 1}, ]}]})",
       "not JSON at byte 57: expected a JSON value, not ']'"},
      {R"({"macos": [14, 5, 0], "failingListeners": ["dev#",], "frames": [{}]})",
       "not JSON at byte 50: expected a JSON value, not ']'"},
      {R"({"macos": // the version
           [14, 5, 0], "frames": [{}]})",
       "not JSON at byte 10: expected a JSON value, not '/'"},
      {R"({"macos": [14, 5, 0], /* frames */ "frames": [{}]})",
       "not JSON at byte 22: expected a member name, not '/'"},
      {R"({"macos":)", "not JSON at byte 9: the text ends where a JSON value should be"},
      {R"({"macos": )", "not JSON at byte 10: the text ends where a JSON value should be"},
      {"+1", "not JSON at byte 0: expected a JSON value, not '+'"},
      {"", "not JSON at byte 0: the text ends before the document"},
      {kRoot + R"({"applications": [{"pid": 1, "bundlePath": "a\q"}]}]})",
       "not JSON at byte 79: an unknown escape in a string"},
      {kRoot + R"({"applications": [{"pid": 1, "bundlePath": "a\)",
       "not JSON at byte 79: the text ends inside a string"},
      {kRoot + R"({"applications": [{"pid": 1, "bundlePath": "\u00g0"}]}]})",
       "not JSON at byte 81: a \\u escape needs four hexadecimal digits"},
      // The format's fault comes first: its value begins before the text breaks.
      {R"({"macos": "14.5", "frames": [{},]})",
       "macos: expected [major, minor, patch] or null"},
      {kRoot + R"({"notificationsBefore": true]}]})",
       "frames[0].notificationsBefore: expected a whole number from 0 to 1000000"},
      {kRoot + R"({"devices": [{"id": 1.5}, ]}]})",
       "frames[0].devices[0].id: expected a whole number from 0 to 4294967295"},
      {kRoot + R"({"devices": [{}, ]}]})", "frames[0].devices[0]: missing member \"id\""},
  };
  for (const auto& [text, expected] : kCases) {
    EXPECT_EQ(refusal(text), expected) << text;
  }
}

// Every cut of every example is refused as JSON that ends too soon, at the cut: nothing of a
// document that breaks no rule of the format breaks one before its end.
TEST(ScenarioReader, EveryCutOfAnExampleIsNotJsonAtItsEnd) {
  for (const auto& entry : std::filesystem::directory_iterator(
           std::string(QUORELWATCH_SOURCE_DIR) + "/examples/scenarios")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(refusal(whole), "taken") << entry.path();
    std::size_t end = whole.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(whole[end - 1]))) {
      --end;
    }
    for (std::size_t cut = 0; cut < end; ++cut) {
      const std::string message = refusal(whole.substr(0, cut));
      ASSERT_EQ(message.rfind("not JSON at byte " + std::to_string(cut) + ": ", 0), 0u)
          << entry.path().filename() << " cut at " << cut << ": " << message;
    }
  }
}

// A whole number is a number however it is written: a launch date past 64 bits is the double
// it reads as, in either spelling.
TEST(ScenarioReader, ALaunchDateIsTheDoubleItReadsAs) {
  const auto launchDate = [](const std::string& value) {
    const Scenario scenario = parseScenario(
        R"({"macos": [14, 5, 0], "frames": [{"applications": [{"pid": 1, "launchDate": )" + value +
            "}]}]}",
        1);
    return scenario.applicationDetails.front().launchDate;
  };
  EXPECT_EQ(launchDate("18446744073709551616"), 1.8446744073709552e19);
  EXPECT_EQ(launchDate("1.8446744073709552e19"), 1.8446744073709552e19);
  EXPECT_EQ(launchDate("-18446744073709551617"), -1.8446744073709552e19);
  EXPECT_EQ(launchDate("1" + std::string(300, '0')), 1e300);
  EXPECT_EQ(launchDate("18446744073709551615"), 18446744073709551615.0);
  EXPECT_EQ(refusal(R"({"macos": [14, 5, 0], "frames": [{"applications": [{"pid": 1, "launchDate": 1)" +
                    std::string(400, '0') + "}]}]}"),
            "frames[0].applications[0].launchDate: expected a number that a 64-bit floating-point "
            "value holds");
  // A spelling longer than a number is read in is refused for its length, whatever its value.
  for (const std::string& spelled : {"1." + std::string(1200, '0'), "0.0" + std::string(1200, '1')}) {
    EXPECT_EQ(refusal(R"({"macos": [14, 5, 0], "frames": [{"applications": [{"pid": 1, "launchDate": )" +
                      spelled + "}]}]}"),
              "frames[0].applications[0].launchDate: a number spelled in more than 1100 bytes is "
              "not read");
  }
  EXPECT_EQ(launchDate("1." + std::string(1000, '0')), 1.0);
}

// Frames that differ only in a launch date of -0.0 against 0.0 are two frames: the instance's
// identity spells them apart, so each request gets its own frame's.
TEST(ScenarioReader, ALaunchDateOfMinusZeroIsNotZero) {
  const auto frame = [](const char* date) {
    return std::string(R"({"devices": [{"id": 41}], "applications": [{"pid": 5100, )"
                       R"("bundleIdentifier": "com.microsoft.teams2", "launchDate": )") +
           date + R"(}], "processes": [{"id": 202, "piri": 0, "piro": 0, "ppid": 5100, )"
                  R"("pbid": "com.microsoft.teams2", "pdv#": []}]})";
  };
  const Scenario both = parseScenario(
      R"({"macos": [14, 5, 0], "frames": [)" + frame("0.0") + ", " + frame("-0.0") + "]}", 1);
  EXPECT_EQ(both.frames.size(), 2u);
  const Scenario same = parseScenario(
      R"({"macos": [14, 5, 0], "frames": [)" + frame("0.0") + ", " + frame("0") + "]}", 1);
  EXPECT_EQ(same.frames.size(), 1u);
}

// Equal frames in a row are held once, a recorded reply with them: a recording of a thousand
// requests that all gave the same reply costs one frame. Frames that differ in their replies,
// or in anything else, stay apart; a frame met again after others is held once, taken again.
TEST(ScenarioReader, EqualFramesInARowAreOneWithTheirReply) {
  const Scenario scenario = parseScenario(
      R"({"macos": [14, 5, 0], "frames": [{"reply": {}}, {"reply": {}}, {"reply": {}},
          {"reply": {"v": 1}}, {"reply": {"v": 1}}, {"reply": {"v": 2}}, {}, {},
          {"devices": [{"id": 1, "livn": 1}]}, {"devices": [{"id": 1, "livn": 0}]},
          {"reply": {"v": 1}}, {}, {"devices": [{"id": 1, "livn": 1}]}, {}]})",
      1);
  std::vector<std::pair<std::string, std::uint32_t>> turns;
  for (const Scenario::Turn& turn : scenario.turns) {
    const Frame& frame = scenario.frames[turn.frame];
    turns.emplace_back(scenario.text(frame.reply.begin, frame.reply.count) +
                           (frame.deviceCount > 0 ? "device" : ""),
                       turn.repeats);
  }
  const std::vector<std::pair<std::string, std::uint32_t>> expected{
      {"{}", 3}, {R"({"v":1})", 2}, {R"({"v":2})", 1}, {"", 2}, {"device", 1}, {"device", 1},
      {R"({"v":1})", 1}, {"", 1}, {"device", 1}, {"", 1}};
  EXPECT_EQ(turns, expected);
  EXPECT_EQ(scenario.frames.size(), 6u);
  EXPECT_EQ(scenario.turns[8].frame, scenario.turns[4].frame);
  EXPECT_EQ(scenario.texts.size(), 2u + 7u + 7u);
  EXPECT_EQ(scenario.ids.size(), 2u);
}

// What the reader takes a run at a time (a string's plain bytes, a number's digits, blanks) it
// takes as JSON does, wherever a chunk of the file ends: generated strings and numbers, read from
// one piece of text and from a file whose chunk boundary falls in them, give the
// same value or the same refusal, and the value a JSON library gives (a string cut at 200 bytes
// where it is a reply's).
TEST(ScenarioReader, RunsReadInPlaceAreReadAsJsonDoesAcrossChunks) {
  constexpr std::size_t kChunk = 64 * 1024;
  const std::string folder = testing::testFolder();
  const std::string path = folder + "/runs.json";
  std::mt19937 random(20261221);
  const char* const kPieces[] = {"a", "plain text ", "\\\"", "\\\\", "\\/", "\\n", "\\u00e9",
                                 "\\ud83d\\ude00", "\xc3\xa9", "\xf0\x9f\x98\x80", "\x7f", "\x01",
                                 "\xc3", "\\x", "\\u12", "\xed\xa0\x80", "\"", "1", "-", ".",
                                 "e", "0"};
  const auto outcome = [](const std::function<Scenario()>& read, auto&& value) {
    try {
      return value(read());
    } catch (const ScenarioError& error) {
      return std::string("refused: ") + error.what();
    }
  };
  for (int round = 0; round < 300; ++round) {
    const bool number = round % 3 == 2;
    std::string token;
    const int pieces = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < pieces; ++i) {
      token += number ? std::string(1, "0123456789-.eE+"[random() % 15]) : kPieces[random() % 17];
    }
    if (number && random() % 2 == 0) {
      token = std::to_string(random()) + std::to_string(random());  // long runs of digits
    }
    // The member: a reply's text (kept to 200 bytes), a bundle path, or a launch date; every
    // other number round a pid, a whole number, instead.
    const bool pid = number && round % 2 == 1;
    if (pid && random() % 2 == 0) {
      token = "-" + token;  // negative pids too, wherever a chunk ends in them
    }
    const std::string head = R"({"macos":[14,5,0],"frames":[{)";
    const std::string member =
        pid      ? R"("applications":[{"pid":)" + token + "}]"
        : number ? R"("applications":[{"pid":1,"launchDate":)" + token + "}]"
        : round % 3 == 0 ? R"("reply":{"health":")" + token + std::string(random() % 300, 'r') + "\"}"
                         : R"("applications":[{"pid":1,"bundlePath":")" + token + "\"}]";
    const std::string tail = "}]}";
    const auto value = [&](const Scenario& scenario) {
      if (round % 3 == 0) {
        return scenario.text(scenario.frames[0].reply.begin, scenario.frames[0].reply.count);
      }
      if (pid) {
        return std::to_string(scenario.applications.at(0).pid);
      }
      const ApplicationDetails& details = scenario.applicationDetails.at(0);
      return number ? std::to_string(details.launchDate)
                    : scenario.text(details.bundlePath.begin, details.bundlePath.length);
    };
    const std::string text = head + member + tail;
    const std::string whole = outcome([&] { return parseScenario(text, 1); }, value);
    // What a JSON library makes of the same document.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
      // Refused: as not JSON, or for a value the format cannot take that comes first.
      EXPECT_EQ(whole.rfind("refused: ", 0), 0u) << text << " -> " << whole;
    } else if (round % 3 == 0) {
      std::string health = parsed["frames"][0]["reply"]["health"];
      std::size_t keep = std::min<std::size_t>(health.size(), 200);
      while (keep < health.size() && (static_cast<unsigned char>(health[keep]) & 0xC0) == 0x80) {
        --keep;  // a character is kept whole or not at all
      }
      EXPECT_EQ(nlohmann::json::parse(whole)["health"], health.substr(0, keep)) << text;
    } else if (pid) {
      const nlohmann::json& value = parsed["frames"][0]["applications"][0]["pid"];
      const bool fits = value.is_number_integer() && value.get<std::int64_t>() >= INT32_MIN &&
                        value.get<std::int64_t>() <= INT32_MAX && token.find_first_of(".eE") == std::string::npos;
      if (fits) {
        EXPECT_EQ(whole, std::to_string(value.get<std::int64_t>())) << text;
      } else {
        EXPECT_EQ(whole.rfind("refused: ", 0), 0u) << text << " -> " << whole;
      }
    } else if (!number) {
      EXPECT_EQ(whole, parsed["frames"][0]["applications"][0]["bundlePath"]) << text;
    } else if (parsed["frames"][0]["applications"][0]["launchDate"].is_number()) {
      EXPECT_EQ(whole, std::to_string(parsed["frames"][0]["applications"][0]["launchDate"].get<double>()))
          << text;
    }
    // The same document, blanks before it so that a chunk ends in the member: at its two ends and
    // at a few places chosen anew each round, so that the rounds together end chunks everywhere.
    std::vector<std::size_t> places = {0, member.size()};
    for (int i = 0; i < 4; ++i) {
      places.push_back(random() % (member.size() + 1));
    }
    for (const std::size_t at : places) {
      const std::size_t blanks = kChunk - head.size() - at;
      std::ofstream(path, std::ios::binary) << std::string(blanks, ' ') << text;
      const std::string fromFile =
          outcome([&] { return loadScenarioFile(path.c_str(), 1); }, value);
      if (whole.rfind("refused: not JSON at byte ", 0) == 0) {
        // The offset moves with the blanks; the words do not.
        const std::size_t offset = std::stoul(whole.substr(26));
        EXPECT_EQ(fromFile, "refused: not JSON at byte " + std::to_string(offset + blanks) +
                                whole.substr(whole.find(':', 26)))
            << text << " at " << at;
      } else {
        EXPECT_EQ(fromFile, whole) << text << " at " << at;
      }
    }
  }
  std::filesystem::remove(path);
}

// A recorded reply's text is kept to its first 200 bytes, cut before a character that would
// pass them: an escape, a two-byte or a four-byte character at each place around the bound.
TEST(ScenarioReader, ARecordedTextIsCutAtItsBoundBeforeACharacter) {
  const std::pair<const char*, const char*> kPieces[] = {
      {"\\u00e9", "\xc3\xa9"}, {"\xc3\xa9", "\xc3\xa9"}, {"\\u0041", "A"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"}, {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}, {"\\n", "\n"}};
  for (std::size_t before = 195; before <= 201; ++before) {
    for (const auto& [spelled, decoded] : kPieces) {
      const Scenario scenario = parseScenario(R"({"macos":[14,5,0],"frames":[{"reply":{"health":")" +
                                                  std::string(before, 'a') + spelled + "zz\"}}]}",
                                              1);
      std::string health = std::string(before, 'a') + decoded + "zz";
      std::size_t keep = std::min<std::size_t>(health.size(), 200);
      while (keep < health.size() && (static_cast<unsigned char>(health[keep]) & 0xC0) == 0x80) {
        --keep;
      }
      EXPECT_EQ(nlohmann::json::parse(scenario.text(scenario.frames[0].reply.begin,
                                                    scenario.frames[0].reply.count))["health"],
                health.substr(0, keep))
          << before << " " << spelled;
    }
  }
}

// A recorded reply is held as one compact line whatever the file's order and spelling of its
// members: that line is JSON holding just the members given, with their values, and the same
// members in any order and spacing give the same line.
TEST(ScenarioReader, ARecordedReplyIsHeldAsOneCompactLine) {
  const char* const kNames[] = {"v", "seq", "health", "input", "output", "topology", "processEpoch"};
  const char* const kTexts[] = {"ok", "", "a\\\"b\\\\c", "\\u0001\\n\\t", "\xc3\xa9\\u00e9", "\x7f/",
                                "\\ud83d\\ude00"};
  std::mt19937 random(20261223);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::pair<std::string, std::string>> members;  // name, value as the file spells it
    for (int i = 0; i < 7; ++i) {
      if (random() % 3 != 0) {
        members.emplace_back(kNames[i], i < 2 ? std::to_string(random() % 100000)
                                              : std::string("\"") + kTexts[random() % 7] +
                                                    kTexts[random() % 7] + "\"");
      }
    }
    const auto line = [&](bool spaced) {
      std::string reply = "{";
      for (std::size_t i = 0; i < members.size(); ++i) {
        reply += (i == 0 ? "\"" : spaced ? " , \"" : ",\"") + members[i].first +
                 (spaced ? "\" : " : "\":") + members[i].second;
      }
      const Scenario scenario =
          parseScenario(R"({"macos":[14,5,0],"frames":[{"reply":)" + reply + "}}]}", 1);
      return scenario.text(scenario.frames[0].reply.begin, scenario.frames[0].reply.count);
    };
    const std::string compact = line(false);
    nlohmann::json expected = nlohmann::json::object();
    for (const auto& [name, value] : members) {
      expected[name] = nlohmann::json::parse(value);
    }
    EXPECT_EQ(nlohmann::json::parse(compact), expected) << compact;
    EXPECT_EQ(compact.find_first_of(" \n"), std::string::npos) << compact;
    std::shuffle(members.begin(), members.end(), random);
    EXPECT_EQ(line(true), compact);
  }
}

// Blanks, taken eight spaces at a time where they can be: any run of them between any two tokens
// reads as none, and the first byte in a run that is no blank of JSON's is refused where it is.
TEST(ScenarioReader, BlanksOfAnyRunAreNoneAndAStrayByteAmongThemIsFoundWhereItIs) {
  const std::vector<std::string> kTokens = {
      "{", "\"macos\"", ":", "[", "14", ",", "5", ",", "0", "]", ",", "\"frames\"", ":", "[",
      "{", "\"devices\"", ":", "[", "{", "\"id\"", ":", "7", "}", "]", "}", ",", "{", "}", "]", "}"};
  std::mt19937 random(20261224);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    std::vector<std::size_t> blankRuns;  // where each run of blanks begins
    for (const std::string& token : kTokens) {
      blankRuns.push_back(text.size());
      const std::size_t length = random() % 4 == 0 ? random() % 40 : random() % 3;
      for (std::size_t i = 0; i < length; ++i) {
        text += random() % 5 == 0 ? " \t\n\r"[random() % 4] : ' ';
      }
      text += token;
    }
    const Scenario scenario = parseScenario(text, 1);
    ASSERT_EQ(scenario.frames.size(), 2u) << text;
    EXPECT_EQ(scenario.frames[0].deviceCount, 1u);
    // A byte that is no blank, among blanks before a token.
    const std::size_t run = blankRuns[1 + random() % (blankRuns.size() - 1)];
    const std::size_t at = run + random() % 20;
    const char stray = "\x0b\x0c\x00\xa0"[random() % 4];
    std::string broken = text.substr(0, run) + std::string(at - run, ' ') + stray + text.substr(run);
    try {
      parseScenario(broken, 1);
      ADD_FAILURE() << "taken: " << printable(broken);
    } catch (const ScenarioError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("not JSON at byte " + std::to_string(at) + ":", 0), 0u)
          << error.what() << " in " << printable(broken);
    }
  }
}

// A frame spelled byte for byte as the one before it is that frame again, read from one piece of
// text or from a file in chunks, whatever chunk boundary falls in it: the same frames, repeats and
// pools as when every frame is spelled its own way and compared as it is read.
TEST(ScenarioReader, FramesSpelledAsTheOneBeforeAreThatFrameAgain) {
  // Kinds 1 and 12 begin alike; kind 5 is longer than a frame whose text is kept.
  const auto spelled = [](int kind, bool spaced) {
    std::string text = spaced ? "{ \"notificationsBefore\" : " : "{\"notificationsBefore\":";
    text += std::to_string(kind);
    if (kind == 3) {
      text += R"(,"devices":[{"id":7,"livn":1}],"processes":[{"id":9,"pdv#":[7,300],"pbid":"a"}])";
    } else if (kind == 4) {
      text += R"(,"reply":{"seq":4,"v":1,"health":"ok"},"applications":[{"pid":3,"bundlePath":"/p"}])";
    } else if (kind == 5) {
      text += R"(,"applications":[{"pid":5,"bundlePath":")" + std::string(5000, 'p') + "\"}]";
    }
    return text + (spaced ? " }" : "}");
  };
  const int kKinds[] = {0, 1, 12, 3, 4, 5};
  const std::string folder = testing::testFolder();
  std::mt19937 random(20261220);
  for (int round = 0; round < 6; ++round) {
    std::vector<int> kinds;
    std::string same = R"({"macos":[14,5,0],"frames":[)", apart = same;
    for (int i = 0; i < 3000; ++i) {
      // Runs of one kind, of random lengths.
      const int kind = !kinds.empty() && random() % 4 != 0 ? kinds.back() : kKinds[random() % 6];
      kinds.push_back(kind);
      same += (i == 0 ? "" : ",") + spelled(kind, random() % 8 == 0);
      apart += (i == 0 ? "" : ",") + spelled(kind, i % 2 == 1);
    }
    same += "]}";
    apart += "]}";
    std::vector<std::pair<int, std::uint32_t>> expected;
    for (const int kind : kinds) {
      if (!expected.empty() && expected.back().first == kind) {
        ++expected.back().second;
      } else {
        expected.emplace_back(kind, 1);
      }
    }
    const std::string path = folder + "/spelled.json";
    std::ofstream(path, std::ios::binary) << same;
    const Scenario fromText = parseScenario(same, 1), fromFile = loadScenarioFile(path.c_str(), 1),
                   eachApart = parseScenario(apart, 1);
    for (const Scenario* scenario : {&fromText, &fromFile, &eachApart}) {
      std::vector<std::pair<int, std::uint32_t>> frames;
      for (const Scenario::Turn& turn : scenario->turns) {
        frames.emplace_back(static_cast<int>(scenario->frames[turn.frame].notificationsBefore),
                            turn.repeats);
      }
      ASSERT_EQ(frames, expected) << "round " << round;
      EXPECT_EQ(scenario->ids.size(), eachApart.ids.size());
      EXPECT_EQ(scenario->properties.size(), eachApart.properties.size());
      EXPECT_EQ(scenario->applications.size(), eachApart.applications.size());
      EXPECT_EQ(scenario->texts.size(), eachApart.texts.size());
    }
    std::filesystem::remove(path);
  }
}

// Two frames in a row that differ in any one thing stay two; the same frame twice is one, taken
// twice. Each pair differs where the comparison of frames could look past it.
TEST(ScenarioReader, FramesThatDifferInAnyOneThingStayApart) {
  const std::pair<const char*, const char*> kPairs[] = {
      {R"({"processes": [{"id": 1, "piri": 1}]})", R"({"processes": [{"id": 1, "piro": 1}]})"},
      {R"({"processes": [{"id": 1, "pbid": ""}]})", R"({"processes": [{"id": 1, "pbid": null}]})"},
      {R"({"processes": [{"id": 1, "pbid": "a"}]})", R"({"processes": [{"id": 1, "pbid": "b"}]})"},
      {R"({"processes": [{"id": 1, "pdv#": [1, 2]}]})",
       R"({"processes": [{"id": 1, "pdv#": [1, 3]}]})"},
      {R"({"processes": [{"id": 1, "pdv#": [1, 300]}]})",
       R"({"processes": [{"id": 1, "pdv#": [1, 301]}]})"},
      {R"({"devices": [{"id": 1}], "processes": [{"id": 2}]})",
       R"({"devices": [{"id": 2}], "processes": [{"id": 1}]})"},
      {R"({"notifyDuring": {"read": "livn", "notify": "dev#"}})",
       R"({"notifyDuring": {"read": "pdv#", "notify": "dev#"}})"},
      {R"({"notifyDuring": {"read": "livn", "notify": "dev#"}})",
       R"({"notifyDuring": {"read": "livn", "notify": "dIn "}})"},
      {R"({"notificationsBefore": 1})", R"({"notificationsBefore": 2})"},
      {R"({"serviceRestart": true})", R"({})"},
      {R"({"failingSystemReads": ["dev#"]})", R"({"failingSystemReads": ["prs#"]})"},
      {R"({"failingWorkspace": "calls"})", R"({"failingWorkspace": "lookups"})"},
      {R"({"applications": [{"pid": 5}]})", R"({"applications": [{"pid": 6}]})"},
      {R"({"applications": [{"pid": 5, "launchDate": 1}]})",
       R"({"applications": [{"pid": 5, "launchDate": 2}]})"},
      {R"({"applications": [{"pid": 5, "bundlePath": ""}]})",
       R"({"applications": [{"pid": 5}]})"},
      {R"({"applications": [{"pid": 5, "executablePath": "/a"}]})",
       R"({"applications": [{"pid": 5, "executablePath": "/b"}]})"},
  };
  for (const auto& [a, b] : kPairs) {
    const std::string root = R"({"macos": [14, 5, 0], "frames": [)";
    EXPECT_EQ(parseScenario(root + a + ", " + b + "]}", 1).frames.size(), 2u) << a << " " << b;
    const Scenario same = parseScenario(root + a + ", " + a + "]}", 1);
    ASSERT_EQ(same.frames.size(), 1u) << a;
    ASSERT_EQ(same.turns.size(), 1u) << a;
    EXPECT_EQ(same.turns[0].repeats, 2u) << a;
  }
}

// A streamed reading hands each frame with the pools of that frame alone, whatever came before:
// a replay of a recording of any length holds one frame at a time.
TEST(ScenarioReader, AStreamedFrameHoldsItsOwnPoolsAlone) {
  std::string text = R"({"macos": [14, 5, 0], "frames": [)";
  for (int i = 0; i < 5; ++i) {
    text += std::string(i == 0 ? "" : ", ") + R"({"devices": [{"id": )" + std::to_string(i + 1) +
            R"(, "livn": 1}], "processes": [{"id": 50, "pbid": "com.example.)" +
            std::to_string(i) + R"("}], "applications": [{"pid": 7, "bundlePath": "/a)" +
            std::to_string(i) + R"("}]})";
  }
  const std::string path = testing::writeTemporaryFile("stream", text + "]}");
  int frames = 0;
  streamScenarioFile(path.c_str(), 1, [&](const Scenario& scenario) {
    SCOPED_TRACE(frames);
    ASSERT_EQ(scenario.frames.size(), 1u);
    EXPECT_EQ(scenario.ids.size(), 2u);
    EXPECT_EQ(scenario.properties.size(), 2u);
    EXPECT_EQ(scenario.applications.size(), 1u);
    EXPECT_EQ(scenario.applicationDetails.size(), 1u);
    const ApplicationDetails& details = scenario.applicationDetails[0];
    EXPECT_EQ(scenario.text(details.bundlePath.begin, details.bundlePath.length),
              "/a" + std::to_string(frames));
    EXPECT_EQ(scenario.texts.size(), 13u + 3u);
    ++frames;
  });
  EXPECT_EQ(frames, 5);
}

// A recording hands back every string the audio system gave it, as the tool does: on a Mac each
// is a string of the audio server's that would otherwise be kept for good.
TEST(Recording, ReleasesEveryStringItRead) {
  const Scenario scenario = parseScenario(
      R"({"macos": [14, 5, 0], "frames": [{"devices": [{"id": 41}], "processes": [
          {"id": 9, "piri": 1, "piro": 1, "ppid": 500, "pbid": "com.microsoft.teams2",
           "pdv#": [41]},
          {"id": 10, "piri": 0, "piro": 1, "ppid": 600, "pbid": "com.spotify.client",
           "pdv#": [41]}],
          "applications": [{"pid": 500, "bundleIdentifier": "com.microsoft.teams2"},
                           {"pid": 600, "bundleIdentifier": "com.spotify.client"}]}]})",
      1);
  standin::SimPlatform platform;
  prepare(scenario, platform);
  FramePlayer player(scenario, platform);
  std::string written;
  probe::record(platform, {3, [&](std::size_t) { player.next(); }},
                [&](std::string_view part) { written += part; });
  EXPECT_NE(written.find("com.microsoft.teams2"), std::string::npos);
  EXPECT_GT(platform.audio.calls().getData, 0u);
  EXPECT_EQ(platform.audio.outstandingStrings(), 0u);
  EXPECT_EQ(platform.audio.invalidStringUses(), 0u);
}

// Lists of ids in every mixture of ids that fit a byte and ids that do not, in every scope of
// 'pdv#', of several processes in several frames: each is read back as the file gives it, in
// whole and in a read of any size, whichever way the scenario holds it.
TEST(ScenarioReader, EveryListOfIdsIsReadBackAsTheFileGivesIt) {
  std::mt19937 random(20261222);
  for (int round = 0; round < 30; ++round) {
    std::vector<std::vector<std::vector<std::vector<audio::AudioObjectID>>>> lists;  // frame, process, scope
    std::string text = R"({"macos": [14, 5, 0], "frames": [)";
    const int frames = 1 + static_cast<int>(random() % 3);
    for (int f = 0; f < frames; ++f) {
      text += f == 0 ? "{\"processes\": [" : ", {\"processes\": [";
      lists.emplace_back();
      for (int p = 0; p < 3; ++p) {
        text += p == 0 ? "" : ", ";
        text += "{\"id\": " + std::to_string(100 + p);
        lists.back().emplace_back();
        for (const char* scope : {"pdv#", "pdv#input", "pdv#output"}) {
          std::vector<audio::AudioObjectID> ids(random() % 40);
          const unsigned mixture = random() % 4;  // all small, all large, mixed, one large last
          for (std::size_t i = 0; i < ids.size(); ++i) {
            const bool large = mixture == 1 || (mixture == 2 && random() % 2 == 0) ||
                               (mixture == 3 && i + 1 == ids.size());
            ids[i] = large ? 256 + random() % 100000 : random() % 256;
          }
          text += std::string(", \"") + scope + "\": [";
          for (std::size_t i = 0; i < ids.size(); ++i) {
            text += (i == 0 ? "" : ",") + std::to_string(ids[i]);
          }
          text += "]";
          lists.back().back().push_back(ids);
        }
        text += "}";
      }
      text += "]}";
    }
    text += "]}";
    const Scenario scenario = parseScenario(text, 1);
    standin::SimPlatform platform;
    FramePlayer player(scenario, platform);
    for (int f = 0; f < frames; ++f) {
      player.next();
      for (int p = 0; p < 3; ++p) {
        const auto scopes = std::to_array({
            platform::kScopeGlobal, platform::kScopeInput, platform::kScopeOutput});
        for (int k = 0; k < 3; ++k) {
          const std::vector<audio::AudioObjectID>& ids = lists[f][p][k];
          const platform::AudioObjectPropertyAddress where{audio::kProcessDevices, scopes[k],
                                                           platform::kElementMain};
          std::uint32_t size = 0;
          ASSERT_EQ(platform.audio.getPropertyDataSize(100 + p, where, 0, nullptr, size), 0);
          ASSERT_EQ(size, ids.size() * sizeof(audio::AudioObjectID));
          std::vector<audio::AudioObjectID> read(ids.size() + 1, 0xEEEEEEEE);
          ASSERT_EQ(platform.audio.getPropertyData(100 + p, where, 0, nullptr, size, read.data()), 0);
          read.resize(size / sizeof(audio::AudioObjectID));
          ASSERT_EQ(read, ids) << "frame " << f << " process " << p << " scope " << k;
          // A read of fewer bytes, an id cut short among them, gives those bytes of the list.
          if (!ids.empty()) {
            std::uint32_t part = static_cast<std::uint32_t>(random() % (ids.size() * 4));
            std::vector<unsigned char> bytes(part + 4, 0xEE);
            ASSERT_EQ(platform.audio.getPropertyData(100 + p, where, 0, nullptr, part, bytes.data()), 0);
            ASSERT_EQ(std::memcmp(bytes.data(), ids.data(), part), 0);
            ASSERT_EQ(bytes[part], 0xEE);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorelwatch::sim
