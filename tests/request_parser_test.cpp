/*
 * Checks the request line grammar in two ways: a table drives parseRequest one whole line at a
 * time, and a stream test drives RequestParser with the same bytes cut into pieces of different
 * sizes. The stream test expects rejected lines to yield nothing, without disturbing the lines
 * after them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "request/request_parser.h"

namespace quorelwatch {
namespace {

struct GrammarCase {
  std::string line;
  // Empty means the line must be rejected; zero is itself a rejected value, so it can't serve as
  // that marker.
  std::optional<std::int64_t> seq;
};

// Accepted values run from 1 to INT64_MAX. Leading zeros don't count towards overflow, so a long
// zero-padded INT64_MAX passes while INT64_MAX + 1 fails. The NUL rows pass an explicit length,
// since a plain literal would be cut at the NUL.
const GrammarCase kGrammar[] = {
    {"17", 17},
    {"+17", 17},
    {"0017", 17},
    {"+0017", 17},
    {"1", 1},
    {"9223372036854775807", INT64_MAX},
    {"00000000000000000000009223372036854775807", INT64_MAX},
    {"9223372036854775808", std::nullopt},
    {"99999999999999999999", std::nullopt},
    {"-9223372036854775808", std::nullopt},
    {"-9223372036854775809", std::nullopt},
    {"", std::nullopt},
    {"+", std::nullopt},
    {"-", std::nullopt},
    {"0", std::nullopt},
    {"+0", std::nullopt},
    {"-0", std::nullopt},
    {"-5", std::nullopt},
    {"++5", std::nullopt},
    {"+-5", std::nullopt},
    {"5+", std::nullopt},
    {"17a", std::nullopt},
    {"1.0", std::nullopt},
    {"1e3", std::nullopt},
    {"0x1F", std::nullopt},
    {"1_000", std::nullopt},
    {"1,000", std::nullopt},
    {" 17", std::nullopt},
    {"17 ", std::nullopt},
    {"\t17", std::nullopt},
    {"17\t", std::nullopt},
    {"17\r", std::nullopt},  // a carriage return left in the line is a character of it
    {"\r17", std::nullopt},
    {"1\r7", std::nullopt},
    {std::string("17\0", 3), std::nullopt},
    {std::string("\0" "17", 3), std::nullopt},
    {"17\xff", std::nullopt},
    {"\xef\xbc\x91\xef\xbc\x97", std::nullopt},  // fullwidth digits are not ASCII digits
    {"\xd9\xa1", std::nullopt},                  // an Arabic-Indic digit
};

TEST(RequestGrammar, DecidesEveryLineAsTheGrammarSays) {
  for (const GrammarCase& c : kGrammar) {
    EXPECT_EQ(parseRequest(c.line), c.seq) << "line: \"" << c.line << "\"";
  }
}

// Feeds `input` in pieces of `piece` bytes, collecting the requests it holds.
std::vector<std::int64_t> streamed(const std::string& input, std::size_t piece) {
  RequestParser parser;
  std::vector<std::int64_t> requests;
  const auto collect = [&](std::int64_t seq) { requests.push_back(seq); };
  // `piece` must be above zero or the loop never advances; substr shortens the last piece.
  for (std::size_t at = 0; at < input.size(); at += piece) {
    parser.consume(std::string_view(input).substr(at, piece), collect);
  }
  // Delivers a final line that has no newline, such as the 42 below.
  parser.finishInput(collect);
  return requests;
}

TEST(RequestGrammar, TerminatorsAndLineBoundariesAreTheSameInAnyChunking) {
  const std::string input =
      "5\n5\n3\r\n\r\n\n17\r\r\n+0\n-0\n12\r\rx\n 4\n1e3\n\xff\n9223372036854775807\n42";
  // "3\r\n" gives 3 because one "\r" belongs to the terminator, but "17\r\r\n" leaves "17\r" and
  // is dropped.
  const std::vector<std::int64_t> expected = {5, 5, 3, INT64_MAX, 42};
  for (std::size_t piece : {1u, 2u, 3u, 7u, 4096u}) {
    EXPECT_EQ(streamed(input, piece), expected) << "pieces of " << piece;
  }
  EXPECT_EQ(streamed("8\r", 1), std::vector<std::int64_t>{});  // "\r" before the end is content
  // With one-byte pieces the "\r" arrives before its "\n", so the parser has to decide across
  // calls.
  EXPECT_EQ(streamed("8\r\n", 1), std::vector<std::int64_t>{8});
}

}  // namespace
}  // namespace quorelwatch
