#pragma once

// UTF-16 code units to UTF-8, for the texts the platform hands over as UTF-16 (CFString and
// NSString). Every unit is accounted for: U+0000 is kept like any other character, and a
// surrogate half without its partner becomes U+FFFD. Nothing is ever cut short.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorelwatch::platform {

inline std::string utf8FromUtf16(const std::uint16_t* units, std::size_t count) {
  std::string text;
  text.reserve(count);
  const auto put = [&text](std::uint32_t c) {
    if (c < 0x80) {
      text.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      text.push_back(static_cast<char>(0xC0 | (c >> 6)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      text.push_back(static_cast<char>(0xE0 | (c >> 12)));
      text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      text.push_back(static_cast<char>(0xF0 | (c >> 18)));
      text.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  };
  constexpr std::uint32_t kReplacement = 0xFFFD;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        put(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
        ++i;
      } else {
        put(kReplacement);
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      put(kReplacement);
    } else {
      put(unit);
    }
  }
  return text;
}

}  // namespace quorelwatch::platform
