#pragma once

// What the tests of quorelwatch-events share: the programs they run, reading its lines, a folder
// of a test's own, and waiting for a process to be gone. Their targets define the programs' paths.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quorelwatch::testing {

inline const std::string kEvents = QUORELWATCH_EVENTS;
inline const std::string kSim = QUORELWATCH_SIM;
inline const std::string kScenarios = std::string(QUORELWATCH_SOURCE_DIR) + "/examples/scenarios";
// A tool that plays a script of replies and failures (see the script's own header).
inline const std::string kScriptedTool =
    std::string(QUORELWATCH_SOURCE_DIR) + "/tests/support/scripted_tool.sh";

inline ProgramRun events(const std::vector<std::string>& arguments) {
  return runProgram(kEvents, arguments);
}

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Whether `text` has the shape of `pattern`, where '9' stands for any digit.
inline bool shaped(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '9' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != pattern[i]) {
      return false;
    }
  }
  return true;
}

// The lines without their local date and time, which must be there.
inline std::vector<std::string> untimed(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : linesOf(text)) {
    EXPECT_TRUE(shaped(line.substr(0, 20), "9999-99-99 99:99:99 ")) << line;
    lines.push_back(line.substr(std::min<std::size_t>(20, line.size())));
  }
  return lines;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder of the test's own, removed with everything in it at the test's end.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/events-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(*this / name, std::ios::binary) << text;
    return *this / name;
  }

 private:
  std::string path_;
};

// Waits (a minute at most, against a hang) until `pid` is gone: no such process, or on Linux a
// zombie that only waits for its new parent (which, in a container, may never reap it).
inline bool goneWithin(pid_t pid, int hundredths = 6000) {
  for (int i = 0; i < hundredths; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
      return true;
    }
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (const std::size_t close = stat.rfind(')');
        close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
      return true;
    }
    ::usleep(10000);
  }
  return false;
}

// Where a running process is, as Linux tells it: its state, the kernel function it waits in,
// its system call, its descriptors and its children. Empty without /proc.
inline std::string whereItIs(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string where = "wchan: " + readFile(proc + "/wchan") + "\nsyscall: " +
                      readFile(proc + "/syscall") + "children: " +
                      readFile(proc + "/task/" + std::to_string(pid) + "/children") + "\n";
  for (const std::string& line : linesOf(readFile(proc + "/status"))) {
    if (line.rfind("State:", 0) == 0 || line.rfind("Sig", 0) == 0) {
      where += line + "\n";
    }
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
    where += "fd " + entry.path().filename().string() + " -> " +
             std::filesystem::read_symlink(entry.path(), error).string() + "\n";
  }
  return where;
}

// The pids in `file`, one a line.
inline std::vector<pid_t> pidsIn(const std::string& file) {
  std::vector<pid_t> pids;
  for (const std::string& line : linesOf(readFile(file))) {
    if (const pid_t pid = std::atoi(line.c_str()); pid > 0) {
      pids.push_back(pid);
    }
  }
  return pids;
}

}  // namespace quorelwatch::testing
