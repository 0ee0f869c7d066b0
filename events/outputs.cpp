#include "events/outputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "events/text.h"

extern char** environ;

namespace quorelwatch::events {

void putHeld(nlohmann::ordered_json& object, const Held& state) {
  object["seq"] = state.seq;
  object["health"] = state.health;
  object["input"] = state.input;
  object["output"] = state.output;
  object["microphone"] = state.microphone;
  object["speaker"] = state.speaker;
  object["meetingApp"] = state.meetingApp;
}

// --- Lines

std::string Lines::line(bool json, const Event& event, const Held& state) {
  if (!json) {
    return localDateTime() + " " + oneLine(event.name) + " " + oneLine(event.state) + "\n";
  }
  const bool stop = event.name == "stop";
  nlohmann::ordered_json object;
  object["event"] = event.name;
  object["state"] = event.state;
  object["time"] = utcTime();
  putHeld(object, state);
  if (stop) {
    object["microphone"] = "off";
    object["speaker"] = "off";
  }
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void Lines::tell(const std::vector<Event>& events, const Held& state) {
  for (const Event& event : events) {
    if ((kindOf(event.name) & on_) != 0) {
      write_(line(json_, event, state));
    }
  }
}

void Lines::stop(const std::string& signal, const Held& state) {
  writeNow_(line(json_, {"stop", signal}, state));
}

// --- Hook

Hook::Hook(const std::string& command, double timeout, Kinds on, std::string place,
           std::function<void(const std::string&)> say)
    : on_(on),
      place_(std::move(place)),
      runs_(
          command, timeout, [this](const HookRun& run) { return environment(run); },
          std::move(say)) {}

std::vector<std::string> Hook::environment(const HookRun& run) const {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "QUORELWATCH_", 12) != 0) {
      environment.emplace_back(*entry);
    }
  }
  environment.push_back("QUORELWATCH_EVENT=" + run.latest.name);
  environment.push_back("QUORELWATCH_STATE=" + run.latest.state);
  environment.push_back("QUORELWATCH_CHANGED=" + kindList(run.changed));
  environment.push_back("QUORELWATCH_MICROPHONE=" + (run.stop ? "off" : current_.microphone));
  environment.push_back("QUORELWATCH_SPEAKER=" + (run.stop ? "off" : current_.speaker));
  environment.push_back("QUORELWATCH_MEETING_APP=" + current_.meetingApp);
  environment.push_back("QUORELWATCH_HEALTH=" + current_.health);
  environment.push_back("QUORELWATCH_TIME=" + run.time);
  environment.push_back("QUORELWATCH_SEQ=" + std::to_string(run.seq));
  environment.push_back("QUORELWATCH_REPLY=" + current_.reply);
  return environment;
}

void Hook::tell(const std::vector<Event>& events, const Held& state) {
  current_ = state;
  HookRun run;
  run.seq = state.seq;
  for (const Event& event : events) {
    if ((kindOf(event.name) & on_) != 0) {
      run.changed |= kindOf(event.name);
      run.latest = event;
      run.time = utcTime();
    }
  }
  if (run.changed != 0) {
    runs_.add(run);
  }
}

void Hook::stop(const std::string& signal, const Held& state) {
  current_ = state;
  runs_.dropPending();
  stopRun_ = HookRun{kEveryKind, {"stop", signal}, state.seq, utcTime(), true};
  serve(state);
}

// The hook's file as it is now (its size and its last change, to the nanosecond where the file
// system keeps them): none when it is not there.
static std::optional<std::string> identityOf(const std::string& place) {
  std::error_code failed;
  const auto changed = std::filesystem::last_write_time(place, failed);
  if (failed) {
    return std::nullopt;
  }
  const auto size = std::filesystem::file_size(place, failed);
  return std::to_string(static_cast<unsigned long long>(failed ? 0 : size)) + ":" +
         std::to_string(static_cast<long long>(changed.time_since_epoch().count()));
}

void Hook::serve(const Held& state) {
  current_ = state;
  runs_.service();
  if (stopRun_) {
    if (!runs_.running()) {
      runs_.add(*stopRun_);
      stopRun_.reset();
    }
    return;
  }
  if (place_.empty()) {
    return;
  }
  const std::optional<std::string> now = identityOf(place_);
  if (now == identity_) {
    return;
  }
  identity_ = now;
  if (!now) {
    return;
  }
  // Installed or replaced: its first run carries the whole state, at once when a reply has
  // told it, else with the first reply's events.
  runs_.hookIsNew();
  if (!state.reply.empty()) {
    runs_.add(HookRun{kEveryKind, {"state", state.health}, state.seq, utcTime(), false});
  }
}

// --- StateFile

std::string StateFile::text(const Held& state, pid_t pid, const std::string& stopped) {
  nlohmann::ordered_json object;
  object["service"] = stopped.empty() ? "running" : "stopped";
  if (!stopped.empty()) {
    object["stopped"] = stopped;
  }
  object["pid"] = pid;
  object["time"] = utcTime();
  putHeld(object, state);
  object["lastComplete"] = state.lastComplete;
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void StateFile::write(const Held& state, const std::string& stopped) {
  const std::string body = text(state, ::getpid(), stopped);
  const std::string temporary = path_ + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool done = fd >= 0;
  for (std::size_t at = 0; done && at < body.size();) {
    const ssize_t wrote = ::write(fd, body.data() + at, body.size() - at);
    if (wrote > 0) {
      at += static_cast<std::size_t>(wrote);
    } else if (wrote < 0 && errno != EINTR) {
      done = false;
    }
  }
  const int error = done ? 0 : errno;
  if (fd >= 0 && ::close(fd) != 0 && done) {
    done = false;
  }
  done = done && ::rename(temporary.c_str(), path_.c_str()) == 0;
  if (!done) {
    const int why = error != 0 ? error : errno;
    ::unlink(temporary.c_str());
    if (!failing_) {
      say_(localDateTime() + " cannot write the state file " + path_ + ": " +
           std::strerror(why) + "; said once, until it can again");
    }
    failing_ = true;
    return;
  }
  failing_ = false;
  written_ = Clock::now();
  lastComplete_ = state.lastComplete;
}

void StateFile::tell(const std::vector<Event>& /*events*/, const Held& state) {
  write(state, "");
}

void StateFile::stop(const std::string& signal, const Held& state) { write(state, signal); }

void StateFile::serve(const Held& state) {
  if (!state.reply.empty() && (written_ == Clock::time_point{} ||
                        (state.lastComplete != lastComplete_ &&
                         Clock::now() - written_ >= std::chrono::duration<double>(kStateRefresh)))) {
    write(state, "");
  }
}

}  // namespace quorelwatch::events
