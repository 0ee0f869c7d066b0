#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "audio/audio_object.h"
#include "platform/macos/cf_string.h"
#include "platform/macos/macos_layer.h"

#if !__has_feature(objc_arc)
#error "the macOS layer owns its queues and blocks under ARC: build with -fobjc-arc"
#endif

namespace quorelwatch::macos {
namespace {

// The codes the portable code uses are the SDK's.
static_assert(platform::kSystemObject == kAudioObjectSystemObject);
static_assert(platform::kScopeGlobal == kAudioObjectPropertyScopeGlobal);
static_assert(platform::kScopeInput == kAudioObjectPropertyScopeInput);
static_assert(platform::kScopeOutput == kAudioObjectPropertyScopeOutput);
static_assert(platform::kElementMain == kAudioObjectPropertyElementMain);
static_assert(audio::kDevices == kAudioHardwarePropertyDevices);
static_assert(audio::kProcessObjectList == kAudioHardwarePropertyProcessObjectList);
static_assert(audio::kDefaultInputDevice == kAudioHardwarePropertyDefaultInputDevice);
static_assert(audio::kDefaultOutputDevice == kAudioHardwarePropertyDefaultOutputDevice);
static_assert(audio::kDefaultSystemOutputDevice ==
              kAudioHardwarePropertyDefaultSystemOutputDevice);
static_assert(audio::kServiceRestarted == kAudioHardwarePropertyServiceRestarted);
static_assert(audio::kIsRunningInput == kAudioProcessPropertyIsRunningInput);
static_assert(audio::kIsRunningOutput == kAudioProcessPropertyIsRunningOutput);
static_assert(audio::kProcessPID == kAudioProcessPropertyPID);
static_assert(audio::kProcessBundleID == kAudioProcessPropertyBundleID);
static_assert(audio::kProcessDevices == kAudioProcessPropertyDevices);
static_assert(audio::kDeviceIsAlive == kAudioDevicePropertyDeviceIsAlive);

// The portable address record is the SDK's, field for field.
using PortableAddress = platform::AudioObjectPropertyAddress;
static_assert(sizeof(PortableAddress) == sizeof(AudioObjectPropertyAddress));
static_assert(alignof(PortableAddress) == alignof(AudioObjectPropertyAddress));
static_assert(offsetof(PortableAddress, selector) == offsetof(AudioObjectPropertyAddress, mSelector));
static_assert(offsetof(PortableAddress, scope) == offsetof(AudioObjectPropertyAddress, mScope));
static_assert(offsetof(PortableAddress, element) == offsetof(AudioObjectPropertyAddress, mElement));
static_assert(sizeof(PortableAddress::selector) == sizeof(AudioObjectPropertySelector));
static_assert(sizeof(PortableAddress::scope) == sizeof(AudioObjectPropertyScope));
static_assert(sizeof(PortableAddress::element) == sizeof(AudioObjectPropertyElement));
static_assert(sizeof(platform::StringReference) == sizeof(CFStringRef));
static_assert(sizeof(platform::Status) == sizeof(OSStatus));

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
    // The block holds the listener and the queue; the audio system keeps its own copy of the
    // block, so a notification that comes while the program exits still finds both alive.
    auto shared = std::make_shared<platform::PropertyListener>(std::move(listener));
    dispatch_queue_t target = dispatchQueue->native();
    AudioObjectPropertyListenerBlock block =
        ^(UInt32 count, const AudioObjectPropertyAddress* addresses) {
          (void)target;  // captured, and so retained, for the life of the block
          (*shared)(count, reinterpret_cast<const platform::AudioObjectPropertyAddress*>(addresses));
        };
    return AudioObjectAddPropertyListenerBlock(object, &a, target, block);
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
    return utf8Text(static_cast<CFStringRef>(reference));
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
  try {
    auto queue = std::make_unique<DispatchSerialQueue>(label);
    // dispatch_queue_create gives NULL when the queue cannot be made.
    return queue->native() != nullptr ? std::move(queue) : nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace quorelwatch::macos
