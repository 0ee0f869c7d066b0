#include "events/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace quorelwatch::events {
namespace {

// Takes getenv's result as it comes: an unset variable is null and an empty one begins with its
// terminator, so neither counts as absolute.
bool absolute(const char* path) { return path != nullptr && path[0] == '/'; }

// `path` with its "." and ".." parts and repeated slashes taken out by their words alone, as a
// property list must name it; links are kept.
std::string lexicallyNormal(const std::string& path) {
  std::vector<std::string> parts;
  // The bound is inclusive so that the part after the last slash is handled too; with no slash
  // left, `slash` becomes the size and the next start ends the loop. "/opt/x/../bin//tool" keeps
  // opt, bin and tool, giving "/opt/bin/tool".
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, slash - start);
    if (part == "..") {
      // At the root ".." has nothing to remove, so "/../a" becomes "/a".
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string normal;
  for (const std::string& part : parts) {
    normal += "/" + part;
  }
  return normal.empty() ? "/" : normal;
}

// `text` as XML character data; false when it holds what XML cannot carry (a control byte) or
// is not UTF-8.
bool xmlText(const std::string& text, std::string& out) {
  // After a false result `out` may still hold the part before the refused byte, so use it only
  // after true.
  out.clear();
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7f) {
      return false;
    }
    if (byte >= 0x80) {
      // Strict UTF-8: no overlong form, no surrogate, nothing past U+10FFFF, and none of the two
      // code points that XML has no place for (U+FFFE, U+FFFF).
      const int length = byte >= 0xc2 && byte <= 0xdf ? 2 : byte >= 0xe0 && byte <= 0xef ? 3
                         : byte >= 0xf0 && byte <= 0xf4 ? 4 : 0;
      if (length == 0 || at + length > text.size()) {
        return false;
      }
      // The shift leaves the lead byte's payload bits: 0x1f for two bytes, 0x0f for three, 0x07
      // for four. E2 80 A6 starts as 0x2, becomes 0x80, then 0x2026.
      std::uint32_t point = byte & (0xff >> (length + 1));
      for (int i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xc0) != 0x80) {
          return false;
        }
        point = (point << 6) | (next & 0x3f);
      }
      // Indexed by sequence length, the smallest code point that needs that many bytes. E0 80 80
      // decodes to 0, below 0x800, and is refused as overlong.
      const std::uint32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
      if (point < lowest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff) ||
          point == 0xfffe || point == 0xffff) {
        return false;
      }
      out.append(text, at, length);
      // The loop's own ++at steps over the last byte of the sequence.
      at += length - 1;
      continue;
    }
    // Quotes may stand as they are because the result goes between tags, not into an attribute
    // value.
    switch (byte) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += static_cast<char>(byte);
    }
  }
  return true;
}

// Opens the log without waiting (a FIFO with no reader fails at once, with ENXIO), and takes
// only a regular file; -1 with errno otherwise.
int openLog(const std::string& path) {
  std::error_code failed;
  const auto found = std::filesystem::status(path, failed);
  if (std::filesystem::exists(found) && !std::filesystem::is_regular_file(found)) {
    return -2;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    return -1;
  }
  if (!std::filesystem::is_regular_file(path, failed)) {
    ::close(fd);
    errno = failed ? failed.value() : EINVAL;
    return -2;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Puts `fd` on descriptors 1 and 2 (without close-on-exec: hooks write there too), and closes it.
bool putOnOutputs(int fd) {
  const bool put = ::dup2(fd, STDOUT_FILENO) == STDOUT_FILENO && ::dup2(fd, STDERR_FILENO) == STDERR_FILENO;
  ::close(fd);
  return put;
}

}  // namespace

std::string hookPlace(std::string& why) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (absolute(config)) {
    return std::string(config) + "/quorelwatch/hook";
  }
  const char* home = std::getenv("HOME");
  if (!absolute(home)) {
    why = "--service finds its hook in ~/.config/quorelwatch, and HOME is not an absolute path";
    return "";
  }
  return std::string(home) + "/.config/quorelwatch/hook";
}

std::string statePlace(std::string& why) {
  const char* home = std::getenv("HOME");
#ifdef __APPLE__
  const std::string folder = absolute(home) ? std::string(home) + "/Library/Caches/quorelwatch" : "";
#else
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const std::string folder = absolute(cache)  ? std::string(cache) + "/quorelwatch"
                             : absolute(home) ? std::string(home) + "/.cache/quorelwatch"
                                              : "";
#endif
  if (folder.empty()) {
    why = "the service's state is kept in the user's cache folder, and HOME is not an absolute path";
    return "";
  }
  return folder + "/state.json";
}

bool makeFolderOf(const std::string& file, std::string& why) {
  std::error_code failed;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), failed);
  if (failed) {
    why = "cannot make the folder of " + file + ": " + failed.message();
    return false;
  }
  return true;
}

std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    // A quote closes the word, adds an escaped quote and opens the word again; the shell takes
    // everything else between single quotes literally, "$" and line feeds included.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

std::string hookAt(const std::string& place) {
  const std::string word = shellQuoted(place);
  // A missing hook ends with status 0, so it does not look like a failure. exec replaces the
  // shell, which makes the hook's exit status the command's own.
  return "[ -e " + word + " ] || exit 0; exec " + word;
}

std::string ownPath(const char* argv0) {
  const std::string name = argv0 != nullptr ? argv0 : "";
  std::string path;
  if (name.find('/') != std::string::npos) {
    path = name;
  } else if (const char* search = std::getenv("PATH"); search != nullptr && !name.empty()) {
    const std::string entries = search;
    for (std::size_t start = 0; start <= entries.size();) {
      const std::size_t colon = std::min(entries.find(':', start), entries.size());
      const std::string directory = entries.substr(start, colon - start);
      const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) {
        path = candidate;
        break;
      }
      start = colon + 1;
    }
  }
  if (path.empty()) {
    return "";
  }
  if (path[0] != '/') {
    std::vector<char> here(4096);
    while (::getcwd(here.data(), here.size()) == nullptr) {
      if (errno != ERANGE || here.size() > (1u << 20)) {
        return "";
      }
      here.resize(here.size() * 2);
    }
    path = std::string(here.data()) + "/" + path;
  }
  // The folder as the file system has it, so that a ".." after a linked folder is the link's
  // target's parent; the program's own name stays as it was found (a link of Homebrew's stays
  // one). A folder that cannot be resolved is taken by its words.
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  std::error_code failed;
  if (const std::string resolved = std::filesystem::canonical(folder, failed).string(); !failed) {
    return (resolved == "/" ? "" : resolved) + path.substr(slash);
  }
  return lexicallyNormal(path);
}

std::string realOwnPath(const char* argv0) {
  const std::string path = ownPath(argv0);
  std::error_code failed;
  const std::string resolved = std::filesystem::canonical(path, failed).string();
  return path.empty() || failed ? path : resolved;
}

std::string launchAgent(const std::string& program, const std::string& home,
                        const std::string& hook, const std::string& config, std::string& why) {
  const std::string log = home + "/Library/Logs/quorelwatch-events.log";
  const std::string folder = program.substr(0, program.rfind('/'));
  // The program's folder, then Homebrew's folders where this Mac has them (as Homebrew's own
  // services get them: a hook calls programs from there even when we live elsewhere), then
  // launchd's own.
  if (folder.find(':') != std::string::npos) {
    why = "a LaunchAgent's PATH cannot hold the program's folder " + folder + ", which has a ':' in it";
    return "";
  }
  std::string path = folder.empty() ? "/" : folder;
  for (const char* brewed : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin",
                             "/usr/local/sbin"}) {
    std::error_code missing;
    if (brewed != folder && std::filesystem::is_directory(brewed, missing)) {
      path += std::string(":") + brewed;
    }
  }
  path += ":/usr/bin:/bin:/usr/sbin:/sbin";
  std::string shownProgram, shownLog, shownPath, shownHook, shownConfig;
  if (!xmlText(program, shownProgram) || !xmlText(log, shownLog) || !xmlText(path, shownPath) ||
      !xmlText(hook, shownHook) || !xmlText(config, shownConfig)) {
    why = "a LaunchAgent cannot name a path that holds a control byte or is not UTF-8";
    return "";
  }
  // A comment cannot hold "--".
  std::string commentHook;
  for (std::size_t at = 0; at < shownHook.size(); ++at) {
    commentHook += shownHook[at];
    if (shownHook[at] == '-' && at + 1 < shownHook.size() && shownHook[at + 1] == '-') {
      commentHook += ' ';
    }
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<!--\n"
         "  Starts quorelwatch-events at login, for this user. Its hook is the executable\n"
         "  " + commentHook + "\n"
         "  (without one it only logs). quorelwatch-events(1) tells how to install it.\n"
         "-->\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key>\n"
         "  <string>com.vantro.quorelwatch-events</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n"
         "    <string>" + shownProgram + "</string>\n"
         "    <string>--service</string>\n"
         "    <string>--log</string>\n"
         "    <string>" + shownLog + "</string>\n"
         "  </array>\n"
         "  <key>EnvironmentVariables</key>\n"
         "  <dict>\n"
         "    <key>PATH</key>\n"
         "    <string>" + shownPath + "</string>\n" +
         (config.empty() ? std::string()
                         : "    <key>XDG_CONFIG_HOME</key>\n    <string>" + shownConfig + "</string>\n") +
         "  </dict>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "  <key>KeepAlive</key>\n"
         "  <true/>\n"
         "</dict>\n"
         "</plist>\n";
}

std::optional<LogFile> LogFile::open(const std::string& path, std::string& why) {
  const int fd = openLog(path);
  if (fd == -2) {
    why = "the log " + path + " is not a regular file";
    return std::nullopt;
  }
  if (fd < 0 || !putOnOutputs(fd)) {
    why = "cannot open the log " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return LogFile(path);
}

void LogFile::keepWithinBound() {
  // A log that is no longer at its path (removed, or moved away by a rotation of someone
  // else's) is opened there again, so that the bound holds for what a user sees.
  std::error_code failed;
  if (!std::filesystem::equivalent(path_, "/dev/fd/" + std::to_string(STDOUT_FILENO), failed) ||
      failed) {
    if (const int fd = openLog(path_); fd >= 0) {
      putOnOutputs(fd);
    }
    return;
  }
  // The file's size: appended to, its end is where every write goes anyway.
  const off_t size = ::lseek(STDOUT_FILENO, 0, SEEK_END);
  if (size < 0 || size < kLogLimit) {
    return;
  }
  startAgain();
}

void LogFile::startAgain() {
  const std::string older = path_ + ".1";
  if (::rename(path_.c_str(), older.c_str()) != 0) {
    // The bound is kept all the same: the log starts again in place, and says so once.
    const int why = errno;
    [[maybe_unused]] const int ignored = ::ftruncate(STDOUT_FILENO, 0);
    if (!toldRotation_) {
      const std::string line = std::string("quorelwatch-events: cannot move the log to ") +
                               older + ": " + std::strerror(why) +
                               "; it starts again where it is, at 1 MiB each time\n";
      [[maybe_unused]] const ssize_t wrote = ::write(STDERR_FILENO, line.data(), line.size());
      toldRotation_ = true;
    }
    return;
  }
  toldRotation_ = false;
  if (const int fd = openLog(path_); fd >= 0) {
    putOnOutputs(fd);
  }
}

}  // namespace quorelwatch::events
