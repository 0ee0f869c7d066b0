#import <Foundation/Foundation.h>
#include <unistd.h>

#include "platform/macos/macos_layer.h"
#include "platform/platform.h"

#if !__has_feature(objc_arc)
#error "the macOS layer owns its Objective-C objects under ARC: build with -fobjc-arc"
#endif

namespace quorelwatch::macos {
namespace {

class MacPlatform final : public platform::Platform {
 public:
  MacPlatform()
      : audio_(makeCoreAudioSystem()), workspace_(makeAppKitWorkspace()), version_(readVersion()) {}

  platform::AudioSystem& audioSystem() override { return *audio_; }
  platform::Workspace& workspace() override { return *workspace_; }
  std::optional<platform::OsVersion> operatingSystemVersion() override { return version_; }
  std::int32_t ownProcessId() override { return static_cast<std::int32_t>(::getpid()); }
  std::unique_ptr<platform::SerialQueue> makeSerialQueue(const char* label) override {
    return makeDispatchSerialQueue(label);
  }

 private:
  static platform::OsVersion readVersion() {
    const NSOperatingSystemVersion version = NSProcessInfo.processInfo.operatingSystemVersion;
    return {version.majorVersion, version.minorVersion, version.patchVersion};
  }

  std::unique_ptr<platform::AudioSystem> audio_;
  std::unique_ptr<platform::Workspace> workspace_;
  platform::OsVersion version_;
};

}  // namespace
}  // namespace quorelwatch::macos

namespace quorelwatch::platform {

std::unique_ptr<Platform> makeHostPlatform() {
  return std::make_unique<macos::MacPlatform>();
}

}  // namespace quorelwatch::platform
