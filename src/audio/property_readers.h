#pragma once

// Typed reads of one property each. Every failure, whatever its cause, is thrown as
// MonitorError::unavailable; statuses, sizes and string references stay inside.

#include <cstdint>
#include <string>
#include <vector>

#include "audio/audio_object.h"

namespace quorelwatch::audio {

// The program's one error. It carries nothing but the fact that it was thrown.
enum class MonitorError { unavailable };

// The selector with scope 'glob' and element 0: every address the program uses.
platform::AudioObjectPropertyAddress address(PropertySelector selector);

// A list of object ids, in the order delivered. Throws when the property is missing, either
// call fails, or the announced size is not a whole number of ids. Makes no data read for an
// announced size of 0. A read that returns fewer bytes gives the ids it filled.
std::vector<AudioObjectID> objectList(platform::AudioSystem& audio,
                                      AudioObjectID object,
                                      PropertySelector selector);
// The same list put at the end of `ids`, read in place there; `ids` is as it was when this
// throws.
void appendObjectList(platform::AudioSystem& audio,
                      AudioObjectID object,
                      PropertySelector selector,
                      std::vector<AudioObjectID>& ids);

// One 32-bit value. Throws when the property is missing or the read fails.
std::uint32_t number(platform::AudioSystem& audio, AudioObjectID object, PropertySelector selector);

// One text, every character kept (U+0000 included). Asks for no has-property first; throws
// when the read fails. A successful read that hands back no reference gives the empty text.
// The reference is released exactly once, on every path.
std::string string(platform::AudioSystem& audio, AudioObjectID object, PropertySelector selector);

}  // namespace quorelwatch::audio
