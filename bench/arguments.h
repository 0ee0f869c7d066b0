#pragma once

// A benchmark's count argument: a whole number from 1 to `most`, or none for anything else.

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace quorelwatch::bench {

inline std::optional<long long> countArgument(const char* text, long long most = 1LL << 40) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > most) {
    return std::nullopt;
  }
  return value;
}

}  // namespace quorelwatch::bench
