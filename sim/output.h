#pragma once

// The helper programs' own output (help, version, the probe's look): every write and the final
// flush checked, as coreutils do. On failure one line on stderr naming the reason, and false.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace quorelwatch::sim {

// The one line for output that could not be written, with the reason when there is one.
inline void sayWriteError(const char* program, int error) {
  std::fprintf(stderr, "%s: write error%s%s\n", program, error != 0 ? ": " : "",
               error != 0 ? std::strerror(error) : "");
}

// `text`, then a flush (for what was written before too). Empty text only flushes.
inline bool writeOut(const char* program, std::string_view text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  const bool flushed = std::fflush(stdout) == 0;
  if (written && flushed && !std::ferror(stdout)) {
    return true;
  }
  sayWriteError(program, errno);
  return false;
}

// --help (-h) and --version stand alone, as the only argument: the usage or "NAME VERSION" on
// stdout, and 0 (1 when it cannot be written). Beside anything else they are a usage error,
// which `usageError` tells. None when the first argument is neither.
inline std::optional<int> standAloneOption(int argc,
                                           char** argv,
                                           const char* name,
                                           const char* version,
                                           const char* usage,
                                           int (*usageError)(const std::string&)) {
  if (argc < 2 || (std::strcmp(argv[1], "--help") != 0 && std::strcmp(argv[1], "-h") != 0 &&
                   std::strcmp(argv[1], "--version") != 0)) {
    return std::nullopt;
  }
  if (argc > 2) {
    return usageError(std::string(argv[1]) + " takes nothing beside it");
  }
  const std::string text = std::strcmp(argv[1], "--version") == 0
                               ? std::string(name) + " " + version + "\n"
                               : std::string(usage);
  return writeOut(name, text) ? 0 : 1;
}

}  // namespace quorelwatch::sim
