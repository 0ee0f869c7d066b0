#pragma once

// Runs a program with its stdin, stdout and stderr on pipes, for end-to-end tests.

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorelwatch::testing {

// How the child's standard input and output are handed over. The child always starts with
// every signal at its default disposition and none blocked, whatever the test process has set.
struct ChildOptions {
  enum class Input { pipe, closed, directory };
  Input input = Input::pipe;
  bool nonBlockingInput = false;   // O_NONBLOCK on the child's end of the stdin pipe
  bool nonBlockingOutput = false;  // O_NONBLOCK on the child's end of the stdout pipe
  bool fillableOutput = false;     // keeps a copy of that end for fillOutputPipe (non-blocking)
  bool closedOutput = false;       // the child starts with no descriptor 1
  bool brokenOutput = false;       // its stdout is a pipe whose reader has already gone
  bool closedErrors = false;       // the child starts with no descriptor 2
  bool ownProcessGroup = false;    // a group of its own, led by the child: kill(-pid, ...) is
                                   // then what a terminal's Ctrl-C sends to a foreground job
};

class ChildProcess {
 public:
  explicit ChildProcess(const std::string& program,
                        const std::vector<std::string>& arguments = {},
                        const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all of `bytes` to the child's stdin; false once the pipe is broken.
  bool write(std::string_view bytes);
  void closeInput();
  void closeOutput();  // stop reading the child's stdout: later writes of its fail
  // The next line of stdout without its "\n", or none at end of output or after the guard
  // timeout (which only stops a hung test, and is no measure of speed).
  std::optional<std::string> readLine(int guardMilliseconds = 30000);
  // The next line of stderr, as readLine reads stdout.
  std::optional<std::string> readErrorLine(int guardMilliseconds = 30000);
  // Everything left on stdout until it closes.
  std::string readRest();
  // Reads stdout until it closes, keeping none of it; gives how many bytes there were. (On
  // Linux a child's peak resident memory starts from its parent's: a parent that kept a large
  // output would show in the figures of every later child.)
  std::size_t skipRest();
  std::string readAllErrors();
  // Waits for the exit; gives the exit status, or -1 when the child was killed by a signal.
  int wait();
  // The signal that killed the child, once wait() has given -1; 0 otherwise.
  int terminatingSignal() const { return signal_; }
  pid_t pid() const { return pid_; }
  // What the child used (CPU time, peak resident memory), once wait() has returned.
  const struct rusage& usage() const { return usage_; }
  // The CPU time (user and system) the running child has used so far, in seconds; read from
  // the kernel's accounting, so it can be taken around a pause of the child's.
  double cpuSecondsSoFar() const;
  // Fills the child's stdout pipe from this side until it holds no more, so that the child's
  // next write meets a full pipe, then lets go of this side's copy. Needs fillableOutput. Gives
  // the number of bytes written, each a "\n": as many empty lines come before the child's own
  // output.
  std::size_t fillOutputPipe();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  int outWriter_ = -1;  // our copy of the child's end of stdout, for fillOutputPipe
  std::string pending_;
  std::string pendingErrors_;
  int signal_ = 0;
  struct rusage usage_ {};
};

// A program run to its end: its input written and closed, all it printed, its exit status.
struct ProgramRun {
  std::string out;
  std::string errors;
  int status;
};
ProgramRun runProgram(const std::string& program,
                      const std::vector<std::string>& arguments,
                      const std::string& input = "");

// The folder of this test's files: made with mkdtemp in the temporary folder (TMPDIR) at its
// first use, and removed with everything in it when the test's process ends.
const std::string& testFolder();

// A new file in the test's folder holding `text`; gives its path.
std::string writeTemporaryFile(const std::string& prefix, const std::string& text);

}  // namespace quorelwatch::testing
