#pragma once

// The audio object interface as the rest of the program sees it. The calls mirror the
// platform's one to one and answer in its status codes; nothing here throws but an allocation
// that fails.

#include <cstdint>
#include <functional>
#include <string>

namespace quorelwatch::platform {

using AudioObjectID = std::uint32_t;
using PropertySelector = std::uint32_t;
// 0 is success; every other value is a failure, and no caller tells failures apart.
using Status = std::int32_t;

inline constexpr AudioObjectID kSystemObject = 1;
inline constexpr std::uint32_t kScopeGlobal = 0x676C6F62;  // 'glob'
inline constexpr std::uint32_t kScopeInput = 0x696E7074;   // 'inpt'
inline constexpr std::uint32_t kScopeOutput = 0x6F757470;  // 'outp'
inline constexpr std::uint32_t kElementMain = 0;

// Same layout as the platform's record: selector, scope, element.
struct AudioObjectPropertyAddress {
  PropertySelector selector;
  std::uint32_t scope;
  std::uint32_t element;
};

// A string value as a data read hands it back: an owned reference that the caller must
// give to releaseString exactly once. Null means no reference came back.
using StringReference = const void*;

// Called on the serial queue it was registered with, with the changed addresses.
using PropertyListener =
    std::function<void(std::uint32_t count, const AudioObjectPropertyAddress* addresses)>;

class SerialQueue;

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  // True when the object has the property.
  virtual bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;

  // On status 0, `size` holds the value's byte size; otherwise `size` is unspecified.
  virtual Status getPropertyDataSize(AudioObjectID object,
                                     const AudioObjectPropertyAddress& address,
                                     std::uint32_t qualifierSize,
                                     const void* qualifier,
                                     std::uint32_t& size) = 0;

  // `size` is in and out: the capacity of `data` in bytes, then the bytes written.
  // On status 0, `data` holds the value. A string property writes one StringReference,
  // which may come back even with a failing status.
  virtual Status getPropertyData(AudioObjectID object,
                                 const AudioObjectPropertyAddress& address,
                                 std::uint32_t qualifierSize,
                                 const void* qualifier,
                                 std::uint32_t& size,
                                 void* data) = 0;

  // On status 0, every later change of the property runs `listener` on `queue`, for as long
  // as the process lives. The queue must come from the same platform layer. Keeping the
  // listener allocates: out of memory, this throws std::bad_alloc.
  virtual Status addPropertyListener(AudioObjectID object,
                                     const AudioObjectPropertyAddress& address,
                                     SerialQueue& queue,
                                     PropertyListener listener) = 0;

  // Called once before the listeners are registered, so that notifications reach the queue
  // without the main thread running an event loop. Non-zero when that could not be arranged.
  virtual Status prepareListenerDelivery() = 0;

  // The characters of a referenced string, as UTF-8. Does not release it.
  virtual std::string stringText(StringReference reference) = 0;
  virtual void releaseString(StringReference reference) = 0;
};

}  // namespace quorelwatch::platform
