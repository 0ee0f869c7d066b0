// The simulator's text handling, in process: what a message or the probe shows of any text.

#include <gtest/gtest.h>

#include <string>
#include <utility>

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
