/*
 * Checks encodeReply, which turns a SnapshotReply into one line of JSON or into nullopt. The tests
 * build replies by hand, encode them, and compare the line with literal text, which fixes member
 * order and spacing, or with what nlohmann::json parses back from it. That library also decides in
 * the generated test which texts count as UTF-8, so the encoder is held to a second
 * implementation. No state passes from one test to the next.
 */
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

// Texts nobody chose, plain runs of every length broken by every kind of byte at every place in
// a word: a reply is written exactly when its text is UTF-8, as a JSON library judges it, and the
// line gives the text back.
TEST(SnapshotReply, WritesEveryUtf8TextBackAndRefusesEveryOther) {
  const char* const kBreaks[] = {"\"", "\\", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x80\xae",
                                 "\xf0\x9f\x8e\xa7", "\xff", "\xc3", "\xed\xa0\x80", "\x80"};
  // The fixed seed makes a failing round come back on the next run of the same build.
  std::mt19937 random(20261226);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int pieces = static_cast<int>(random() % 5);
    for (int i = 0; i < pieces; ++i) {
      text += std::string(random() % 20, static_cast<char>('a' + random() % 26));
      text += kBreaks[random() % std::size(kBreaks)];
    }
    text += std::string(random() % 20, 'z');
    // The pieces alone do not settle validity: "\xc3" followed by an empty run and "\x80" joins
    // into one valid character. So the whole text is put to the library.
    bool utf8 = true;
    try {
      (void)json(text).dump();
    } catch (const json::type_error&) {
      utf8 = false;
    }
    SnapshotReply reply(1);
    reply.topology = text;
    const std::optional<std::string> line = encodeReply(reply);
    // The message replaces bad bytes because a plain dump would throw on them.
    ASSERT_EQ(line.has_value(), utf8) << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
    if (line) {
      ASSERT_EQ(line->find('\n'), std::string::npos);
      ASSERT_EQ(json::parse(*line).at("topology"), text);
    }
  }
}

}  // namespace
}  // namespace quorelwatch
