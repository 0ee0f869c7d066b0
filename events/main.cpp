// quorelwatch-events [--interval SECONDS] [--timeout SECONDS] [--count N] [--json] [--on KINDS]
//                    [--exec COMMAND] [--exec-timeout SECONDS] [--restart-after-unknown N]
//                    [-- COMMAND [ARGUMENT ...]]
// quorelwatch-events --once [--json] [--timeout SECONDS] [-- COMMAND ...]
//
// A parent for people: starts quorelwatch (beside this program, or COMMAND), sends it a request
// every interval, and reports each change the replies show as a line, a JSON Lines object, or a
// run of the user's own command with the state in its environment. It starts the tool again as
// every parent of ours does (docs/embedding.md): when it ends, stalls, answers anything but the
// reply to its request, or stays "unknown" for a long run.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "events/hook_runs.h"
#include "events/options.h"
#include "events/process.h"
#include "events/reply_events.h"
#include "events/service.h"
#include "events/text.h"
#include "service/last_words.h"

extern char** environ;

namespace quorelwatch::events {
namespace {

constexpr double kEndBound = 1.0;        // seconds a tool whose input is closed may take to exit
constexpr double kLongestWait = 60.0;    // between starts that keep failing
constexpr long long kLongestRun = 3600;  // "unknown" replies before a new tool, however doubled
constexpr double kOnceAgain = 0.1;       // --once: seconds before it asks again after "unknown"
constexpr std::size_t kWriteChunk = 512; // no more than a pipe takes whole once it has room

void say(const std::string& line) {
  std::fprintf(stderr, "%s: %s\n", kName, oneLine(line).c_str());
}

// --- signals: each handled one wakes the loop through a pipe

volatile sig_atomic_t stopSignal = 0;   // the first of SIGINT, SIGTERM and SIGHUP
volatile sig_atomic_t stopSignals = 0;  // how many of them came, up to 2
int wakeRead = -1;
int wakeWrite = -1;

void onSignal(int signal) {
  const int saved = errno;
  if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP) {
    if (stopSignal == 0) {
      stopSignal = signal;
    }
    if (stopSignals < 2) {
      stopSignals = stopSignals + 1;
    }
  }
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(wakeWrite, &byte, 1);
  errno = saved;
}

// Descriptors 0, 1 and 2 on /dev/null where they are closed, so that no pipe of ours takes one
// of their numbers. Gives whether standard output was closed.
bool holdStandardDescriptors() {
  bool outputClosed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      outputClosed = outputClosed || fd == STDOUT_FILENO;
      if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) {
        std::_Exit(1);  // nothing to say it on
      }
    }
  }
  return outputClosed;
}

void installSignals() {
  int ends[2];
  if (::pipe(ends) != 0) {
    say(std::string("cannot start: ") + std::strerror(errno));
    std::exit(1);
  }
  wakeRead = ends[0];
  wakeWrite = ends[1];
  for (const int fd : ends) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  struct sigaction action {};
  action.sa_handler = onSignal;  // no SA_RESTART: a blocking call is cut short by a signal
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
    ::sigaction(signal, &action, nullptr);
  }
  ::signal(SIGPIPE, SIG_IGN);
}

void drainWake() {
  char bytes[64];
  while (::read(wakeRead, bytes, sizeof bytes) > 0) {
  }
}

// --log's file, on standard output and standard error.
std::optional<LogFile> theLog;

// How the program ends early: a signal while it waited to write, or output that failed.
struct Stopped {};
struct OutputFailed {
  int error;
};

// --- the watcher

class Watcher {
 public:
  explicit Watcher(const Options& options)
      : options_(options), run_(options.restartAfterUnknown) {
    if (options.exec) {
      hooks_.emplace(
          *options.exec, options.execTimeout,
          [this](const HookRun& run) { return hookEnvironment(run); },
          [](const std::string& line) { say(line); });
    }
  }

  int watch();
  int once();
  // Ends the tool and every hook now, in whatever state they are.
  void abandon() {
    endTool();
    if (hooks_) {
      hooks_->endAll();
    }
  }

 private:
  // Waiting
  bool waitFor(Clock::time_point deadline, int fd, short events = POLLIN);
  void pause(double seconds);
  void writeOut(const std::string& text);

  // The tool
  bool start(std::string& why);
  bool toolExited();
  std::optional<int> endTool(bool onItsOwn = false);
  void restart(const std::string& reason);
  void backOff(const std::string& reason, const std::string& again, bool last);
  enum class Got { reply, ended, notAReply, timedOut, stopped };
  Got request(Reply& reply, std::string& why, Clock::time_point deadline);
  std::string endedReason();
  std::string noReply(Got got, const std::string& why);

  // Events
  void report(const std::vector<Event>& events, std::int64_t seq);
  void writeJson(const Event& event, std::int64_t seq, const std::string& time);
  void reportRestart(const std::string& reason) { report({{"restart", reason}}, seq_); }
  std::vector<std::string> hookEnvironment(const HookRun& run) const;
  void waitForHooks();

  const Options& options_;
  Tracker tracker_;
  std::optional<Tool> tool_;
  std::optional<int> toolStatus_;  // the running tool's wait status, once it has been reaped
  std::string pending_;            // what the tool wrote after the last whole line
  bool answered_ = false;          // the running tool gave a reply
  std::int64_t seq_ = 0;
  long long failedStarts_ = 0;
  double wait_ = 1;          // before the next start, while starts keep failing
  std::string lastFailure_;  // told once while starts keep failing
  long long unknownRun_ = 0;
  long long run_;  // "unknown" replies in a row before a new tool
  std::optional<HookRuns> hooks_;
};

// Waits for `fd` (when not -1) to be ready for `events`, for a signal, a child's end or a hook's
// deadline, at most until `deadline`; true when `fd` is ready. Hooks are served on the way.
bool Watcher::waitFor(Clock::time_point deadline, int fd, short events) {
  if (hooks_) {
    hooks_->service();
    deadline = std::min(deadline, hooks_->nextDeadline());
  }
  const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
  const int milliseconds =
      left <= 0 ? 0 : static_cast<int>(std::min(std::ceil(left * 1000), 3600000.0));
  pollfd entries[2] = {{wakeRead, POLLIN, 0}, {fd, events, 0}};
  const int ready = ::poll(entries, fd >= 0 ? 2 : 1, milliseconds);
  if (ready > 0 && (entries[0].revents & POLLIN) != 0) {
    drainWake();
  }
  if (hooks_) {
    hooks_->service();
  }
  if (theLog) {
    theLog->keepWithinBound();  // what a hook wrote, too
  }
  return ready > 0 && fd >= 0 && entries[1].revents != 0;
}

// Waits `seconds`, serving hooks meanwhile, or until SIGINT, SIGTERM or SIGHUP.
void Watcher::pause(double seconds) {
  const Clock::time_point until = after(seconds);
  while (stopSignal == 0 && Clock::now() < until) {
    waitFor(until, -1);
  }
}

// Writes all of `text` to stdout a part at a time, never blocked: a signal that comes while
// the output is full ends the program, and hooks keep their timeouts meanwhile.
void Watcher::writeOut(const std::string& text) {
  std::string_view left = text;
  while (!left.empty()) {
    if (!waitFor(Clock::time_point::max(), STDOUT_FILENO, POLLOUT)) {
      if (stopSignal != 0) {
        throw Stopped{};
      }
      continue;
    }
    const ssize_t wrote = ::write(STDOUT_FILENO, left.data(), std::min(left.size(), kWriteChunk));
    if (wrote > 0) {
      left.remove_prefix(static_cast<std::size_t>(wrote));
    } else if (wrote < 0 && errno == EINTR && stopSignal != 0) {
      throw Stopped{};  // a write that blocked after all, cut short by the signal
    } else if (wrote < 0 && errno != EINTR && errno != EAGAIN) {
      throw OutputFailed{errno};
    }
  }
  if (theLog) {
    theLog->keepWithinBound();
  }
}

bool Watcher::start(std::string& why) {
  tool_ = startTool(options_.command, why);
  if (!tool_) {
    why = "cannot start " + options_.command[0] + ": " + why;
    return false;
  }
  ::fcntl(tool_->output, F_SETFL, ::fcntl(tool_->output, F_GETFL) | O_NONBLOCK);
  toolStatus_.reset();
  pending_.clear();
  answered_ = false;
  tracker_.newTool();
  return true;
}

// Whether the tool has exited (it is reaped then, its status kept).
bool Watcher::toolExited() {
  if (!toolStatus_) {
    int status = 0;
    if (::waitpid(tool_->pid, &status, WNOHANG) == tool_->pid) {
      toolStatus_ = status;
    }
  }
  return toolStatus_.has_value();
}

// Gives the tool a second to exit (its input closed first, unless it is to end on its own),
// then kills its whole group and reaps it. Gives its status when it exited within that second.
std::optional<int> Watcher::endTool(bool onItsOwn) {
  if (!tool_) {
    return std::nullopt;
  }
  if (!onItsOwn) {
    ::close(tool_->input);
    tool_->input = -1;
  }
  const Clock::time_point deadline = after(kEndBound);
  while (!toolExited() && Clock::now() < deadline) {
    waitFor(deadline, -1);
  }
  const bool exited = toolStatus_.has_value();
  ::kill(-tool_->pid, SIGKILL);  // the tool if it is still there, and whatever it started
  if (!exited) {
    reap(tool_->pid);
  }
  if (tool_->input >= 0) {
    ::close(tool_->input);
  }
  ::close(tool_->output);
  tool_.reset();
  const std::optional<int> status = exited ? toolStatus_ : std::nullopt;
  toolStatus_.reset();
  return status;
}

// A tool that answered is started again at once; one that never answered waits, doubling.
void Watcher::restart(const std::string& reason) {
  const bool answered = answered_;
  endTool();
  if (answered) {
    wait_ = 1;
    lastFailure_.clear();
    reportRestart(reason);
    return;
  }
  backOff(reason, "; starting it again in ", options_.count != 0 && seq_ >= options_.count);
}

// A start that failed, or a tool that ended before it answered: the reason is told once while
// it stays the same (with `again` and the wait, unless this was the `last` try), then a wait
// that doubles.
void Watcher::backOff(const std::string& reason, const std::string& again, bool last) {
  if (reason != lastFailure_) {
    reportRestart(last ? reason : reason + again + std::to_string(static_cast<int>(wait_)) + " s");
    lastFailure_ = reason;
  }
  if (!last) {
    pause(wait_);
    wait_ = std::min(wait_ * 2, kLongestWait);
  }
}

Watcher::Got Watcher::request(Reply& reply, std::string& why, Clock::time_point deadline) {
  const std::int64_t seq = ++seq_;
  const std::string line = std::to_string(seq) + "\n";
  const ssize_t wrote = ::write(tool_->input, line.data(), line.size());
  if (wrote < 0 && errno != EPIPE && errno != EAGAIN) {
    why = std::strerror(errno);
    return Got::ended;
  }
  deadline = std::min(deadline, after(options_.timeout));
  bool exited = false;
  for (;;) {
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
    if (exited) {
      return Got::ended;  // what it wrote before it exited is read, and holds no reply
    }
    if (stopSignal != 0) {
      return Got::stopped;
    }
    // Its end is its exit, not the end of its output, which a child of its own may hold.
    exited = toolExited();
    if (!exited) {
      if (Clock::now() >= deadline) {
        return Got::timedOut;
      }
      if (!waitFor(deadline, tool_->output)) {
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
        if (!exited) {
          return Got::ended;
        }
        break;
      } else if (errno != EINTR) {
        break;  // nothing more now
      }
    }
  }
}

std::string Watcher::endedReason() {
  const std::optional<int> status = endTool(true);
  return status ? "the tool " + ending(*status) : "the tool closed its output";
}

// Why a request that got no reply got none, in the words of a restart.
std::string Watcher::noReply(Got got, const std::string& why) {
  if (got == Got::ended) {
    return endedReason();
  }
  if (got == Got::timedOut) {
    return "no reply within " + nlohmann::json(options_.timeout).dump() + " s";
  }
  return "not a reply (" + why + ")";
}

void Watcher::writeJson(const Event& event, std::int64_t seq, const std::string& time) {
  const std::optional<Reply>& last = tracker_.last();
  nlohmann::ordered_json object;
  object["event"] = event.name;
  object["state"] = event.state;
  object["time"] = time;
  object["seq"] = seq;
  object["health"] = last ? last->health : "unknown";
  object["input"] = last ? last->input : "unknown";
  object["output"] = last ? last->output : "unknown";
  object["microphone"] = tracker_.microphone();
  object["speaker"] = tracker_.speaker();
  object["meetingApp"] = tracker_.meetingApp();
  writeOut(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

// Prints the events that --on keeps, and runs the hook once for all of them.
void Watcher::report(const std::vector<Event>& events, std::int64_t seq) {
  HookRun run;
  run.seq = seq;
  for (const Event& event : events) {
    if ((kindOf(event.name) & options_.on) == 0) {
      continue;
    }
    run.time = utcTime();
    if (options_.json) {
      writeJson(event, seq, run.time);
    } else {
      writeOut(localDateTime() + " " + oneLine(event.name) + " " + oneLine(event.state) + "\n");
    }
    run.changed |= kindOf(event.name);
    run.latest = event;
  }
  if (hooks_ && run.changed != 0) {
    hooks_->add(run);
  }
}

std::vector<std::string> Watcher::hookEnvironment(const HookRun& run) const {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "QUORELWATCH_", 12) != 0) {
      environment.emplace_back(*entry);
    }
  }
  const std::optional<Reply>& last = tracker_.last();
  environment.push_back("QUORELWATCH_EVENT=" + run.latest.name);
  environment.push_back("QUORELWATCH_STATE=" + run.latest.state);
  environment.push_back("QUORELWATCH_CHANGED=" + kindList(run.changed));
  environment.push_back("QUORELWATCH_MICROPHONE=" + tracker_.microphone());
  environment.push_back("QUORELWATCH_SPEAKER=" + tracker_.speaker());
  environment.push_back("QUORELWATCH_MEETING_APP=" + tracker_.meetingApp());
  environment.push_back("QUORELWATCH_HEALTH=" + tracker_.health());
  environment.push_back("QUORELWATCH_TIME=" + run.time);
  environment.push_back("QUORELWATCH_SEQ=" + std::to_string(run.seq));
  environment.push_back("QUORELWATCH_REPLY=" + (last ? last->line : std::string()));
  return environment;
}

// Lets the running hook end, and the pending run happen unless a signal came; at a signal, says
// how long it waits, and a second signal ends the hook's group at once.
void Watcher::waitForHooks() {
  if (!hooks_) {
    return;
  }
  bool told = false;
  for (;;) {
    if (stopSignal != 0) {
      hooks_->dropPending();
    }
    hooks_->service();
    if (!hooks_->running()) {
      break;
    }
    if (stopSignals >= 2) {
      break;
    }
    if (stopSignal != 0 && !told) {
      char left[32];
      std::snprintf(left, sizeof left, "%.1f", hooks_->secondsLeft());
      say(localDateTime() + " waiting up to " + left + " s for the hook for " +
          hooks_->runningFor() + " to end; a second signal ends it now");
      told = true;
    }
    waitFor(Clock::time_point::max(), -1);
  }
  hooks_->endAll();  // the background jobs of earlier runs, and a hook a second signal ended
}

int Watcher::watch() {
  bool complete = false;  // a complete reply came
  try {
    for (;;) {
      if (stopSignal != 0 ||
          (options_.count != 0 && (seq_ >= options_.count || failedStarts_ >= options_.count))) {
        break;
      }
      Reply reply;
      std::string why;
      if (!tool_ && !start(why)) {
        ++failedStarts_;
        backOff(why, "; trying again in ", options_.count != 0 && failedStarts_ >= options_.count);
        continue;
      }
      const Got got = request(reply, why, Clock::time_point::max());
      if (got == Got::stopped) {
        break;
      }
      if (got != Got::reply) {
        restart(noReply(got, why));
        continue;
      }
      answered_ = true;
      wait_ = 1;
      lastFailure_.clear();
      complete = complete || reply.health == "ok";
      report(tracker_.take(reply), reply.seq);
      if (reply.health == "ok") {
        unknownRun_ = 0;
        run_ = options_.restartAfterUnknown;
      } else if (reply.health == "unknown") {
        ++unknownRun_;
      } else {
        unknownRun_ = 0;
      }
      if (run_ > 0 && unknownRun_ >= run_) {
        const long long counted = unknownRun_;
        unknownRun_ = 0;
        // The new tool gets twice the run, unless it sees (a complete reply sets the run back):
        // a Mac with no audio device costs a few starts a day.
        run_ = std::min(run_ * 2, std::max(kLongestRun, options_.restartAfterUnknown));
        restart("answered \"unknown\" " + std::to_string(counted) + " times in a row");
        continue;
      }
      if (options_.count == 0 || seq_ < options_.count) {
        pause(options_.interval);
      }
    }
  } catch (const Stopped&) {
  }
  if (stopSignal != 0 && hooks_) {
    hooks_->dropPending();
  }
  endTool();
  waitForHooks();
  if (stopSignal != 0) {
    return stopSignal == SIGINT ? 130 : 0;
  }
  if (!complete) {
    say("no complete reply came in " + std::to_string(seq_) + " request" + (seq_ == 1 ? "" : "s") +
        (failedStarts_ > 0 ? " and " + std::to_string(failedStarts_) + " failed start" +
                                 (failedStarts_ == 1 ? "" : "s")
                           : ""));
    return 1;
  }
  return 0;
}

// One look, asked again while the answer is "unknown", until --timeout.
int Watcher::once() {
  std::string why;
  std::optional<Reply> last;
  const Clock::time_point deadline = after(options_.timeout);
  bool failed = false;
  try {
    if (!start(why)) {
      say(why);
      failed = true;
    }
    while (!failed) {
      Reply reply;
      const Got got = request(reply, why, deadline);
      if (got == Got::reply) {
        last = reply;
        if (reply.health == "unknown" && Clock::now() < deadline && stopSignal == 0) {
          pause(std::min(kOnceAgain, std::chrono::duration<double>(deadline - Clock::now()).count()));
          if (stopSignal == 0 && Clock::now() < deadline) {
            continue;
          }
        }
        break;
      }
      // The look's bound came while it asked again: the answer is still the "unknown" it had.
      if (got == Got::stopped || (got == Got::timedOut && last)) {
        break;
      }
      failed = true;
      say((got == Got::ended ? "the tool ended before it answered: " : "") + noReply(got, why));
    }
    endTool();
    Reply shown;
    if (last && !failed) {
      shown = *last;
    } else {
      shown.seq = last ? last->seq : 0;
      shown.health = shown.input = shown.output = "unknown";
    }
    tracker_ = Tracker();  // the one look is the whole state
    const std::vector<Event> events = tracker_.take(shown);
    if (options_.json) {
      writeJson({"state", shown.health}, shown.seq, utcTime());
    } else {
      for (const Event& event : events) {
        writeOut(oneLine(event.name) + " " + oneLine(event.state) + "\n");
      }
    }
  } catch (const Stopped&) {
    endTool();
  }
  if (stopSignal != 0) {
    return stopSignal == SIGINT ? 130 : 0;
  }
  if (failed || !last) {
    return kOnceNoReply;
  }
  return last->health == "ok" ? kOnceComplete
         : last->health == "unsupported" ? kOnceUnsupported
                                         : kOnceUnknown;
}

}  // namespace
}  // namespace quorelwatch::events

int main(int argc, char** argv) {
  using namespace quorelwatch::events;
  quorelwatch::endEveryExceptionInOneLine("quorelwatch-events: not enough memory\n",
                                          "quorelwatch-events: stopped by an internal error\n");
  if (holdStandardDescriptors()) {
    std::fprintf(stderr, "%s: cannot write: %s\n", kName, std::strerror(EBADF));
    return 1;
  }
  try {
    const Options options = parseOptions(argc, argv);
    if (options.log) {
      std::string why;
      theLog = LogFile::open(*options.log, why);
      if (!theLog) {
        std::fprintf(stderr, "%s: %s\n", kName, why.c_str());
        return 1;
      }
    }
    installSignals();
    Watcher watcher(options);
    try {
      return options.once ? watcher.once() : watcher.watch();
    } catch (const OutputFailed& failed) {
      watcher.abandon();
      if (failed.error != EPIPE) {  // a reader that has gone: in silence, as a filter
        std::fprintf(stderr, "%s: cannot write: %s\n", kName, std::strerror(failed.error));
      }
      return 1;
    }
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: not enough memory\n", kName);
    return 2;
  } catch (const std::exception&) {
    std::fprintf(stderr, "%s: stopped by an internal error\n", kName);
    return 2;
  }
}
