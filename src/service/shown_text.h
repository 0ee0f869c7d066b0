#pragma once

// What every program of ours escapes when it shows a text on a line: the characters that would
// change how the line reads (controls, C1 controls, line and paragraph separators, the marks and
// overrides of bidirectional text), and the decoding of UTF-8 that finds them. Header-only, for
// the programs that link no library of the tool's.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace quorelwatch {

// The length of the well-formed UTF-8 sequence that starts `text` and its code point, or a
// length of 0 where none starts there (a stray byte, an overlong form, a surrogate, too large).
inline std::pair<std::size_t, std::uint32_t> decodeUtf8One(std::string_view text) {
  const auto byte = static_cast<unsigned char>(text[0]);
  if (byte < 0x80) {
    return {1, byte};
  }
  if (byte < 0xC2 || byte > 0xF4) {
    return {0, 0};
  }
  const std::size_t length = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
  std::uint32_t c = byte & (0x3F >> (length - 1));
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = k < text.size() ? static_cast<unsigned char>(text[k]) : 0;
    if ((next & 0xC0) != 0x80) {
      return {0, 0};
    }
    c = (c << 6) | (next & 0x3F);
  }
  const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    return {0, 0};
  }
  return {length, c};
}

// Whether a shown line writes `c` as an escape: the C0 and C1 controls and DEL, the Arabic
// letter mark, the left-to-right and right-to-left marks, the line and paragraph separators,
// the bidirectional embeddings, overrides and isolates.
inline bool escapedWhenShown(std::uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace quorelwatch
