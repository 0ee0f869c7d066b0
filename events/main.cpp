// quorelwatch-events [--interval SECONDS] [--timeout SECONDS] [--count N] [--json] [--on KINDS]
//                    [--hold SECONDS] [--exec COMMAND] [--exec-timeout SECONDS]
//                    [--restart-after-unknown N] [--service] [--log FILE]
//                    [-- COMMAND [ARGUMENT ...]]
// quorelwatch-events --once [--json] [--timeout SECONDS] [-- COMMAND ...]
// quorelwatch-events --status [--json]
// quorelwatch-events --launch-agent | --help | -h | --version
//
// A parent for people: starts quorelwatch (beside this program, or COMMAND), sends it a request
// every interval, holds the state its replies tell, and tells each change to its outputs: dated
// lines or JSON Lines, a run of the user's own command with the state in its environment, and
// (under --service) the state file that --status reads. At a stop every output is told once
// more. The tool's life is tool_life.cpp's; the outputs are outputs.cpp's.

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
#include <fstream>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "events/hook_runs.h"
#include "events/mqtt.h"
#include "events/outputs.h"
#include "events/options.h"
#include "events/process.h"
#include "events/reply_events.h"
#include "events/service.h"
#include "events/text.h"
#include "events/tool_life.h"
#include "service/last_words.h"

namespace quorelwatch::events {
namespace {

constexpr double kOnceAgain = 0.1;       // --once: seconds before it asks again after "unknown"
constexpr std::size_t kWriteChunk = 512; // no more than a pipe takes whole once it has room

// Lines of ours on stderr are written only where it takes them at once: a parent that never
// reads it must not wedge the loop. What could not be written is counted, and said with the
// next line that can be.
long long droppedLines = 0;

void say(const std::string& line) {
  std::string text = std::string(kName) + ": " + oneLine(line) + "\n";
  pollfd entry{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&entry, 1, 0) != 1 || (entry.revents & POLLOUT) == 0) {
    ++droppedLines;
    return;
  }
  if (droppedLines > 0) {
    text = std::string(kName) + ": " + std::to_string(droppedLines) + " line" +
           (droppedLines == 1 ? "" : "s") + " of ours could not be written: standard error was full\n" +
           text;
    droppedLines = 0;
  }
  // A line takes less than a pipe holds whole once it has room (4 KiB on Linux, 512 bytes on
  // macOS at the least): this write does not wait.
  for (std::string_view left = text; !left.empty();) {
    const ssize_t wrote = ::write(STDERR_FILENO, left.data(), left.size());
    if (wrote <= 0) {
      if (wrote < 0 && errno == EINTR) {
        continue;
      }
      return;
    }
    left.remove_prefix(static_cast<std::size_t>(wrote));
  }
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
  // A file-size limit below the log's bound: a write fails with EFBIG instead of killing us
  // (and leaving the hooks' jobs behind).
  ::signal(SIGXFSZ, SIG_IGN);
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
  explicit Watcher(const Options& options);

  int watch();
  int once();
  // Ends the tool and every hook now, in whatever state they are.
  void abandon() {
    tool_.end(Clock::now());
    if (hook_ != nullptr) {
      hook_->runs().endAll();
    }
  }

 private:
  // Waiting
  bool waitFor(Clock::time_point deadline, int fd, short events = POLLIN);
  void pause(double seconds);
  void writeOut(const std::string& text);
  void writeNow(const std::string& text);

  // The tool's life, as the loop leads it
  bool startTool();
  void restart(const std::string& reason);

  // The held state and the outputs
  Held held(std::int64_t seq) const;
  void tell(const std::vector<Event>& events, std::int64_t seq);
  void take(const Reply& reply);
  void stopOutputs();
  void waitForHooks(bool sayWhatItWaitsFor);

  const Options& options_;
  Tracker tracker_;
  Hold hold_;
  ToolLife tool_;
  std::vector<std::unique_ptr<Output>> outputs_;
  Hook* hook_ = nullptr;  // among outputs_, when there is a hook
  std::string lastComplete_;
  long long unknownFor_ = 0;  // "unknown" replies in a row
  std::string since_;         // when the last change was told
  long long failedStarts_ = 0;
  bool toldUnsupported_ = false;  // with health left out by --on: said once on stderr
  bool toldUnknown_ = false;
};

Watcher::Watcher(const Options& options)
    : options_(options),
      hold_(options.hold),
      tool_(
          options.command, options.timeout, options.restartAfterUnknown,
          [this](Clock::time_point deadline, int fd, short events) {
            return waitFor(deadline, fd, events);
          },
          [] { return stopSignal != 0; }) {
  outputs_.push_back(std::make_unique<Lines>(
      options.json, options.on, [this](const std::string& text) { writeOut(text); },
      [this](const std::string& text) { writeNow(text); }));
  if (options.exec) {
    auto hook = std::make_unique<Hook>(*options.exec, options.execTimeout, options.on,
                                       options.hookPlace,
                                       [](const std::string& line) { say(line); });
    hook_ = hook.get();
    outputs_.push_back(std::move(hook));
  }
  std::optional<MqttSettings> mqtt = options.mqtt;
  if (!mqtt && options.service) {
    // The service's settings, beside its hook; a bad file is one line, and the rest goes on.
    const std::string config =
        options.hookPlace.substr(0, options.hookPlace.rfind('/') + 1) + "mqtt.conf";
    std::string why;
    mqtt = readMqttConfig(config, why);
    if (!why.empty()) {
      say(why + "; the service goes on without MQTT");
    } else if (mqtt && !mqttBuiltIn()) {
      say(config + ": this build has no MQTT (it was built without libmosquitto)");
      mqtt.reset();
    }
  }
  if (mqtt) {
    outputs_.push_back(std::make_unique<Mqtt>(*mqtt, options.restartAfterUnknown,
                                              [](const std::string& line) { say(line); }));
  }
  if (options.service) {
    std::string why;
    const std::string place = statePlace(why);
    if (place.empty() || !makeFolderOf(place, why)) {
      say(why + "; --status will not see this service");
    } else {
      outputs_.push_back(
          std::make_unique<StateFile>(place, [](const std::string& line) { say(line); }));
    }
  }
}

// Waits for `fd` (when not -1) to be ready for `events`, for a signal, a child's end or an
// output's own deadline, at most until `deadline`; true when `fd` is ready. The outputs are
// served on the way.
bool Watcher::waitFor(Clock::time_point deadline, int fd, short events) {
  const Held state = held(tool_.seq());
  // The wake pipe, `fd`, and the outputs' own descriptors (the broker's connection).
  std::vector<pollfd> entries = {{wakeRead, POLLIN, 0}, {fd, events, 0}};
  std::vector<Output*> owners = {nullptr, nullptr};
  for (const auto& output : outputs_) {
    output->serve(state);
    deadline = std::min(deadline, output->nextDeadline());
    short wanted = 0;
    if (const int own = output->descriptor(wanted); own >= 0) {
      entries.push_back({own, wanted, 0});
      owners.push_back(output.get());
    }
  }
  if (fd < 0) {
    entries[1].fd = -1;  // poll passes over a negative descriptor
  }
  const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
  const int milliseconds =
      left <= 0 ? 0 : static_cast<int>(std::min(std::ceil(left * 1000), 3600000.0));
  const int ready = ::poll(entries.data(), static_cast<nfds_t>(entries.size()), milliseconds);
  if (ready > 0 && (entries[0].revents & POLLIN) != 0) {
    drainWake();
  }
  for (std::size_t i = 2; ready > 0 && i < entries.size(); ++i) {
    if (entries[i].revents != 0) {
      owners[i]->ready(entries[i].revents);
    }
  }
  for (const auto& output : outputs_) {
    output->serve(state);
  }
  if (theLog) {
    theLog->keepWithinBound();  // what a hook wrote, too
  }
  return ready > 0 && fd >= 0 && entries[1].revents != 0;
}

// Waits `seconds`, serving the outputs meanwhile, or until SIGINT, SIGTERM or SIGHUP.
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
  bool startedAgain = false;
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
    } else if (wrote < 0 && errno == EFBIG && theLog && !startedAgain) {
      theLog->startAgain();  // a file-size limit below the log's bound: a new file
      startedAgain = true;
    } else if (wrote < 0 && errno == EFBIG && theLog) {
      return;  // not even a new file takes it: the line is lost, the program goes on
    } else if (wrote < 0 && errno != EINTR && errno != EAGAIN) {
      throw OutputFailed{errno};
    }
  }
  if (theLog) {
    theLog->keepWithinBound();
  }
}

// Writes `text` only where stdout takes it at once (a line is less than a pipe takes whole):
// at a stop nobody may be reading any more.
void Watcher::writeNow(const std::string& text) {
  pollfd entry{STDOUT_FILENO, POLLOUT, 0};
  if (::poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT) != 0) {
    [[maybe_unused]] const ssize_t ignored = ::write(STDOUT_FILENO, text.data(), text.size());
  }
  if (theLog) {
    theLog->keepWithinBound();
  }
}

Held Watcher::held(std::int64_t seq) const {
  Held state;
  if (const std::optional<Reply>& last = tracker_.last()) {
    state.health = last->health;
    state.input = last->input;
    state.output = last->output;
    state.reply = last->line;
  }
  state.seq = seq;
  state.microphone = tracker_.microphone();
  state.speaker = tracker_.speaker();
  state.meetingApp = tracker_.meetingApp();
  state.lastComplete = lastComplete_;
  state.unknownFor = unknownFor_;
  state.since = since_;
  return state;
}

// Tells every output the events and the state after them; with health left out by --on, an
// unsupported Mac is still said once on stderr.
void Watcher::tell(const std::vector<Event>& events, std::int64_t seq) {
  if (events.empty()) {
    return;
  }
  since_ = utcTime();
  const Held state = held(seq);
  for (const auto& output : outputs_) {
    output->tell(events, state);
  }
  if ((options_.on & kindOf("health")) == 0) {
    for (const Event& event : events) {
      if (event.name == "health" && event.state == "unsupported" && !toldUnsupported_) {
        say("the tool answers \"unsupported\": this is not macOS 14.2 or later; said once, as "
            "--on leaves health out");
        toldUnsupported_ = true;
      }
    }
  }
}

bool Watcher::startTool() {
  std::string why;
  if (tool_.start(why)) {
    tracker_.newTool();
    return true;
  }
  ++failedStarts_;
  const bool last = options_.count != 0 && failedStarts_ >= options_.count;
  const ToolLife::Again again = tool_.failedStart(why);
  if (again.tell) {
    tell({{"restart", last ? why : why + "; trying again in " +
                                       std::to_string(static_cast<int>(again.wait)) + " s"}},
         tool_.seq());
  }
  if (!last) {
    pause(again.wait);
  }
  return false;
}

// A tool that answered is started again at once; one that never answered waits, doubling.
void Watcher::restart(const std::string& reason) {
  const bool last = options_.count != 0 && tool_.seq() >= options_.count;
  const ToolLife::Again again = tool_.restart(reason);
  if (again.tell) {
    tell({{"restart", again.wait == 0 || last ? reason
                                              : reason + "; starting it again in " +
                                                    std::to_string(static_cast<int>(again.wait)) +
                                                    " s"}},
         tool_.seq());
  }
  if (again.wait > 0 && !last) {
    pause(again.wait);
  }
}

// A reply: counted for the tool's life, held against blips, then taken and told.
void Watcher::take(const Reply& reply) {
  if (reply.health == "ok") {
    lastComplete_ = utcTime();
    toldUnknown_ = false;
  }
  unknownFor_ = reply.health == "unknown" ? unknownFor_ + 1 : 0;
  const std::optional<std::string> again = tool_.answered(reply);
  if (hold_.take(tracker_, reply, Clock::now())) {
    tell(tracker_.take(reply), reply.seq);
  }
  if (again) {
    if ((options_.on & kindOf("health")) == 0 && !toldUnknown_) {
      say("the tool " + *again + ", so it is started again; said once until a complete reply, "
          "as --on leaves health out");
      toldUnknown_ = true;
    }
    restart(*again);
  }
}

// At a stop: each output is told once more.
void Watcher::stopOutputs() {
  const Held state = held(tool_.seq());
  const std::string signal = signalName(stopSignal);
  for (const auto& output : outputs_) {
    output->stop(signal, state);
  }
}

// Lets the running hook end and what waits for it run (at a stop, the stop's run); says how
// long it waits for a run that was going at a signal, if asked to; a second signal ends the
// hook's group at once.
void Watcher::waitForHooks(bool sayWhatItWaitsFor) {
  const auto finishing = [this] {
    return std::any_of(outputs_.begin(), outputs_.end(),
                       [](const auto& output) { return output->finishing(); });
  };
  if (hook_ == nullptr) {
    while (finishing() && stopSignals < 2) {
      waitFor(Clock::time_point::max(), -1);
    }
    return;
  }
  HookRuns& runs = hook_->runs();
  runs.dropRetry();
  bool told = !sayWhatItWaitsFor;
  for (;;) {
    hook_->serve(held(tool_.seq()));
    if (!runs.running() && !hook_->stopPending() && !finishing()) {
      break;
    }
    if (stopSignals >= 2) {
      break;
    }
    if (!told) {
      char left[32];
      std::snprintf(left, sizeof left, "%.1f", runs.secondsLeft());
      if (runs.running()) {
        say(localDateTime() + " waiting up to " + left + " s for the hook for " +
            runs.runningFor() + " to end; a second signal ends it now");
      }
      told = true;
    }
    waitFor(Clock::time_point::max(), -1);
  }
  runs.endAll();  // the background jobs of earlier runs, and a hook a second signal ended
}

int Watcher::watch() {
  bool complete = false;  // a complete reply came
  try {
    for (;;) {
      if (stopSignal != 0 || (options_.count != 0 && (tool_.seq() >= options_.count ||
                                                      failedStarts_ >= options_.count))) {
        break;
      }
      if (!tool_.running() && !startTool()) {
        continue;
      }
      Reply reply;
      std::string why;
      const ToolLife::Got got = tool_.request(reply, why, Clock::time_point::max());
      if (got == ToolLife::Got::stopped) {
        break;
      }
      if (got != ToolLife::Got::reply) {
        restart(tool_.noReply(got, why));
        continue;
      }
      complete = complete || reply.health == "ok";
      const bool restarting = tool_.running();
      take(reply);
      if (restarting && !tool_.running()) {
        continue;  // a run of "unknown" ended it: the next one starts at once
      }
      if (options_.count == 0 || tool_.seq() < options_.count) {
        pause(options_.interval);
      }
    }
  } catch (const Stopped&) {
  }
  if (stopSignal != 0 && hook_ != nullptr) {
    hook_->runs().dropPending();
  }
  tool_.end(after(ToolLife::kEndBound));
  const bool hookWasRunning = hook_ != nullptr && hook_->runs().running();
  if (stopSignal != 0) {
    stopOutputs();
  }
  waitForHooks(stopSignal != 0 && hookWasRunning);
  if (stopSignal != 0) {
    return stopSignal == SIGINT ? 130 : 0;
  }
  const std::int64_t seq = tool_.seq();
  if (!complete) {
    say("no complete reply came in " + std::to_string(seq) + " request" + (seq == 1 ? "" : "s") +
        (failedStarts_ > 0 ? " and " + std::to_string(failedStarts_) + " failed start" +
                                 (failedStarts_ == 1 ? "" : "s")
                           : ""));
    return 1;
  }
  return 0;
}

// One look, asked again while the answer is "unknown", all within --timeout: the tool's end too.
int Watcher::once() {
  std::string why;
  std::optional<Reply> last;
  const Clock::time_point deadline = after(options_.timeout);
  bool failed = false;
  try {
    if (!tool_.start(why)) {
      say(why);
      failed = true;
    }
    while (!failed) {
      Reply reply;
      const ToolLife::Got got = tool_.request(reply, why, deadline);
      if (got == ToolLife::Got::reply) {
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
      if (got == ToolLife::Got::stopped || (got == ToolLife::Got::timedOut && last)) {
        break;
      }
      failed = true;
      say((got == ToolLife::Got::ended ? "the tool ended before it answered: " : "") +
          tool_.noReply(got, why));
    }
    tool_.end(deadline);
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
      writeOut(Lines::line(true, {"state", shown.health}, held(shown.seq)));
    } else {
      for (const Event& event : events) {
        writeOut(oneLine(event.name) + " " + oneLine(event.state) + "\n");
      }
    }
  } catch (const Stopped&) {
    tool_.end(Clock::now());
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

// --status: the running service's state, in --once's forms and statuses, with the time of its
// last complete reply; no service, said so, and its own status.
int printStatus(bool json) {
  std::string why;
  const std::string place = statePlace(why);
  if (place.empty()) {
    say(why);
    return kStatusNoService;
  }
  std::ifstream in(place);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const nlohmann::json state = nlohmann::json::parse(text, nullptr, false);
  const auto word = [&](const char* name) {
    return state.is_object() && state.contains(name) && state[name].is_string()
               ? state[name].get<std::string>()
               : std::string();
  };
  if (!in || text.empty()) {
    say("no service is running: none has kept its state in " + place);
    return kStatusNoService;
  }
  if (!state.is_object() || !state.contains("pid") || !state["pid"].is_number_integer() ||
      !state.contains("seq") || !state["seq"].is_number_integer() || word("health").empty()) {
    say("no service is running: " + place + " is not a state that a service of ours wrote");
    return kStatusNoService;
  }
  const long long pid = state["pid"];
  if (word("service") == "stopped") {
    say("no service is running: it stopped at " + word("time") + " (" + oneLine(word("stopped")) +
        ")");
    return kStatusNoService;
  }
  if (pid <= 0 || pid > 0x7fffffff ||
      (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
    say("no service is running: its process (" + std::to_string(pid) + ") has gone");
    return kStatusNoService;
  }
  const std::string health = word("health");
  std::string out;
  if (json) {
    nlohmann::ordered_json object;
    object["event"] = "state";
    object["state"] = health;
    object["time"] = word("time");
    object["seq"] = state["seq"];
    for (const char* name : {"health", "input", "output", "microphone", "speaker", "meetingApp"}) {
      object[name] = word(name);
    }
    object["lastComplete"] = word("lastComplete");
    out = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } else {
    out = "health " + oneLine(health) + "\n";
    if (word("microphone") != "unknown") {
      out += "microphone " + oneLine(word("microphone")) + "\nspeaker " +
             oneLine(word("speaker")) + "\nmeeting-app " + oneLine(word("meetingApp")) + "\n";
    }
    out += "last-complete " + (word("lastComplete").empty() ? "none" : oneLine(word("lastComplete"))) + "\n";
  }
  if (std::fputs(out.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "%s: cannot write: %s\n", kName, std::strerror(errno));
    return 1;
  }
  return health == "ok" ? kOnceComplete : health == "unsupported" ? kOnceUnsupported : kOnceUnknown;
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
    if (options.status) {
      return printStatus(options.json);
    }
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
