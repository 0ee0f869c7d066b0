#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "reply/snapshot_reply.h"

namespace quorelwatch {
namespace {

using nlohmann::json;

// Leaves processEpoch empty beside a filled topology, so that one reply shows both kinds of text.
// INT64_MAX has 19 digits, more than a double holds exactly.
SnapshotReply completeReply() {
  SnapshotReply reply(INT64_MAX);
  reply.health = Health::ok;
  reply.input = Activity::active;
  reply.output = Activity::inactive;
  reply.topology = std::string(64, 'a');
  reply.processEpoch = "";
  return reply;
}

TEST(SnapshotReply, IsCreatedInTheDefaultShape) {
  const SnapshotReply reply(42);
  EXPECT_EQ(encodeReply(reply).value(),
            R"({"v":1,"seq":42,"health":"unknown","input":"unknown","output":"unknown",)"
            R"("topology":"","processEpoch":""})");
}

TEST(SnapshotReply, EncodesEachShapeAsOneCompactLineWithAllSevenMembers) {
  SnapshotReply unsupported(7);
  unsupported.health = Health::unsupported;
  for (const SnapshotReply& reply : {SnapshotReply(1), unsupported, completeReply()}) {
    const std::string line = encodeReply(reply).value();
    // The values used here contain no whitespace, so whatever is found would be the encoder's own
    // formatting, a line end included.
    EXPECT_EQ(line.find_first_of(" \t\r\n"), std::string::npos) << line;
    const json object = json::parse(line);
    ASSERT_TRUE(object.is_object());
    EXPECT_EQ(object.size(), 7u);
    EXPECT_EQ(object.at("v"), 1);
    EXPECT_EQ(object.at("seq"), reply.seq);
    EXPECT_EQ(object.at("health"), std::string(text(reply.health)));
    EXPECT_EQ(object.at("input"), std::string(text(reply.input)));
    EXPECT_EQ(object.at("output"), std::string(text(reply.output)));
    EXPECT_EQ(object.at("topology"), reply.topology);
    EXPECT_EQ(object.at("processEpoch"), reply.processEpoch);
  }
}

TEST(SnapshotReply, WritesTheLargestSequenceNumberInFullAndEmptyTextsAsStrings) {
  const std::string line = encodeReply(completeReply()).value();
  // Searched in the raw line, since a parsed value would not show how the number was written.
  EXPECT_NE(line.find(R"("seq":9223372036854775807)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("processEpoch":"")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("topology":")" + std::string(64, 'a') + "\""), std::string::npos);
  EXPECT_NE(line.find(R"("input":"active","output":"inactive")"), std::string::npos) << line;
}

TEST(SnapshotReply, EscapesTextsAsJsonRequires) {
  // No text that occurs needs escaping; the writer must still never emit broken JSON.
  const std::string texts[] = {"a\"b\\c", std::string("\x01\n\t\x1f\0", 5), "caf\xc3\xa9 \xf0\x9f\x8e\xa7", ""};
  for (const std::string& value : texts) {
    SnapshotReply reply(9);
    reply.processEpoch = value;
    const std::string line = encodeReply(reply).value();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(json::parse(line).at("processEpoch"), value);
  }
}

TEST(SnapshotReply, DropsAReplyThatCannotBeEncoded) {
  SnapshotReply reply(3);
  // Never produced; the encoder must refuse rather than emit bad UTF-8.
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ab\x80"}) {
    // In turn: a byte UTF-8 never uses, a sequence cut short, an overlong form, a surrogate, a
    // code point above U+10FFFF, and a stray continuation byte after good text.
    reply.topology = bad;
    EXPECT_EQ(encodeReply(reply), std::nullopt) << bad;
  }
}

// The first and last sequence of each length and of each range that UTF-8 sets apart are
// written back; the sequences just beyond them, overlong, past U+10FFFF or a lone continuation,
// are refused.
TEST(SnapshotReply, TakesUtf8ToTheEdgesOfEachRange) {
  const std::pair<const char*, bool> kSequences[] = {
      {"\xc2\x80", true},          {"\xdf\xbf", true},          {"\xe0\xa0\x80", true},
      {"\xed\x9f\xbf", true},      {"\xee\x80\x80", true},      {"\xef\xbf\xbf", true},
      {"\xf0\x90\x80\x80", true},  {"\xf1\x80\x80\x80", true},  {"\xf4\x80\x80\x80", true},
      {"\xf4\x8f\xbf\xbf", true},  {"\xc1\xbf", false},         {"\xe0\x9f\xbf", false},
      {"\xf0\x8f\xbf\xbf", false}, {"\xf4\x90\x80\x80", false}, {"\xf5\x80\x80\x80", false},
      {"\x80\x80\x80\x80", false}, {"\xed\xa0\x80", false},     {"\xe0\xa0", false},
  };
  for (const auto& [sequence, valid] : kSequences) {
    for (const std::string& text : {std::string(sequence), "a" + std::string(sequence) + "b"}) {
      std::string out;
      EXPECT_EQ(appendString(out, text), valid) << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
      if (valid) {
        EXPECT_EQ(json::parse(out), text);
      }
    }
  }
}

// The plain run is the bytes before the first quote, backslash, control byte (below 0x20: JSON
// holds DEL as it stands) or byte beyond ASCII, over generated texts of every length.
TEST(SnapshotReply, APlainRunEndsAtTheFirstByteThatIsNotPlain) {
  const char kBytes[] = {'a', 'Z', '~', ' ', '"', '\\', '\x01', '\x1f', '\x7f', '\x80', '\xc3', '\xff', '\0'};
  std::mt19937 random(20270104);
  for (int round = 0; round < 3000; ++round) {
    std::string text(random() % 40, 'x');
    for (char& c : text) {
      c = random() % 4 == 0 ? kBytes[random() % std::size(kBytes)] : static_cast<char>('a' + random() % 26);
    }
    std::size_t expected = 0;
    while (expected < text.size()) {
      const auto c = static_cast<unsigned char>(text[expected]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
        break;
      }
      ++expected;
    }
    ASSERT_EQ(plainLength(text), expected) << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

// Texts nobody chose, plain runs of every length broken by every kind of byte at every place in
// a word: a reply is written exactly when its text is UTF-8, as a JSON library judges it, and the
// line gives the text back.
TEST(SnapshotReply, WritesEveryUtf8TextBackAndRefusesEveryOther) {
  const char* const kBreaks[] = {"\"", "\\", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x80\xae",
                                 "\xf0\x9f\x8e\xa7", "\xff", "\xc3", "\xed\xa0\x80", "\x80",
                                 "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80",
                                 "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", "\xc1\xbf",
                                 "\xe0\x9f\xbf", "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80"};
  std::mt19937 random(20261226);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int pieces = static_cast<int>(random() % 5);
    for (int i = 0; i < pieces; ++i) {
      text += std::string(random() % 20, static_cast<char>('a' + random() % 26));
      text += kBreaks[random() % std::size(kBreaks)];
    }
    text += std::string(random() % 20, 'z');
    bool utf8 = true;
    try {
      (void)json(text).dump();
    } catch (const json::type_error&) {
      utf8 = false;
    }
    SnapshotReply reply(1);
    reply.topology = text;
    const std::optional<std::string> line = encodeReply(reply);
    ASSERT_EQ(line.has_value(), utf8) << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
    if (line) {
      ASSERT_EQ(line->find('\n'), std::string::npos);
      ASSERT_EQ(json::parse(*line).at("topology"), text);
    }
  }
}

}  // namespace
}  // namespace quorelwatch
