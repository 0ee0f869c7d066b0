#pragma once

// The texts quorelwatch-events writes: values made safe for one line, and its two clocks.

#include <string>
#include <string_view>

namespace quorelwatch::events {

// `text` as one line shows it, by the rule every program of ours keeps: each control byte (a line
// feed, a carriage return, an escape) and each byte that begins no UTF-8 character written as
// \xNN; a C1 control, a line or paragraph separator and a mark or override of bidirectional text
// as \uNNNN; a backslash as \\; everything else as it is.
std::string oneLine(std::string_view text);

// An argument as an error message quotes it: as oneLine, cut after 40 bytes with an ellipsis.
std::string shownArgument(std::string_view text);

// Now, in the local time zone, as a log line begins: "2026-12-19 15:37:50".
std::string localDateTime();

// Now, in RFC 3339, UTC, with milliseconds: "2026-12-19T14:02:11.250Z".
std::string utcTime();

}  // namespace quorelwatch::events
