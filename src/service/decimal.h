#pragma once

// The numbers that the programs' options take: decimal as a person writes them, one grammar
// for every option of every program.

#include <string_view>

namespace quorelwatch {

// Digits, and for a real number a point and more digits after them: 2, 0.5, 10.25. No sign, no
// exponent, no point without digits on both sides (.5 and 5. are refused), no hexadecimal, no
// infinity or NaN, nothing after the number.
inline bool isDecimal(std::string_view text, bool real) {
  std::size_t at = 0;
  const auto digits = [&] {
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      ++at;
    }
    return at > start;
  };
  if (!digits()) {
    return false;
  }
  if (real && at < text.size() && text[at] == '.') {
    ++at;
    if (!digits()) {
      return false;
    }
  }
  return at == text.size();
}

}  // namespace quorelwatch
