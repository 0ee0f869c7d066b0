#pragma once

// quorelwatch-events as a background service: the hook's one place, the LaunchAgent that starts
// it at login, and a log that stays within its bound for weeks.

#include <cstdint>
#include <optional>
#include <string>

namespace quorelwatch::events {

// The hook that --service runs: $XDG_CONFIG_HOME/quorelwatch/hook, or ~/.config/quorelwatch/hook
// when XDG_CONFIG_HOME is not an absolute path. Empty, with `why`, when HOME is not one either.
std::string hookPlace(std::string& why);

// Where the service keeps its state for --status: the user's cache folder's quorelwatch/state.json
// (~/Library/Caches on macOS; $XDG_CACHE_HOME, or ~/.cache, elsewhere). Empty, with `why`, when
// HOME is not an absolute path.
std::string statePlace(std::string& why);
// Makes the folder that holds `file`, and those above it; false with `why`.
bool makeFolderOf(const std::string& file, std::string& why);

// The shell command that runs the executable at `place` with no arguments, and nothing at all
// when there is nothing there.
std::string hookAt(const std::string& place);

// `text` as one word of /bin/sh, taken as it stands: 'it'\''s'.
std::string shellQuoted(const std::string& text);

// The path by which whoever started this program found it, absolute, its folder as the file
// system resolves it (links and ".." alike) and its own name kept (a link of Homebrew's in bin/
// stays through upgrades): argv[0] when it holds a slash, or else the entry of PATH that holds
// it. Empty when neither gives one.
std::string ownPath(const char* argv0);

// ownPath's file with every link resolved: where the program itself lies, and so the tool
// installed beside it, when only a link to it was put on PATH.
std::string realOwnPath(const char* argv0);

// The LaunchAgent, a property list, that starts the program at `program` at login with the hook
// of --service (at `hook`) and a log in ~/Library/Logs, with `program`'s folder ahead of
// launchd's PATH, and `config` as XDG_CONFIG_HOME when it is not empty (launchd's environment
// has none of the shell's). Empty, with `why`, when a path cannot stand in the list as it is.
std::string launchAgent(const std::string& program, const std::string& home,
                        const std::string& hook, const std::string& config, std::string& why);

// The log of --log: standard output and standard error (and so every hook's) appended to a file,
// which is moved to FILE.1 when it reaches kLogLimit, replacing the one before, and started
// anew: two files of at most kLogLimit each, and what one write or one run of a hook adds.
inline constexpr std::int64_t kLogLimit = 1 << 20;

class LogFile {
 public:
  // Opens `path`, a regular file (never waiting: a FIFO is refused), and puts it on descriptors
  // 1 and 2. Empty, with `why`, when it cannot.
  static std::optional<LogFile> open(const std::string& path, std::string& why);
  // Starts a new file when this one has reached the limit (where it cannot be moved to FILE.1,
  // it is emptied in place, said once), and opens the log at its path again when the file there
  // is no longer the one it writes (removed or moved away). Call it after each write and
  // whenever the loop wakes.
  void keepWithinBound();
  // Moves this file to FILE.1 (or, where it cannot, empties it) and starts a new one now: for a
  // write that a file-size limit refused.
  void startAgain();

 private:
  explicit LogFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
  bool toldRotation_ = false;  // a rotation that failed, said once until one succeeds
};

}  // namespace quorelwatch::events
