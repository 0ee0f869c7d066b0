#include "events/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "events/service.h"


// POSIX leaves this declaration to the program. The tool is given our environment as it is; the
// hook gets only the list passed to startHook.
extern char** environ;

namespace quorelwatch::events {
namespace {

// A pipe whose ends are close-on-exec, so that no child but the one it is handed to keeps one.
bool closeOnExecPipe(int ends[2]) {
  if (::pipe(ends) != 0) {
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    ::fcntl(ends[i], F_SETFD, FD_CLOEXEC);
  }
  return true;
}

// Held in a type of its own so that the early returns of the two starters release it too.
struct Attributes {
  posix_spawnattr_t attributes;
  Attributes() {
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    // Ignored signals and the blocked mask are passed on through exec, so without these two sets a
    // child could start deaf to signals that we ignore or block.
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // 0 makes a new group whose id is the child's own pid, so a signal to that group also reaches
    // what the child starts.
    posix_spawnattr_setpgroup(&attributes, 0);
    // The three settings above have no effect unless their flags are set here.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  ~Attributes() { posix_spawnattr_destroy(&attributes); }
};

struct Actions {
  posix_spawn_file_actions_t actions;
  Actions() { posix_spawn_file_actions_init(&actions); }
  ~Actions() { posix_spawn_file_actions_destroy(&actions); }
};

// The pointers lead into the strings of `arguments`, which must outlive the result and stay
// unchanged. The null at the end is how the spawn calls find the length. startHook uses it for the
// environment as well.
std::vector<char*> argumentVector(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

std::optional<Tool> startTool(const std::vector<std::string>& command, std::string& why) {
  int input[2];
  int output[2];
  if (!closeOnExecPipe(input)) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  if (!closeOnExecPipe(output)) {
    // errno is read before the closes, which could change it.
    why = std::strerror(errno);
    ::close(input[0]);
    ::close(input[1]);
    return std::nullopt;
  }
  Actions actions;
  // A descriptor made by dup2 is not close-on-exec, so the child keeps these as its standard input
  // and output while the pipe ends they were copied from close.
  posix_spawn_file_actions_adddup2(&actions.actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions.actions, output[1], STDOUT_FILENO);
  Attributes attributes;
  // `command` must not be empty, or argv[0] would be null; parseOptions always fills it.
  std::vector<char*> argv = argumentVector(command);
  pid_t pid = -1;
  // The spawn calls return the error number itself and need not set errno, hence strerror(failed)
  // below.
  const int failed = ::posix_spawnp(&pid, argv[0], &actions.actions, &attributes.attributes,
                                    argv.data(), environ);
  ::close(input[0]);
  ::close(output[1]);
  // The child's ends are closed by now, on success and failure alike. If we kept output[1],
  // reading the tool's output would never reach its end after the tool died.
  if (failed != 0) {
    why = std::strerror(failed);
    ::close(input[1]);
    ::close(output[0]);
    return std::nullopt;
  }
  // Our end of its input never blocks us: a tool that stops reading is one that stalls.
  ::fcntl(input[1], F_SETFL, ::fcntl(input[1], F_GETFL) | O_NONBLOCK);
  return Tool{pid, input[1], output[0]};
}

pid_t startHook(const std::string& command, const std::vector<std::string>& environment,
                std::string& why) {
  Actions actions;
  posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Our stdout carries the event lines, so the hook's output is kept out of it.
  posix_spawn_file_actions_adddup2(&actions.actions, STDERR_FILENO, STDOUT_FILENO);
  Attributes attributes;
  // A named variable and not a temporary, because argv points into it until the spawn is done.
  std::vector<std::string> arguments = {"/bin/sh", "-c", command};
  std::vector<char*> argv = argumentVector(arguments);
  std::vector<char*> envp = argumentVector(environment);
  pid_t pid = -1;
  const int failed =
      ::posix_spawn(&pid, "/bin/sh", &actions.actions, &attributes.attributes, argv.data(),
                    envp.data());
  if (failed != 0) {
    why = std::strerror(failed);
    return -1;
  }
  return pid;
}

std::string ownDirectory(const char* argv0) {
  std::string path;
#ifdef __linux__
  (void)argv0;
  char resolved[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", resolved, sizeof resolved - 1);
  if (length <= 0) {
    return "";
  }
  path.assign(resolved, static_cast<std::size_t>(length));
#else
  // Where whoever started us found us (the path it gave, or the PATH entry that holds the name,
  // as a shell or launchd starts a program), its links resolved: a link put alone in ~/bin
  // leads to the folder that holds the tool too, as Homebrew's Cellar does.
  path = realOwnPath(argv0);
#endif
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

int reap(pid_t pid) {
  int status = 0;
  // A signal that arrives during the wait only interrupts it, so the wait starts again. `pid` must
  // be a child of ours not yet reaped: on other errors the loop ends with the status still 0.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string signalName(int signal) {
  // Our own names, the same words on every system (strsignal's differ: "Killed" here, "Killed:
  // 9" on macOS); the numbers behind them are the system's own.
  static constexpr struct {
    int number;
    const char* name;
  } kNames[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGCHLD, "SIGCHLD"},
      {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"}, {SIGTTIN, "SIGTTIN"},
      {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
      {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"}, {SIGSYS, "SIGSYS"},
  };
  for (const auto& known : kNames) {
    if (known.number == signal) {
      return known.name;
    }
  }
  return std::to_string(signal);
}

// `status` is a wait status as reap gives it, not an exit code; each value is read only after the
// test that makes it meaningful.
std::string ending(int status) {
  if (WIFEXITED(status)) {
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "was killed by signal " + signalName(WTERMSIG(status));
  }
  return "ended";
}

}  // namespace quorelwatch::events
