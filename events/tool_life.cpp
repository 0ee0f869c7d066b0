/*
 * Keeps one child process going and talks to it in numbered lines: request() writes the next
 * number, then gathers output in pending_ until a whole line can be read as the reply. A reply
 * goes on to answered(), and a failure to noReply(), whose text can serve as the reason for
 * restart(). restart() and failedStart() start nothing themselves: they return the wait, and
 * start() has to be called after it.
 */
#include "events/tool_life.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

namespace quorelwatch::events {

ToolLife::ToolLife(std::vector<std::string> command, double timeout, long long restartAfterUnknown,
                   Wait wait, std::function<bool()> stopping)
    : command_(std::move(command)),
      timeout_(timeout),
      restartAfterUnknown_(restartAfterUnknown),
      wait_(std::move(wait)),
      stopping_(std::move(stopping)),
      run_(restartAfterUnknown) {}

ToolLife::~ToolLife() {
  if (!tool_) {
    return;
  }
  ::kill(-tool_->pid, SIGKILL);
  // A status already kept means the process has been reaped, and there is nothing left to wait
  // for.
  if (!status_) {
    reap(tool_->pid);
  }
  if (tool_->input >= 0) {
    ::close(tool_->input);
  }
  ::close(tool_->output);
}

bool ToolLife::start(std::string& why) {
  tool_ = startTool(command_, why);
  if (!tool_) {
    why = "cannot start " + command_[0] + ": " + why;
    return false;
  }
  ::fcntl(tool_->output, F_SETFL, ::fcntl(tool_->output, F_GETFL) | O_NONBLOCK);
  // What belongs to one tool is cleared here; the back-off, the "unknown" run and the sequence
  // number carry over to the next.
  status_.reset();
  pending_.clear();
  answered_ = false;
  return true;
}

// Whether the tool has exited (it is reaped then, its status kept).
bool ToolLife::exited() {
  if (!status_) {
    int status = 0;
    if (::waitpid(tool_->pid, &status, WNOHANG) == tool_->pid) {
      status_ = status;
    }
  }
  return status_.has_value();
}

std::optional<int> ToolLife::end(Clock::time_point until, bool onItsOwn) {
  if (!tool_) {
    return std::nullopt;
  }
  if (!onItsOwn && tool_->input >= 0) {
    ::close(tool_->input);
    tool_->input = -1;
  }
  until = std::min(until, after(kEndBound));
  while (!exited() && Clock::now() < until) {
    wait_(until, -1, POLLIN);
  }
  // Noted before the kill, so that a status caused by our own SIGKILL is never given as the
  // tool's.
  const bool gone = status_.has_value();
  ::kill(-tool_->pid, SIGKILL);  // the tool if it is still there, and whatever it started
  if (!gone) {
    reap(tool_->pid);
  }
  if (tool_->input >= 0) {
    ::close(tool_->input);
  }
  ::close(tool_->output);
  tool_.reset();
  const std::optional<int> status = gone ? status_ : std::nullopt;
  status_.reset();
  return status;
}

ToolLife::Again ToolLife::backOff(const std::string& reason) {
  // Takes the delay before it is doubled: failures in a row wait 1, 2, 4, 8, 16, 32, then 60
  // seconds.
  Again again{reason != lastFailure_, reason, delay_};
  lastFailure_ = reason;
  delay_ = std::min(delay_ * 2, kLongestWait);
  return again;
}

ToolLife::Again ToolLife::restart(const std::string& reason) {
  const bool answered = answered_;
  end(after(kEndBound));
  if (answered) {
    delay_ = 1;
    lastFailure_.clear();
    return {true, reason, 0};
  }
  return backOff(reason);
}

ToolLife::Again ToolLife::failedStart(const std::string& reason) { return backOff(reason); }

std::optional<std::string> ToolLife::answered(const Reply& reply) {
  answered_ = true;
  delay_ = 1;
  lastFailure_.clear();
  if (reply.health == "ok") {
    unknownRun_ = 0;
    run_ = restartAfterUnknown_;
  } else if (reply.health == "unknown") {
    ++unknownRun_;
  } else {
    unknownRun_ = 0;
  }
  // A run of zero or less turns these restarts off.
  if (run_ <= 0 || unknownRun_ < run_) {
    return std::nullopt;
  }
  // With restartAfterUnknown_ at 60, the runs go 60, 120, 240 and on to 1920, then 3600 rather
  // than 3840. A setting above kLongestRun is its own cap and never grows.
  const long long counted = unknownRun_;
  unknownRun_ = 0;
  // The new tool gets twice the run, unless it sees (a complete reply sets the run back): a Mac
  // with no audio device costs a few starts a day.
  run_ = std::min(run_ * 2, std::max(kLongestRun, restartAfterUnknown_));
  return "answered \"unknown\" " + std::to_string(counted) + " times in a row";
}

ToolLife::Got ToolLife::request(Reply& reply, std::string& why, Clock::time_point deadline) {
  const std::int64_t seq = ++seq_;
  const std::string line = std::to_string(seq) + "\n";
  const ssize_t wrote = ::write(tool_->input, line.data(), line.size());
  // A closed or full pipe is no verdict yet: the loop below still reads what the tool wrote and
  // sees whether it exited.
  if (wrote < 0 && errno != EPIPE && errno != EAGAIN) {
    why = std::strerror(errno);
    return Got::ended;
  }
  deadline = std::min(deadline, after(timeout_));
  bool gone = false;
  for (;;) {
    // Looked at before any wait, since an earlier read may have brought in more than one line.
    const std::size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      const std::string text = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      const std::optional<Reply> got = readReply(text, seq, why);
      if (!got) {
        return Got::notAReply;
      }
      reply = *got;
      return Got::reply;
    }
    if (pending_.size() > kLongestReply) {
      why = "a line longer than a reply can be";
      return Got::notAReply;
    }
    // Reached one pass after the exit was seen, so the last output has been read and searched for
    // a line first.
    if (gone) {
      return Got::ended;  // what it wrote before it exited is read, and holds no reply
    }
    if (stopping_()) {
      return Got::stopped;
    }
    // Its end is its exit, not the end of its output, which a child of its own may hold.
    gone = exited();
    if (!gone) {
      if (Clock::now() >= deadline) {
        return Got::timedOut;
      }
      // The wait can also end for a signal, so stop, exit and deadline are all checked again.
      if (!wait_(deadline, tool_->output, POLLIN)) {
        continue;
      }
    }
    for (;;) {
      char buffer[4096];
      const ssize_t got = ::read(tool_->output, buffer, sizeof buffer);
      if (got > 0) {
        pending_.append(buffer, static_cast<std::size_t>(got));
        if (pending_.size() > kLongestReply || pending_.find('\n') != std::string::npos) {
          break;
        }
      } else if (got == 0) {
        // The output closed while the tool still runs: noReply() then gives it time to exit and
        // yield a status.
        if (!gone) {
          return Got::ended;
        }
        break;
      } else if (errno != EINTR) {
        break;  // nothing more now
      }
    }
  }
}

std::string ToolLife::noReply(Got got, const std::string& why) {
  // Only this case ends the tool here; after the others it still runs until restart() or end().
  if (got == Got::ended) {
    // It is ending on its own: its status, when it comes within the bound.
    const std::optional<int> status = end(after(kEndBound), true);
    return status ? "the tool " + ending(*status) : "the tool closed its output";
  }
  if (got == Got::timedOut) {
    return "no reply within " + nlohmann::json(timeout_).dump() + " s";
  }
  return "not a reply (" + why + ")";
}

}  // namespace quorelwatch::events
