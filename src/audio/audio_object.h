#pragma once

// The properties this program reads or listens to, as the audio object interface codes them.

#include <string>

#include "platform/audio_system.h"

namespace quorelwatch::audio {

using platform::AudioObjectID;
using platform::PropertySelector;

// A four-character code, the first character in the most significant byte.
constexpr PropertySelector fourCharCode(const char (&code)[5]) {
  return (PropertySelector(static_cast<unsigned char>(code[0])) << 24) |
         (PropertySelector(static_cast<unsigned char>(code[1])) << 16) |
         (PropertySelector(static_cast<unsigned char>(code[2])) << 8) |
         PropertySelector(static_cast<unsigned char>(code[3]));
}

// The four characters of a code, as they stand (a text to show passes them through printable).
inline std::string fourCharText(PropertySelector selector) {
  return {char(selector >> 24), char(selector >> 16), char(selector >> 8), char(selector)};
}

// The scopes, written as numbers where the seam declares them: each is its four characters.
static_assert(platform::kScopeGlobal == fourCharCode("glob"));
static_assert(platform::kScopeInput == fourCharCode("inpt"));
static_assert(platform::kScopeOutput == fourCharCode("outp"));

// System object.
inline constexpr PropertySelector kDevices = fourCharCode("dev#");
inline constexpr PropertySelector kProcessObjectList = fourCharCode("prs#");
inline constexpr PropertySelector kDefaultInputDevice = fourCharCode("dIn ");
inline constexpr PropertySelector kDefaultOutputDevice = fourCharCode("dOut");
inline constexpr PropertySelector kDefaultSystemOutputDevice = fourCharCode("sOut");
// The audio server restarted: every listener a client added is gone.
inline constexpr PropertySelector kServiceRestarted = fourCharCode("srst");
// Process objects.
inline constexpr PropertySelector kIsRunningInput = fourCharCode("piri");
inline constexpr PropertySelector kIsRunningOutput = fourCharCode("piro");
inline constexpr PropertySelector kProcessPID = fourCharCode("ppid");
inline constexpr PropertySelector kProcessBundleID = fourCharCode("pbid");
inline constexpr PropertySelector kProcessDevices = fourCharCode("pdv#");
// Devices.
inline constexpr PropertySelector kDeviceIsAlive = fourCharCode("livn");

static_assert(kDevices == 0x64657623 && kDefaultInputDevice == 0x64496E20);

}  // namespace quorelwatch::audio
