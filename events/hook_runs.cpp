/*
 * Keeps one hook run going at a time, looking at its child without waiting for it to end. A change
 * enters through add(), and service() does the rest: it polls the running child, hands the outcome
 * to tellEnding() for the words and to ended() for the retry, then starts what waits. A run goes
 * from pending_ or retry_ to running_, and from there to lingering_ or straight to endGroup().
 * Nothing moves on by itself, so the owner has to call service() when a child ends and when
 * nextDeadline() comes.
 */
#include "events/hook_runs.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "events/process.h"
#include "events/text.h"

namespace quorelwatch::events {

HookRuns::HookRuns(std::string command, double timeout,
                   std::function<std::vector<std::string>(const HookRun&)> environment,
                   std::function<void(const std::string&)> say)
    : command_(std::move(command)),
      timeout_(timeout),
      environment_(std::move(environment)),
      say_(std::move(say)) {}

HookRuns::~HookRuns() { endAll(); }

void HookRuns::add(const HookRun& run) {
  // An end that has already happened is taken first, so that the new run can start at once where
  // nothing else waits, instead of being folded.
  service();
  retry_.reset();  // a newer state takes the place of a failed run's, with tries of its own
  retries_ = 0;
  if (running_) {
    // Only the kinds add up, the other fields are the newest run's: kinds 1 waiting and 2 arriving
    // leave 3.
    const Kinds folded = pending_ ? pending_->changed : 0;
    pending_ = run;
    pending_->changed |= folded;
    return;
  }
  start(run);
}

void HookRuns::start(HookRun run) {
  if (full_) {
    run.changed = kEveryKind;  // the whole state: the hook missed what came before
  }
  std::string why;
  const pid_t pid = startHook(command_, environment_(run), why);
  const std::string label = run.latest.name + " " + run.latest.state;
  if (pid < 0) {
    say_(localDateTime() + " cannot run the hook for " + label + ": " + why);
    // Leader -1 goes to ended() alone, never into running_ or lingering_, where endGroup() would
    // turn it into a kill of process 1.
    ended(Group{-1, Clock::now(), label, run}, true);
    return;
  }
  full_ = false;
  running_ = Group{pid, after(timeout_), label, run};
}

void HookRuns::ended(const Group& group, bool failed) {
  if (!failed) {
    retries_ = 0;
    return;
  }
  full_ = true;
  if (group.run.stop || pending_ || retries_ >= kMostRetries) {
    // After the last try the count stays at kMostRetries, so no retry is set until add() or a
    // success clears it.
    retries_ = pending_ ? 0 : retries_;
    return;  // a newer run comes, or the tries are over until the next change
  }
  retry_ = group.run;
  // With retries_ at 3 the wait is 1.0 * 8 = 8 seconds.
  retryAt_ = after(kFirstRetry * (1 << retries_));
  ++retries_;
}

bool HookRuns::tellEnding(const Group& group, int status) {
  const bool exited = WIFEXITED(status);
  const int code = exited ? WEXITSTATUS(status) : -1;
  if (exited && code == 0) {
    toldStatus_ = -1;
    return false;
  }
  const std::string start = localDateTime() + " the hook for " + group.label;
  if (code == 126 || code == 127) {
    if (toldStatus_ != code) {
      say_(start + (code == 126 ? ", or a command in it, is not executable"
                                : ": a command in it was not found") +
           " (the shell's status " + std::to_string(code) +
           "); said once, until a run of it ends otherwise");
    }
    toldStatus_ = code;
    return true;
  }
  toldStatus_ = -1;
  say_(start + " " + ending(status));
  return true;
}

void HookRuns::endGroup(const Group& group) {
  ::kill(-group.leader, SIGKILL);
  reap(group.leader);
}

void HookRuns::service() {
  for (;;) {
    const Clock::time_point now = Clock::now();
    // Background groups whose time is up.
    for (auto it = lingering_.begin(); it != lingering_.end();) {
      if (now >= it->deadline) {
        endGroup(*it);
        it = lingering_.erase(it);
      } else {
        ++it;
      }
    }
    if (running_) {
      siginfo_t info;
      // With WNOHANG, waitid also gives 0 when the child has not ended, so a zeroed si_pid tells
      // the two apart. WNOWAIT leaves the child unreaped for endGroup().
      std::memset(&info, 0, sizeof info);
      const int got = ::waitid(P_PID, static_cast<id_t>(running_->leader), &info,
                               WEXITED | WNOHANG | WNOWAIT);
      if (got == 0 && info.si_pid == running_->leader) {
        // Rebuilds the status word that the WIFEXITED macros read: exit 3 becomes 768, a kill by
        // signal 9 stays 9.
        const int status = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8
                                                      : (info.si_status & 0x7f);
        const bool failed = tellEnding(*running_, status);
        const Group group = *running_;
        if (now >= running_->deadline) {
          endGroup(*running_);
        } else {
          if (lingering_.size() >= kMostLingering) {
            endGroup(lingering_.front());
            lingering_.erase(lingering_.begin());
          }
          lingering_.push_back(*running_);
        }
        running_.reset();
        ended(group, failed);
      } else if (got != 0 && errno != EINTR) {
        running_.reset();  // not ours to wait for any more (cannot happen while we hold it)
      } else if (now >= running_->deadline) {
        endGroup(*running_);
        say_(localDateTime() + " the hook for " + running_->label + " ran longer than " +
             nlohmann::json(timeout_).dump() + " s; its process group was ended");
        const Group group = *running_;
        running_.reset();
        ended(group, true);
      }
    }
    if (running_) {
      return;
    }
    // A due retry goes through pending_ to start like any other run, but keeps retries_, so its
    // next failure waits longer.
    if (!pending_ && retry_ && now >= retryAt_) {
      pending_ = *retry_;
      retry_.reset();
    }
    if (!pending_) {
      return;
    }
    const HookRun next = *pending_;
    pending_.reset();
    start(next);
  }
}

Clock::time_point HookRuns::nextDeadline() const {
  Clock::time_point next = Clock::time_point::max();
  if (running_) {
    next = running_->deadline;
  } else if (retry_) {
    next = retryAt_;
  }
  for (const Group& group : lingering_) {
    next = std::min(next, group.deadline);
  }
  return next;
}

double HookRuns::secondsLeft() const {
  if (!running_) {
    return 0;
  }
  return std::max(0.0, std::chrono::duration<double>(running_->deadline - Clock::now()).count());
}

std::string HookRuns::runningFor() const { return running_ ? running_->label : ""; }

void HookRuns::endAll() {
  // Both are dropped first and ended() is not called, so nothing is left to start afterwards.
  pending_.reset();
  retry_.reset();
  if (running_) {
    endGroup(*running_);
    running_.reset();
  }
  for (const Group& group : lingering_) {
    endGroup(group);
  }
  lingering_.clear();
}

}  // namespace quorelwatch::events
