/*
 * Converts a CFString by its UTF-16 units, straight from the string's own buffer when
 * CoreFoundation exposes one and otherwise from a copy.
 */
#include "platform/macos/cf_string.h"

#include <cstdint>
#include <vector>

#include "platform/utf16.h"

namespace quorelwatch::macos {

static_assert(sizeof(UniChar) == sizeof(std::uint16_t));

std::string utf8Text(CFStringRef text) {
  if (text == nullptr) {
    return {};
  }
  const CFIndex length = CFStringGetLength(text);
  if (length <= 0) {
    return {};
  }
  // UniChar is UInt16, the type utf8FromUtf16 reads.
  if (const UniChar* direct = CFStringGetCharactersPtr(text)) {
    return platform::utf8FromUtf16(direct, static_cast<std::size_t>(length));
  }
  // CFStringGetCharactersPtr may return null for a valid string, so this path has to give the same
  // text.
  std::vector<UniChar> units(static_cast<std::size_t>(length));
  CFStringGetCharacters(text, CFRangeMake(0, length), units.data());
  return platform::utf8FromUtf16(units.data(), units.size());
}

}  // namespace quorelwatch::macos
