#pragma once

// Starting the tool and the hook, each in a process group of its own, with every signal at its
// default and none blocked, and none of our descriptors but the ones handed over.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace quorelwatch::events {

struct Tool {
  pid_t pid = -1;
  int input = -1;   // our end of its standard input
  int output = -1;  // our end of its standard output
};

// Starts `command` (searched on PATH when it has no "/"), its stderr ours; none with `why`.
std::optional<Tool> startTool(const std::vector<std::string>& command, std::string& why);

// Runs `command` through /bin/sh -c with `environment` (NAME=VALUE each), its stdin /dev/null
// and its stdout our stderr; -1 with `why`.
pid_t startHook(const std::string& command, const std::vector<std::string>& environment,
                std::string& why);

// The directory of this program's own executable (on Linux from /proc/self/exe; elsewhere from
// `argv0` as a shell or launchd gives it, searched on PATH when it has no "/"), or empty when it
// cannot be told.
std::string ownDirectory(const char* argv0);

// Waits for the child `pid` to end and reaps it; gives its wait status.
int reap(pid_t pid);

// A signal's name, as "SIGKILL"; its number for one without a name here.
std::string signalName(int signal);

// How a child ended, in words: "exited with status 3", "was killed by signal SIGKILL".
std::string ending(int status);

}  // namespace quorelwatch::events
