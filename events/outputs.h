#pragma once

// The outputs of quorelwatch-events, one shape for all: each is told the held state and what
// changed (the events of one reply, or of a restart), told once more at a stop, and served at
// each wake of the loop for faults, retries and refreshes of its own. The dated lines or JSON
// Lines, the user's hook, and the service's state file are outputs.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "events/hook_runs.h"
#include "events/reply_events.h"

namespace quorelwatch::events {

// The state every output is told.
struct Held {
  // Of the last reply ("unknown" before the first).
  std::string health = "unknown", input = "unknown", output = "unknown";
  std::int64_t seq = 0;
  std::string reply;  // the last reply's line
  // As the last complete reply says, held through incomplete ones ("unknown" before the first).
  std::string microphone = "unknown", speaker = "unknown", meetingApp = "unknown";
  std::string lastComplete;  // the time of the last complete reply, RFC 3339, UTC; or empty
  long long unknownFor = 0;  // "unknown" replies in a row, up to the last
  std::string since;         // the time of the last change told, RFC 3339, UTC; or empty
};

// The held state's members of a JSON object, as every output writes them: seq, health, input,
// output, microphone, speaker and meetingApp, in that order.
void putHeld(nlohmann::ordered_json& object, const Held& state);

class Output {
 public:
  virtual ~Output() = default;
  // A change: its events in order, and the state after them.
  virtual void tell(const std::vector<Event>& events, const Held& state) = 0;
  // The program stops for `signal` ("SIGTERM"): told once, with the state as it stands.
  virtual void stop(const std::string& signal, const Held& state) = 0;
  // At each wake of the loop.
  virtual void serve(const Held& /*state*/) {}
  // When serve() next has something to do on its own; the far future when nothing.
  virtual Clock::time_point nextDeadline() const { return Clock::time_point::max(); }
  // A descriptor of its own for the loop to wait on, with the events it waits for; -1 for none.
  virtual int descriptor(short& /*events*/) const { return -1; }
  // What the loop's wait found on that descriptor.
  virtual void ready(short /*revents*/) {}
  // After stop(): whether it still has something to finish (the loop serves it until then, or
  // until its own bound).
  virtual bool finishing() const { return false; }
};

// Dated lines, or JSON Lines, of the kinds that --on keeps, through `write` (which waits for
// room); at a stop, "stop SIGNAL" with the microphone and speaker off, through `writeNow`
// (which drops what cannot be written at once: nobody may be reading).
class Lines : public Output {
 public:
  Lines(bool json, Kinds on, std::function<void(const std::string&)> write,
        std::function<void(const std::string&)> writeNow)
      : json_(json), on_(on), write_(std::move(write)), writeNow_(std::move(writeNow)) {}
  void tell(const std::vector<Event>& events, const Held& state) override;
  void stop(const std::string& signal, const Held& state) override;
  // One event as a line: dated text, or a JSON object.
  static std::string line(bool json, const Event& event, const Held& state);

 private:
  bool json_;
  Kinds on_;
  std::function<void(const std::string&)> write_, writeNow_;
};

// The user's hook (--exec, or --service's hook at `place`), for the kinds that --on keeps; at a
// stop one last run whatever --on keeps, QUORELWATCH_EVENT=stop and the microphone and speaker
// "off" (what a light shows when nobody watches). Under --service the hook is looked for at
// each wake: one that appears, or is replaced, runs at once with the whole state.
class Hook : public Output {
 public:
  Hook(const std::string& command, double timeout, Kinds on, std::string place,
       std::function<void(const std::string&)> say);
  void tell(const std::vector<Event>& events, const Held& state) override;
  void stop(const std::string& signal, const Held& state) override;
  void serve(const Held& state) override;
  Clock::time_point nextDeadline() const override { return runs_.nextDeadline(); }

  HookRuns& runs() { return runs_; }
  // Whether the stop's run is still to come (it starts when the running run has ended).
  bool stopPending() const { return stopRun_.has_value(); }

 private:
  std::vector<std::string> environment(const HookRun& run) const;

  Kinds on_;
  std::string place_;  // --service's hook; empty for --exec
  std::optional<std::string> identity_;  // of the hook at place_ when last looked at
  Held current_;
  std::optional<HookRun> stopRun_;
  HookRuns runs_;
};

// The service's state file: the held state as one JSON object, written anew (atomically) at
// each change and at least once a minute while replies come, and at the stop with the stop's
// signal. A file that cannot be written is said once, until it can again.
class StateFile : public Output {
 public:
  StateFile(std::string path, std::function<void(const std::string&)> say)
      : path_(std::move(path)), say_(std::move(say)) {}
  void tell(const std::vector<Event>& events, const Held& state) override;
  void stop(const std::string& signal, const Held& state) override;
  void serve(const Held& state) override;

  // The state file's object.
  static std::string text(const Held& state, pid_t pid, const std::string& stopped);

 private:
  void write(const Held& state, const std::string& stopped);

  std::string path_;
  std::function<void(const std::string&)> say_;
  Clock::time_point written_{};
  std::string lastComplete_;  // as last written
  bool failing_ = false;
};

// Seconds after which the state file is written again while replies keep coming.
inline constexpr double kStateRefresh = 60;

}  // namespace quorelwatch::events
