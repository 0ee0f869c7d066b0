#pragma once

// A benchmark's count argument: a whole number from 1 to `most`, or none for anything else.

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace quorelwatch::bench {

// A count from 1 to `most`, written as plain decimal digits: no blank, no sign, nothing after.
inline std::optional<long long> countArgument(const char* text, long long most = 1LL << 40) {
  if (*text < '0' || *text > '9') {
    return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > most) {
    return std::nullopt;
  }
  return value;
}

// The text of a refused count for a one-line message: quoted, cut after 20 characters.
inline std::string shownArgument(const char* text) {
  std::string shown(text);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '?';
    }
  }
  if (shown.size() > 20) {
    shown.resize(20);
    shown.append("...");
  }
  shown.insert(shown.begin(), '\'');
  shown.push_back('\'');
  return shown;
}

}  // namespace quorelwatch::bench
