#pragma once

// quorelwatch-events' command line.

#include <optional>
#include <string>
#include <vector>

#include "events/mqtt.h"
#include "events/reply_events.h"

namespace quorelwatch::events {

inline constexpr const char* kName = "quorelwatch-events";

struct Options {
  double interval = 1;
  double timeout = 5;
  long long count = 0;
  bool json = false;
  bool once = false;
  Kinds on = kEveryKind;  // the kinds of event that are printed and run the hook
  std::optional<std::string> exec;  // the hook's shell command (--exec, or --service's hook)
  bool service = false;
  std::optional<std::string> log;
  double execTimeout = 30;
  double hold = 0;  // seconds a change must last before it is told
  bool status = false;  // print the running service's state
  std::string hookPlace;  // --service's hook
  std::optional<MqttSettings> mqtt;  // --mqtt and the options that go with it
  long long restartAfterUnknown = 30;
  std::vector<std::string> command;
};

// The options of `argv`. --help and --version are answered here, and a bad argument ends the
// program with one line and status 2.
Options parseOptions(int argc, char** argv);

// --once's exit statuses, one for each way its look can end.
inline constexpr int kOnceComplete = 0;
inline constexpr int kOnceNoReply = 1;  // the tool cannot be started, or gave no reply
inline constexpr int kOnceUnknown = 3;  // still "unknown" at the timeout
inline constexpr int kOnceUnsupported = 4;
// --status: no service is running (it stopped, or it is gone).
inline constexpr int kStatusNoService = 5;

}  // namespace quorelwatch::events
