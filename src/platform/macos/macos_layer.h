#pragma once

// Factories of the macOS layer, for host_platform.mm. Included only by the layer's own sources.

#include <memory>

#include "platform/audio_system.h"
#include "platform/serial_queue.h"
#include "platform/workspace.h"

namespace quorelwatch::macos {

// CoreAudio's audio object interface, forwarded call for call.
std::unique_ptr<platform::AudioSystem> makeCoreAudioSystem();
// A libdispatch serial queue with the default settings, or null when it cannot be made.
// Listeners registered with the audio system above need a queue from here.
std::unique_ptr<platform::SerialQueue> makeDispatchSerialQueue(const char* label);
// NSWorkspace and NSRunningApplication.
std::unique_ptr<platform::Workspace> makeAppKitWorkspace();

}  // namespace quorelwatch::macos
