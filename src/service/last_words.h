#pragma once

// How a program ends when an exception gets past everything that handles one (a destructor
// that allocates as it frees, a thread's work, a value written where no exception may pass): one
// line of the program's own words on stderr and exit status 2, never an abort with a library's
// message or none. Running out of memory is told as such; anything else is an internal error.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace quorelwatch {

// The lines, set once at start-up; they must outlive the program.
inline const char* lastWordsOutOfMemory = nullptr;
inline const char* lastWordsInternalError = nullptr;

[[noreturn]] inline void sayLastWordsAndExit() {
  const char* line = lastWordsInternalError;
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      line = lastWordsOutOfMemory;
    } catch (...) {
    }
  }
  if (line != nullptr) {
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, std::strlen(line));
  }
  std::_Exit(2);
}

// `outOfMemory` and `internalError` are whole lines ("PROGRAM: not enough memory\n"): string
// literals.
inline void endEveryExceptionInOneLine(const char* outOfMemory, const char* internalError) {
  lastWordsOutOfMemory = outOfMemory;
  lastWordsInternalError = internalError;
  std::set_terminate(sayLastWordsAndExit);
}

}  // namespace quorelwatch
