// quorelwatch-events [--interval SECONDS] [--timeout SECONDS] [--count N] [--json]
//                    [--exec COMMAND] [--exec-timeout SECONDS] [--restart-after-unknown N]
//                    [-- COMMAND [ARGUMENT ...]]
// quorelwatch-events --once [--json] [--timeout SECONDS] [-- COMMAND ...]
//
// A parent for people: starts quorelwatch (beside this program, or COMMAND), sends it a request
// every interval, and reports each change the replies show as a line, a JSON Lines object, or a
// run of the user's own command with the event in its environment. It starts the tool again as
// every parent of ours does (docs/embedding.md): when it ends, stalls, answers anything but the
// reply to its request, or stays "unknown" for a long run.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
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

#include "events/process.h"
#include "events/reply_events.h"
#include "service/decimal.h"
#include "service/last_words.h"

extern char** environ;

namespace quorelwatch::events {
namespace {

constexpr const char* kName = "quorelwatch-events";
constexpr const char* kUsage =
    "usage: quorelwatch-events [--interval SECONDS] [--timeout SECONDS] [--count N] [--json]\n"
    "                          [--exec COMMAND] [--exec-timeout SECONDS]\n"
    "                          [--restart-after-unknown N] [-- COMMAND [ARGUMENT ...]]\n"
    "       quorelwatch-events --once [--json] [--timeout SECONDS] [-- COMMAND [ARGUMENT ...]]\n"
    "       quorelwatch-events --help | --version\n";
constexpr const char* kHelp =
    "Starts quorelwatch (the one beside this program, or COMMAND), sends it a request every\n"
    "--interval seconds (1), and reports each change its replies show: microphone on/off,\n"
    "speaker on/off, meeting-app running/none/started/ended/changed, devices changed, health\n"
    "ok/unknown/unsupported, and restart (of the tool, with the reason). One line each with the\n"
    "local time, or with --json one JSON object each. --exec COMMAND runs COMMAND through\n"
    "/bin/sh -c for each event, with the event in its environment (QUORELWATCH_EVENT, _STATE,\n"
    "_MICROPHONE, _SPEAKER, _HEALTH, _REPLY), one at a time; events that come while it runs are\n"
    "coalesced into one more run with the latest state. --count N stops after N requests (0: at\n"
    "SIGINT or SIGTERM); --once prints the state and exits 0 with a complete reply, 1 otherwise.\n"
    "See man quorelwatch-events.\n";

constexpr double kEndBound = 1.0;       // seconds a tool whose input is closed may take to exit
constexpr double kLongestWait = 60.0;   // between starts that keep failing
constexpr long long kLongestRun = 3600; // "unknown" replies before a new tool, however doubled

using Clock = std::chrono::steady_clock;

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds));
}

// --- options

struct Options {
  double interval = 1;
  double timeout = 5;
  long long count = 0;
  bool json = false;
  bool once = false;
  std::optional<std::string> exec;
  double execTimeout = 30;
  long long restartAfterUnknown = 30;
  std::vector<std::string> command;
};

[[noreturn]] void usageError(const std::string& why) {
  std::fprintf(stderr, "%s: %s (%s --help tells the usage)\n", kName, why.c_str(), kName);
  std::exit(2);
}

std::string shownArgument(const std::string& text) {
  std::string shown;
  for (const unsigned char c : text.substr(0, 40)) {
    if (c < 0x20 || c == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      shown += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    } else {
      shown += static_cast<char>(c);
    }
  }
  return text.size() > 40 ? shown + "\xe2\x80\xa6" : shown;
}

double seconds(const std::string& option, const std::string& value, double low, bool lowAllowed,
               double high) {
  const double parsed = isDecimal(value, true) ? std::strtod(value.c_str(), nullptr) : -1;
  if (!(lowAllowed ? parsed >= low : parsed > low) || !(parsed <= high)) {
    usageError(option + " takes a number of seconds " +
               (lowAllowed ? "from " : "greater than ") + std::to_string(static_cast<int>(low)) +
               " to " + std::to_string(static_cast<int>(high)) + ", not " + shownArgument(value));
  }
  return parsed;
}

long long whole(const std::string& option, const std::string& value, long long high) {
  if (!isDecimal(value, false) || value.size() > 18 || std::stoll(value) > high) {
    usageError(option + " takes a whole number from 0 to " + std::to_string(high) + ", not " +
               shownArgument(value));
  }
  return std::stoll(value);
}

Options parse(int argc, char** argv) {
  Options options;
  std::vector<std::string> named;
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                    std::strcmp(argv[1], "--version") == 0)) {
    if (argc > 2) {
      usageError(std::string(argv[1]) + " takes nothing beside it");
    }
    const bool help = std::strcmp(argv[1], "--version") != 0;
    const std::string text =
        help ? std::string(kUsage) + kHelp : std::string(kName) + " " + QUORELWATCH_VERSION + "\n";
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
      std::fprintf(stderr, "%s: cannot write: %s\n", kName, std::strerror(errno));
      std::exit(1);
    }
    std::exit(0);
  }
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--") {
      options.command.assign(argv + i + 1, argv + argc);
      if (options.command.empty()) {
        usageError("-- needs the command to start after it");
      }
      break;
    }
    std::optional<std::string> attached;
    if (argument.rfind("--", 0) == 0) {
      if (const std::size_t equals = argument.find('='); equals != std::string::npos) {
        attached = argument.substr(equals + 1);
        argument.resize(equals);
      }
    }
    static const char* const kValued[] = {"--interval", "--timeout", "--count", "--exec",
                                          "--exec-timeout", "--restart-after-unknown"};
    static const char* const kFlags[] = {"--json", "--once"};
    const bool valued = std::find_if(std::begin(kValued), std::end(kValued), [&](const char* o) {
                          return argument == o;
                        }) != std::end(kValued);
    const bool flag = std::find_if(std::begin(kFlags), std::end(kFlags), [&](const char* o) {
                        return argument == o;
                      }) != std::end(kFlags);
    if (argument == "--help" || argument == "-h" || argument == "--version") {
      usageError(argument + " takes nothing beside it");
    }
    if (!valued && !flag) {
      usageError(argument.rfind("-", 0) == 0 ? "unknown option " + shownArgument(argument)
                                             : "the command to start goes after --, not " +
                                                   shownArgument(argument));
    }
    if (std::find(named.begin(), named.end(), argument) != named.end()) {
      usageError(argument + " is named twice");
    }
    named.push_back(argument);
    if (flag) {
      if (attached) {
        usageError(argument + " takes no value");
      }
      (argument == "--json" ? options.json : options.once) = true;
      continue;
    }
    if (!attached && i + 1 >= argc) {
      usageError(argument + " needs a value");
    }
    const std::string value = attached ? *attached : argv[++i];
    if (argument == "--interval") {
      options.interval = seconds(argument, value, 0, true, 86400);
    } else if (argument == "--timeout") {
      options.timeout = seconds(argument, value, 0, false, 86400);
    } else if (argument == "--exec-timeout") {
      options.execTimeout = seconds(argument, value, 0, false, 86400);
    } else if (argument == "--count") {
      options.count = whole(argument, value, 1000000000000LL);
    } else if (argument == "--restart-after-unknown") {
      options.restartAfterUnknown = whole(argument, value, 1000000000000LL);
    } else if (value.empty()) {
      usageError("--exec needs a command");
    } else {
      options.exec = value;
    }
  }
  if (options.once) {
    for (const char* other : {"--interval", "--count", "--exec", "--exec-timeout",
                              "--restart-after-unknown"}) {
      if (std::find(named.begin(), named.end(), other) != named.end()) {
        usageError(std::string("--once takes one look; ") + other + " goes without it");
      }
    }
  }
  if (!options.exec && std::find(named.begin(), named.end(), "--exec-timeout") != named.end()) {
    usageError("--exec-timeout goes with --exec");
  }
  if (options.command.empty()) {
    const std::string directory = ownDirectory(argv[0]);
    options.command = {(directory.empty() ? std::string(".") : directory) + "/quorelwatch"};
  }
  return options;
}

// --- output

// Ends the program as the output's state says: a reader that has gone, in silence; any other
// failure to write, in one line. Both with status 1.
[[noreturn]] void outputFailed(int error) {
  if (error != EPIPE) {
    std::fprintf(stderr, "%s: cannot write: %s\n", kName, std::strerror(error));
  }
  std::_Exit(1);
}

void writeOut(const std::string& text) {
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t wrote = ::write(STDOUT_FILENO, left.data(), left.size());
    if (wrote > 0) {
      left.remove_prefix(static_cast<std::size_t>(wrote));
    } else if (wrote < 0 && errno == EAGAIN) {
      pollfd entry{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&entry, 1, -1);
    } else if (wrote < 0 && errno != EINTR) {
      outputFailed(errno);
    }
  }
}

void say(const std::string& line) {
  std::fprintf(stderr, "%s: %s\n", kName, line.c_str());
}

std::string utcTime() {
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

std::string localTime() {
  const std::time_t seconds = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&seconds, &parts);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

// One JSON Lines object: the event, and the reply's health, input and output.
void writeJson(const Event& event, std::int64_t seq, const Reply& reply) {
  nlohmann::ordered_json object;
  object["event"] = event.name;
  object["state"] = event.state;
  object["time"] = utcTime();
  object["seq"] = seq;
  object["health"] = reply.health;
  object["input"] = reply.input;
  object["output"] = reply.output;
  writeOut(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

// --- signals: each handled one wakes the loop through a pipe

volatile sig_atomic_t stopSignal = 0;
int wakeRead = -1;
int wakeWrite = -1;

void onSignal(int signal) {
  const int saved = errno;
  if (signal == SIGINT || signal == SIGTERM) {
    if (stopSignal == 0) {
      stopSignal = signal;
    }
  }
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(wakeWrite, &byte, 1);
  errno = saved;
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
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGCHLD}) {
    ::sigaction(signal, &action, nullptr);
  }
  ::signal(SIGPIPE, SIG_IGN);
}

void drainWake() {
  char bytes[64];
  while (::read(wakeRead, bytes, sizeof bytes) > 0) {
  }
}

// Waits for the wake pipe or `fd` (when not -1) until `deadline`; true when `fd` is readable.
bool waitUntil(Clock::time_point deadline, int fd) {
  const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
  const int milliseconds =
      left <= 0 ? 0 : static_cast<int>(std::min(std::ceil(left * 1000), 3600000.0));
  pollfd entries[2] = {{wakeRead, POLLIN, 0}, {fd, POLLIN, 0}};
  const int ready = ::poll(entries, fd >= 0 ? 2 : 1, milliseconds);
  if (ready > 0 && (entries[0].revents & POLLIN) != 0) {
    drainWake();
  }
  return ready > 0 && fd >= 0 && entries[1].revents != 0;
}

// --- the watcher

class Watcher {
 public:
  explicit Watcher(const Options& options)
      : options_(options), run_(options.restartAfterUnknown) {}

  int watch();
  int once();

 private:
  // The tool
  bool start(std::string& why);
  std::optional<int> endTool(bool onItsOwn = false);
  void restart(const std::string& reason);
  enum class Got { reply, ended, notAReply, timedOut, stopped };
  Got request(Reply& reply, std::string& why);

  // Events
  void report(const Event& event, const std::optional<Reply>& reply, std::int64_t seq);
  void pause(double seconds);
  void reportRestart(const std::string& reason);

  // The hook
  void runHook(const Event& event);
  void startHookFor(const Event& event);
  void reapHook(bool waitForIt);
  std::vector<std::string> hookEnvironment(const Event& event) const;

  const Options& options_;
  Tracker tracker_;
  std::optional<Tool> tool_;
  std::string pending_;  // what the tool wrote after the last whole line
  bool answered_ = false;  // the running tool gave a reply
  std::int64_t seq_ = 0;
  double wait_ = 1;  // before the next start, while starts keep failing
  std::string lastFailure_;  // told once while starts keep failing
  long long unknownRun_ = 0;
  long long run_;  // "unknown" replies in a row before a new tool

  pid_t hook_ = -1;
  Clock::time_point hookDeadline_;
  std::optional<Event> hookPending_;
};

bool Watcher::start(std::string& why) {
  tool_ = startTool(options_.command, why);
  if (!tool_) {
    why = "cannot start " + options_.command[0] + ": " + why;
    return false;
  }
  pending_.clear();
  answered_ = false;
  tracker_.newTool();
  return true;
}

// Gives the tool a second to exit (its input closed first, unless it is to end on its own),
// then kills its whole group and reaps it. Gives its status when it exited within that second.
std::optional<int> Watcher::endTool(bool onItsOwn) {
  if (!tool_) {
    return std::nullopt;
  }
  if (!onItsOwn) {
    ::close(tool_->input);
  }
  const Clock::time_point deadline = after(kEndBound);
  int status = 0;
  pid_t got = 0;
  while ((got = ::waitpid(tool_->pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    waitUntil(std::min(deadline, after(0.01)), -1);
  }
  ::kill(-tool_->pid, SIGKILL);  // the tool if it is still there, and whatever it started
  if (got == 0) {
    while (::waitpid(tool_->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (onItsOwn) {
    ::close(tool_->input);
  }
  ::close(tool_->output);
  const bool exited = got == tool_->pid;
  tool_.reset();
  return exited ? std::optional<int>(status) : std::nullopt;
}

void Watcher::reportRestart(const std::string& reason) {
  report({"restart", reason}, tracker_.last(), seq_);
}

// Waits `seconds`, whatever wakes the loop meanwhile (a hook's end is taken as it comes), or
// until SIGINT or SIGTERM.
void Watcher::pause(double seconds) {
  const Clock::time_point until = after(seconds);
  while (stopSignal == 0 && Clock::now() < until) {
    reapHook(false);
    waitUntil(hook_ > 0 ? std::min(until, hookDeadline_) : until, -1);
  }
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
  const bool last = options_.count != 0 && seq_ >= options_.count;
  if (reason != lastFailure_) {
    reportRestart(last ? reason
                       : reason + "; starting it again in " +
                             std::to_string(static_cast<int>(wait_)) + " s");
    lastFailure_ = reason;
  }
  if (!last) {
    pause(wait_);
    wait_ = std::min(wait_ * 2, kLongestWait);
  }
}

Watcher::Got Watcher::request(Reply& reply, std::string& why) {
  const std::int64_t seq = ++seq_;
  const std::string line = std::to_string(seq) + "\n";
  const ssize_t wrote = ::write(tool_->input, line.data(), line.size());
  if (wrote < 0 && errno != EPIPE && errno != EAGAIN) {
    why = std::strerror(errno);
    return Got::ended;
  }
  const Clock::time_point deadline = after(options_.timeout);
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
    if (stopSignal != 0) {
      return Got::stopped;
    }
    if (Clock::now() >= deadline) {
      return Got::timedOut;
    }
    reapHook(false);
    const Clock::time_point wake = hook_ > 0 ? std::min(deadline, hookDeadline_) : deadline;
    if (waitUntil(wake, tool_->output)) {
      char buffer[4096];
      const ssize_t got = ::read(tool_->output, buffer, sizeof buffer);
      if (got > 0) {
        pending_.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        return Got::ended;
      }
    }
  }
}

void Watcher::report(const Event& event, const std::optional<Reply>& reply, std::int64_t seq) {
  if (options_.json) {
    writeJson(event, seq, reply ? *reply : Reply{0, "unknown", "unknown", "unknown", "", "", ""});
  } else {
    writeOut(localTime() + " " + event.name + " " + event.state + "\n");
  }
  if (options_.exec) {
    runHook(event);
  }
}

std::vector<std::string> Watcher::hookEnvironment(const Event& event) const {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "QUORELWATCH_", 12) != 0) {
      environment.emplace_back(*entry);
    }
  }
  const std::optional<Reply>& last = tracker_.last();
  environment.push_back("QUORELWATCH_EVENT=" + event.name);
  environment.push_back("QUORELWATCH_STATE=" + event.state);
  environment.push_back("QUORELWATCH_MICROPHONE=" + tracker_.microphone());
  environment.push_back("QUORELWATCH_SPEAKER=" + tracker_.speaker());
  environment.push_back("QUORELWATCH_HEALTH=" + tracker_.health());
  environment.push_back("QUORELWATCH_REPLY=" + (last ? last->line : std::string()));
  return environment;
}

// One hook at a time: an event that comes while one runs waits, and only the latest does.
void Watcher::runHook(const Event& event) {
  reapHook(false);
  if (hook_ > 0) {
    hookPending_ = event;
    return;
  }
  startHookFor(event);
}

void Watcher::startHookFor(const Event& event) {
  std::string why;
  hook_ = startHook(*options_.exec, hookEnvironment(event), why);
  if (hook_ < 0) {
    say("cannot run the hook: " + why);
    return;
  }
  hookDeadline_ = after(options_.execTimeout);
}

// Takes the hook's ending if it has ended (or, with `waitForIt`, once it has, within its
// timeout); a hook past its timeout has its group ended. Runs the pending event next.
void Watcher::reapHook(bool waitForIt) {
  while (hook_ > 0) {
    int status = 0;
    const pid_t got = ::waitpid(hook_, &status, WNOHANG);
    if (got == hook_) {
      ::kill(-hook_, SIGKILL);  // what it left running in its group goes with it
      hook_ = -1;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        say("the hook " + ending(status));
      }
    } else if (Clock::now() >= hookDeadline_) {
      ::kill(-hook_, SIGKILL);
      while (::waitpid(hook_, &status, 0) < 0 && errno == EINTR) {
      }
      say("the hook ran longer than " + nlohmann::json(options_.execTimeout).dump() +
          " s; its process group was ended");
      hook_ = -1;
    } else if (waitForIt) {
      waitUntil(std::min(hookDeadline_, after(0.01)), -1);
      continue;
    } else {
      return;
    }
    if (hookPending_) {
      const Event next = *hookPending_;
      hookPending_.reset();
      startHookFor(next);
    }
  }
}

int Watcher::watch() {
  const auto finish = [&](bool pendingToo) {
    endTool();
    if (!pendingToo) {
      hookPending_.reset();
    }
    reapHook(true);
  };
  while (options_.count == 0 || seq_ < options_.count) {
    if (stopSignal != 0) {
      break;
    }
    Reply reply;
    std::string why;
    if (!tool_ && !start(why)) {
      if (why != lastFailure_) {
        reportRestart(why + "; trying again in " + std::to_string(static_cast<int>(wait_)) + " s");
        lastFailure_ = why;
      }
      pause(wait_);
      wait_ = std::min(wait_ * 2, kLongestWait);
      continue;
    }
    const Got got = request(reply, why);
    if (got == Got::stopped) {
      break;
    }
    if (got == Got::ended) {
      const std::optional<int> status = endTool(true);
      restart(status ? "the tool " + ending(*status) : "the tool closed its output");
      continue;
    }
    if (got == Got::timedOut) {
      restart("no reply within " + nlohmann::json(options_.timeout).dump() + " s");
      continue;
    }
    if (got == Got::notAReply) {
      restart("not a reply (" + why + ")");
      continue;
    }
    answered_ = true;
    wait_ = 1;
    lastFailure_.clear();
    for (const Event& event : tracker_.take(reply)) {
      report(event, reply, reply.seq);
    }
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
  if (stopSignal != 0) {
    finish(false);
    return stopSignal == SIGINT ? 130 : 0;
  }
  finish(true);
  return 0;
}

int Watcher::once() {
  std::string why;
  Reply reply;
  Got got = Got::ended;
  if (!start(why)) {
    say(why);
  } else {
    got = request(reply, why);
    endTool();
    if (got == Got::timedOut) {
      say("no reply within " + nlohmann::json(options_.timeout).dump() + " s");
    } else if (got == Got::notAReply) {
      say("not a reply (" + why + ")");
    } else if (got == Got::ended) {
      say("the tool ended before it answered");
    }
  }
  if (got != Got::reply) {
    reply = Reply{};
    reply.seq = 1;
    reply.health = reply.input = reply.output = "unknown";
  }
  if (options_.json) {
    writeJson({"state", reply.health}, reply.seq, reply);
  } else {
    Tracker fresh;
    for (const Event& event : fresh.take(reply)) {
      writeOut(localTime() + " " + event.name + " " + event.state + "\n");
    }
  }
  if (stopSignal != 0) {
    return stopSignal == SIGINT ? 130 : 0;
  }
  return got == Got::reply && reply.health == "ok" ? 0 : 1;
}

}  // namespace
}  // namespace quorelwatch::events

int main(int argc, char** argv) {
  using namespace quorelwatch::events;
  quorelwatch::endEveryExceptionInOneLine("quorelwatch-events: not enough memory\n",
                                          "quorelwatch-events: stopped by an internal error\n");
  try {
    const Options options = parse(argc, argv);
    installSignals();
    Watcher watcher(options);
    return options.once ? watcher.once() : watcher.watch();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: not enough memory\n", kName);
    return 2;
  } catch (const std::exception&) {
    std::fprintf(stderr, "%s: stopped by an internal error\n", kName);
    return 2;
  }
}
