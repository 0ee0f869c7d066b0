#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/macos/macos_layer.h"

namespace quorelwatch::macos {
namespace {

static_assert(sizeof(platform::AudioObjectPropertyAddress) == sizeof(AudioObjectPropertyAddress));
static_assert(sizeof(platform::StringReference) == sizeof(CFStringRef));

AudioObjectPropertyAddress native(const platform::AudioObjectPropertyAddress& address) {
  return {address.selector, address.scope, address.element};
}

class DispatchSerialQueue final : public platform::SerialQueue {
 public:
  // DISPATCH_QUEUE_SERIAL: serial, active at once, no QoS, autorelease frequency inherit,
  // no target queue.
  explicit DispatchSerialQueue(const char* label)
      : queue_(dispatch_queue_create(label, DISPATCH_QUEUE_SERIAL)) {}

  void async(std::function<void()> work) override {
    auto shared = std::make_shared<std::function<void()>>(std::move(work));
    dispatch_async(queue_, ^{
      (*shared)();
    });
  }

  dispatch_queue_t native() const { return queue_; }

 private:
  dispatch_queue_t queue_;  // owned under ARC
};

class CoreAudioSystem final : public platform::AudioSystem {
 public:
  bool hasProperty(platform::AudioObjectID object,
                   const platform::AudioObjectPropertyAddress& address) override {
    const AudioObjectPropertyAddress a = native(address);
    return AudioObjectHasProperty(object, &a);
  }

  platform::Status getPropertyDataSize(platform::AudioObjectID object,
                                       const platform::AudioObjectPropertyAddress& address,
                                       std::uint32_t qualifierSize,
                                       const void* qualifier,
                                       std::uint32_t& size) override {
    const AudioObjectPropertyAddress a = native(address);
    UInt32 dataSize = size;
    const OSStatus status = AudioObjectGetPropertyDataSize(object, &a, qualifierSize, qualifier,
                                                           &dataSize);
    size = dataSize;
    return status;
  }

  platform::Status getPropertyData(platform::AudioObjectID object,
                                   const platform::AudioObjectPropertyAddress& address,
                                   std::uint32_t qualifierSize,
                                   const void* qualifier,
                                   std::uint32_t& size,
                                   void* data) override {
    const AudioObjectPropertyAddress a = native(address);
    UInt32 dataSize = size;
    const OSStatus status =
        AudioObjectGetPropertyData(object, &a, qualifierSize, qualifier, &dataSize, data);
    size = dataSize;
    return status;
  }

  platform::Status addPropertyListener(platform::AudioObjectID object,
                                       const platform::AudioObjectPropertyAddress& address,
                                       platform::SerialQueue& queue,
                                       platform::PropertyListener listener) override {
    auto* dispatchQueue = dynamic_cast<DispatchSerialQueue*>(&queue);
    if (dispatchQueue == nullptr) {
      return kAudioHardwareIllegalOperationError;
    }
    const AudioObjectPropertyAddress a = native(address);
    // The block holds the listener; the audio system keeps its own copy of the block.
    auto shared = std::make_shared<platform::PropertyListener>(std::move(listener));
    AudioObjectPropertyListenerBlock block =
        ^(UInt32 count, const AudioObjectPropertyAddress* addresses) {
          (*shared)(count, reinterpret_cast<const platform::AudioObjectPropertyAddress*>(addresses));
        };
    return AudioObjectAddPropertyListenerBlock(object, &a, dispatchQueue->native(), block);
  }

  // Left alone, the HAL delivers notifications through the main thread's run loop, which this
  // program never runs; a NULL run loop makes it use a thread of its own.
  platform::Status prepareListenerDelivery() override {
    const AudioObjectPropertyAddress a = {kAudioHardwarePropertyRunLoop,
                                          kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
    CFRunLoopRef none = nullptr;
    return AudioObjectSetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, sizeof none,
                                      &none);
  }

  std::string stringText(platform::StringReference reference) override {
    const auto text = static_cast<CFStringRef>(reference);
    if (text == nullptr) {
      return {};
    }
    if (const char* direct = CFStringGetCStringPtr(text, kCFStringEncodingUTF8)) {
      return direct;
    }
    const CFIndex length = CFStringGetLength(text);
    const CFIndex capacity = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
    std::vector<char> buffer(static_cast<std::size_t>(capacity), '\0');
    if (!CFStringGetCString(text, buffer.data(), capacity, kCFStringEncodingUTF8)) {
      return {};
    }
    return buffer.data();
  }

  void releaseString(platform::StringReference reference) override {
    if (reference != nullptr) {
      CFRelease(static_cast<CFTypeRef>(reference));
    }
  }
};

}  // namespace

std::unique_ptr<platform::AudioSystem> makeCoreAudioSystem() {
  return std::make_unique<CoreAudioSystem>();
}

std::unique_ptr<platform::SerialQueue> makeDispatchSerialQueue(const char* label) {
  return std::make_unique<DispatchSerialQueue>(label);
}

}  // namespace quorelwatch::macos
