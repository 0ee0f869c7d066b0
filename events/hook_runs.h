#pragma once

// The user's hook, one run at a time. What comes while a run is going is folded into one more
// run, which starts as soon as the running one ends and lists every kind folded into it. A run
// that outlives its timeout has its process group ended; a run that ends before its timeout
// leaves its background jobs running until then, when its group is ended too. A run that fails
// (a status other than 0, a signal, its timeout) is run again with the state as it is then,
// after 1, 2, 4, 8 and 16 seconds, until one succeeds or a newer run takes its place; the run
// after a failed one, and the first run of a hook just found, carry every kind.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "events/reply_events.h"

namespace quorelwatch::events {

using Clock = std::chrono::steady_clock;

// `seconds` from now.
inline Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds));
}

// What one run is for: the kinds of every event folded into it, and the latest of them.
struct HookRun {
  Kinds changed = 0;
  Event latest;
  std::int64_t seq = 0;
  std::string time;   // RFC 3339, UTC, of the latest event
  bool stop = false;  // the last run, at a stop
};

// Tries of a failed run, after the first: each after twice the wait of the one before.
inline constexpr int kMostRetries = 5;
inline constexpr double kFirstRetry = 1.0;

class HookRuns {
 public:
  // `environment` gives a run's environment (NAME=VALUE each) as it starts; `say` writes a
  // line of ours on stderr, made one line there (the texts it is given are as they stand).
  HookRuns(std::string command, double timeout,
           std::function<std::vector<std::string>(const HookRun&)> environment,
           std::function<void(const std::string&)> say);
  ~HookRuns();
  HookRuns(const HookRuns&) = delete;
  HookRuns& operator=(const HookRuns&) = delete;

  // A run for `run`: now, or folded into the next one.
  void add(const HookRun& run);
  // Takes a run's end, ends the groups whose time is up, and starts the next run. Call it
  // whenever the loop wakes (SIGCHLD wakes it).
  void service();
  // The next moment at which service() has something to do on its own: a timeout, a
  // background group's end. The far future when none.
  Clock::time_point nextDeadline() const;

  bool running() const { return running_.has_value(); }
  // Drops the run that waits for the running one, and any retry.
  void dropPending() {
    pending_.reset();
    retry_.reset();
  }
  // Drops a failed run's next try.
  void dropRetry() { retry_.reset(); }
  // The next run carries every kind: the hook is new (found, or replaced).
  void hookIsNew() { full_ = true; }
  // Seconds left before the running run's timeout.
  double secondsLeft() const;
  // What the running run is for, as its failure line names it ("microphone on").
  std::string runningFor() const;
  // Ends the running run's group and every background group now, and reaps them.
  void endAll();

 private:
  struct Group {
    pid_t leader;  // the run's shell: unreaped once it has ended, so that its id, which is the
                   // group's, cannot be taken by another process before the group is ended
    Clock::time_point deadline;
    std::string label;
    HookRun run;
  };
  void start(HookRun run);
  // A run ended (`failed` or not): sets the retry up, or lets it go.
  void ended(const Group& group, bool failed);
  // Whether the ending counts as a failure; tells it.
  bool tellEnding(const Group& group, int status);
  static void endGroup(const Group& group);

  std::string command_;
  double timeout_;
  std::function<std::vector<std::string>(const HookRun&)> environment_;
  std::function<void(const std::string&)> say_;
  std::optional<Group> running_;
  std::optional<HookRun> pending_;
  std::vector<Group> lingering_;  // runs that ended, whose groups may still hold jobs
  int toldStatus_ = -1;           // 126 or 127 once told, until a run ends otherwise
  bool full_ = false;             // the next run carries every kind
  std::optional<HookRun> retry_;  // a failed run, to be run again at retryAt_
  Clock::time_point retryAt_;
  int retries_ = 0;  // tries of the failed run so far
};

// At most this many ended runs wait for their timeout at once; beyond it the oldest group is
// ended early (each waiting run holds one process entry).
inline constexpr std::size_t kMostLingering = 64;

}  // namespace quorelwatch::events
