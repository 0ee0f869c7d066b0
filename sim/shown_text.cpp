#include <cstdio>

#include "service/shown_text.h"
#include "sim/scenario.h"

namespace quorelwatch::sim {
namespace {

std::pair<std::size_t, std::uint32_t> decodeOne(std::string_view text) {
  return decodeUtf8One(text);
}

// c is at most U+FFFF here: every character escaped lies in the Basic Multilingual Plane.
void appendEscape(std::string& out, std::uint32_t c) {
  char escape[16];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
  out += escape;
}

}  // namespace

bool escapedWhenShown(std::uint32_t c) { return quorelwatch::escapedWhenShown(c); }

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
