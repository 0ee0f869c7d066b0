/*
 * Starts a child program with its standard streams on pipes and lets a test feed it, read it,
 * starve it or block it. The constructor builds three pipes, spawns the child and keeps only the
 * parent's ends. Line reads take bytes in blocks and park the surplus in a pending buffer per
 * stream, which the read-to-end methods empty first, so both kinds of read can be mixed without
 * losing bytes. Reads to the end finish only when the last writer has closed its end, so which
 * process holds which descriptor matters throughout. The usual order is write, close the input,
 * read, then wait.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#ifdef __APPLE__
#include <libproc.h>
#include <mach/mach_time.h>
#include <sys/proc_info.h>
#endif

extern char** environ;

namespace quorelwatch::testing {
namespace {

// A pipe whose ends are not inherited by the child beyond the three it is given.
void makePipe(int ends[2]) {
  if (::pipe(ends) != 0 || ::fcntl(ends[0], F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
}

// Sets the descriptor to -1, so a second close does nothing and cannot hit a number that has since
// been given to another file.
void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw std::runtime_error("fcntl failed");
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program,
                           const std::vector<std::string>& arguments,
                           const ChildOptions& options) {
  // Our own writes to a child that has gone must fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  makePipe(in);
  makePipe(out);
  makePipe(err);
  if (options.brokenOutput) {
    closeFd(out[0]);  // every write of the child's to stdout fails with EPIPE
  }
  // O_NONBLOCK belongs to the open pipe end, not to the descriptor number, so setting it here also
  // holds for the duplicate that becomes the child's stdin.
  if (options.nonBlockingInput) {
    setNonBlocking(in[0]);
  }
  if (options.nonBlockingOutput || options.fillableOutput) {
    setNonBlocking(out[1]);
  }
  // The actions run in the child before the program starts. A duplicate made by dup2 does not
  // carry FD_CLOEXEC, so descriptors 0 to 2 stay open while the original pipe ends close.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (options.input) {
    case ChildOptions::Input::pipe:
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
      break;
    case ChildOptions::Input::closed:
      posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
      break;
    case ChildOptions::Input::directory:
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/", O_RDONLY | O_DIRECTORY, 0);
      break;
  }
  if (options.closedOutput) {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  }
  if (options.closedErrors) {
    posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  }
  // The child must not inherit what this test process has done to its signals (SIGPIPE is
  // ignored above): every signal at its default, none blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.ownProcessGroup) {
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  // The signal sets and the process group stored above take effect only through these flags.
  posix_spawnattr_setflags(&attributes, flags);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  // The program is taken as a path, with no search of PATH. An error comes back as the return
  // value, not in errno.
  const int failed =
      ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  // The parent's copies of the child's ends must go, or reading to the end would wait on a writer
  // in this very process. With fillableOutput one copy stays, so fillOutputPipe has to run before
  // stdout is read to its end.
  if (options.fillableOutput) {
    outWriter_ = out[1];  // the same open pipe end as the child's stdout
  } else {
    ::close(out[1]);
  }
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (failed != 0) {
    throw std::runtime_error("cannot start " + program);
  }
}

ChildProcess::~ChildProcess() {
  closeFd(outWriter_);
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  // After wait() the pid is -1, and kill(-1, ...) would signal every process this user may signal.
  // Otherwise the child is killed and reaped, leaving no zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// A pipe may take only part of the bytes, so the loop drops what was taken and offers the rest.
bool ChildProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::closeInput() {
  closeFd(in_);
}

void ChildProcess::closeOutput() {
  closeFd(out_);
}

namespace {

// The next line of `fd` without its "\n", keeping what follows it in `pending`.
std::optional<std::string> nextLine(int fd, std::string& pending, int guardMilliseconds) {
  for (;;) {
    // One read may bring several lines, so the buffer is searched before polling: "ab\ncd" gives
    // "ab" and leaves "cd" for the next call.
    if (const auto lf = pending.find('\n'); lf != std::string::npos) {
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      return line;
    }
    pollfd p{fd, POLLIN, 0};
    // The guard starts afresh at each poll, so it limits each wait for bytes, not the whole line.
    const int ready = ::poll(&p, 1, guardMilliseconds);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return std::nullopt;
    }
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A last line without its line feed is not returned here; it stays in `pending`, where a read
    // to the end finds it.
    if (n <= 0) {
      return std::nullopt;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::string> ChildProcess::readLine(int guardMilliseconds) {
  return nextLine(out_, pending_, guardMilliseconds);
}

std::optional<std::string> ChildProcess::readErrorLine(int guardMilliseconds) {
  return nextLine(err_, pendingErrors_, guardMilliseconds);
}

namespace {
// Reads `fd` to its end, appending what it reads to `kept` unless that is null. Gives the number
// of bytes read.
std::size_t drain(int fd, std::string* kept) {
  std::size_t total = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return total;
    }
    total += static_cast<std::size_t>(n);
    if (kept != nullptr) {
      kept->append(buffer, static_cast<std::size_t>(n));
    }
  }
}
}  // namespace

std::string ChildProcess::readRest() {
  std::string rest = std::move(pending_);
  pending_.clear();
  drain(out_, &rest);
  return rest;
}

std::size_t ChildProcess::skipRest() {
  const std::size_t skipped = pending_.size();
  pending_.clear();
  return skipped + drain(out_, nullptr);
}

std::string ChildProcess::readAllErrors() {
  std::string rest = std::move(pendingErrors_);
  pendingErrors_.clear();
  drain(err_, &rest);
  return rest;
}

double ChildProcess::cpuSecondsSoFar() const {
#ifdef __APPLE__
  proc_taskinfo info{};
  if (::proc_pidinfo(pid_, PROC_PIDTASKINFO, 0, &info, sizeof info) != sizeof info) {
    throw std::runtime_error("proc_pidinfo failed");
  }
  // The task's times are in Mach absolute time units, which are nanoseconds on Intel only.
  mach_timebase_info_data_t timebase{};
  ::mach_timebase_info(&timebase);
  const double ticks = static_cast<double>(info.pti_total_user + info.pti_total_system);
  return ticks * timebase.numer / timebase.denom / 1e9;
#else
  std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
  const std::string stat{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The name may hold a ')' too, so the last one in the text marks its end.
  const std::size_t nameEnd = stat.rfind(')');  // the command name may hold blanks
  if (nameEnd == std::string::npos) {
    throw std::runtime_error("no /proc/PID/stat");
  }
  // After the name: state, then ten fields, then utime and stime, in clock ticks.
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string skipped;
  for (int i = 0; i < 11; ++i) {
    fields >> skipped;
  }
  double user = 0;
  double system = 0;
  fields >> user >> system;
  // For example, 150 user and 50 system ticks at 100 ticks a second give 2.0 seconds.
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
#endif
}

std::size_t ChildProcess::fillOutputPipe() {
  if (outWriter_ < 0) {
    throw std::runtime_error("fillOutputPipe needs fillableOutput, once");
  }
  const std::string lines(4096, '\n');
  std::size_t written = 0;
  // The chunk only shrinks, from 4096 by halves to 1 and then 0, so the loop ends once the pipe
  // refuses even a single byte. The descriptor is non-blocking, hence EAGAIN instead of a hang.
  for (std::size_t chunk = lines.size(); chunk > 0;) {
    const ssize_t n = ::write(outWriter_, lines.data(), chunk);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      chunk /= 2;  // what is left may still take a smaller write
    } else if (!(n < 0 && errno == EINTR)) {
      throw std::runtime_error("cannot fill the pipe");
    }
  }
  closeFd(outWriter_);  // the end of the child's output is its own again
  return written;
}

// Call it once, since wait4 with a pid of -1 would reap any child. An exit with status 3 gives 3;
// a death by SIGKILL gives -1 and leaves 9 in `signal_`.
int ChildProcess::wait() {
  int status = 0;
  while (::wait4(pid_, &status, 0, &usage_) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  pid_ = -1;
  signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProgramRun runProgram(const std::string& program,
                      const std::vector<std::string>& arguments,
                      const std::string& input) {
  ChildProcess child(program, arguments);
  child.write(input);
  // Closing gives the child its end of input; a program that reads to the end would otherwise
  // never finish, nor would readRest.
  child.closeInput();
  ProgramRun result;
  result.out = child.readRest();
  result.errors = child.readAllErrors();
  // Waiting comes last, because a child blocked on a full pipe cannot exit until its output is
  // read.
  result.status = child.wait();
  return result;
}

namespace {

class OwnFolder {
 public:
  OwnFolder() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/quorelwatch-test-XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
  }
  ~OwnFolder() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

const std::string& testFolder() {
  static const OwnFolder folder;
  return folder.path();
}

std::string writeTemporaryFile(const std::string& prefix, const std::string& text) {
  static int counter = 0;
  // One counter serves all prefixes, so names never repeat within the process: "a" then "b" give
  // a-1.json and b-2.json.
  const std::string path = testFolder() + "/" + prefix + "-" + std::to_string(++counter) + ".json";
  // The unnamed stream closes at the end of the statement, so the text is flushed before the path
  // is returned.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

}  // namespace quorelwatch::testing
