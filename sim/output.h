#pragma once

// The helper programs' own output (help, version, the probe's look): every write and the final
// flush checked, as coreutils do. On failure one line on stderr naming the reason, and false.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quorelwatch::sim {

inline bool writeOut(const char* program, std::string_view text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  const bool flushed = std::fflush(stdout) == 0;
  if (written && flushed && !std::ferror(stdout)) {
    return true;
  }
  const int error = errno;
  std::fprintf(stderr, "%s: write error%s%s\n", program, error != 0 ? ": " : "",
               error != 0 ? std::strerror(error) : "");
  return false;
}

}  // namespace quorelwatch::sim
