#pragma once

// The numbers that the programs' options take: decimal as a person writes them.

#include <string_view>

namespace quorelwatch {

// Digits, and for a real number a fraction and an exponent: no sign, no hexadecimal, no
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
    digits();
  }
  if (real && at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      ++at;
    }
    if (!digits()) {
      return false;
    }
  }
  return at == text.size();
}

}  // namespace quorelwatch
