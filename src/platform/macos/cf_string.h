#pragma once

// CFString (and NSString, toll-free bridged to it) to UTF-8, for the macOS layer alone.

#include <CoreFoundation/CoreFoundation.h>

#include <string>

namespace quorelwatch::macos {

// Every character of `text`, read by its length, never through a C string that would stop at
// U+0000: U+0000 is kept, an unpaired UTF-16 half becomes U+FFFD. Null gives the empty text.
std::string utf8Text(CFStringRef text);

}  // namespace quorelwatch::macos
