#include <cstdio>

#include "sim/scenario.h"

namespace quorelwatch::sim {
namespace {

// The length of the well-formed UTF-8 sequence that starts `text` and its code point, or a
// length of 0 where none starts there (a stray byte, an overlong form, a surrogate, too large).
std::pair<std::size_t, std::uint32_t> decodeOne(std::string_view text) {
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

// c is at most U+FFFF here: every character escaped lies in the Basic Multilingual Plane.
void appendEscape(std::string& out, std::uint32_t c) {
  char escape[16];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
  out += escape;
}

}  // namespace

bool escapedWhenShown(std::uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string printable(std::string_view text, std::size_t limit) {
  std::string shown;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (characters == limit) {
      shown += "\u2026";
      break;
    }
    const auto [length, c] = decodeOne(text.substr(i));
    if (length == 0) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[i]));
      shown += escape;
      i += 1;
    } else if (escapedWhenShown(c)) {
      appendEscape(shown, c);
      i += length;
    } else {
      shown.append(text.substr(i, length));
      i += length;
    }
    ++characters;
  }
  return shown;
}

std::string escapedJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    const auto [length, c] = decodeOne(json.substr(i));
    // JSON's own characters are ASCII: what is escaped here only ever stands inside a string.
    if (length != 0 && c >= 0x20 && escapedWhenShown(c)) {
      appendEscape(out, c);
      i += length;
    } else {
      const std::size_t taken = length == 0 ? 1 : length;
      out.append(json.substr(i, taken));
      i += taken;
    }
  }
  return out;
}

}  // namespace quorelwatch::sim
