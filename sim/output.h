#pragma once

// The helper programs' own output (help, version, the probe's look): every write and the final
// flush checked, as coreutils do. On failure one line on stderr naming the reason, and false.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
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

// Out of memory where no exception may pass (a destructor that allocates as it frees, a JSON
// value's), a program would abort: it is the same lack of memory, and gets the program's one
// line ("PROGRAM: not enough memory") and exit status 2. Anything else still aborts. `line` must
// outlive the program: a string literal.
inline const char* outOfMemoryLine = nullptr;

[[noreturn]] inline void endOutOfMemoryOrAbort() {
  if (const std::exception_ptr current = std::current_exception(); current && outOfMemoryLine) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      [[maybe_unused]] const ssize_t written =
          ::write(STDERR_FILENO, outOfMemoryLine, std::strlen(outOfMemoryLine));
      std::_Exit(2);
    } catch (...) {
    }
  }
  std::abort();
}

inline void endOutOfMemoryInOneLine(const char* line) {
  outOfMemoryLine = line;
  std::set_terminate(endOutOfMemoryOrAbort);
}

}  // namespace quorelwatch::sim
