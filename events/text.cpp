/*
 * Escapes arbitrary bytes so that they fit on one line, and formats the current time as local time
 * or UTC. The escaping walks the text one decoded character at a time; shownArgument runs the same
 * walk over a shortened input.
 */
#include "events/text.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "service/shown_text.h"

namespace quorelwatch::events {

std::string oneLine(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [length, c] = decodeUtf8One(text.substr(i));
    if (length == 0 || c < 0x20 || c == 0x7f) {
      // A control byte, or one that begins no UTF-8 character: \xNN, as it stands.
      const auto byte = static_cast<unsigned char>(text[i]);
      // The digits are the byte's two halves: 0x1b gives 1 and 11, so \x1b. One byte is passed
      // over, and decoding starts afresh at the next.
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
      i += 1;
    } else if (escapedWhenShown(c)) {
      char escape[16];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      shown += escape;
      i += length;
    } else if (c == '\\') {
      shown += "\\\\";
      i += 1;
    } else {
      shown.append(text.substr(i, length));
      i += length;
    }
  }
  return shown;
}

std::string shownArgument(std::string_view text) {
  // The cut counts bytes before escaping, so 40 control bytes become 160 characters ahead of the
  // ellipsis.
  const std::string shown = oneLine(text.substr(0, 40));
  return text.size() > 40 ? shown + "\xe2\x80\xa6" : shown;
}

std::string localDateTime() {
  const std::time_t seconds = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

std::string utcTime() {
  // One reading serves both parts: two could straddle a second's turn and pair one second with
  // another's milliseconds.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis));
  return text;
}

}  // namespace quorelwatch::events
