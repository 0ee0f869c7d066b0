#import <AppKit/AppKit.h>
#include <CoreFoundation/CoreFoundation.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/macos/macos_layer.h"

namespace quorelwatch::macos {
namespace {

std::optional<std::string> text(NSString* string) {
  if (string == nil) {
    return std::nullopt;
  }
  const char* utf8 = string.UTF8String;
  return std::string(utf8 != nullptr ? utf8 : "");
}

// `path` of the URL's standardized form: absolute, no trailing "/".
std::optional<std::string> standardizedPath(NSURL* url) {
  if (url == nil) {
    return std::nullopt;
  }
  return text(url.URLByStandardizingPath.path);
}

class AppKitApplication final : public platform::RunningApplication {
 public:
  explicit AppKitApplication(NSRunningApplication* application) : application_(application) {}

  std::optional<std::string> bundleIdentifier() const override {
    return text(application_.bundleIdentifier);
  }
  std::optional<std::string> bundlePath() const override {
    return standardizedPath(application_.bundleURL);
  }
  std::optional<std::string> executablePath() const override {
    return standardizedPath(application_.executableURL);
  }
  std::int32_t processIdentifier() const override { return application_.processIdentifier; }
  std::optional<double> launchDate() const override {
    NSDate* date = application_.launchDate;
    if (date == nil) {
      return std::nullopt;
    }
    return date.timeIntervalSince1970;
  }

 private:
  NSRunningApplication* application_;  // strong under ARC
};

class AppKitWorkspace final : public platform::Workspace {
 public:
  std::vector<platform::ApplicationHandle> runningApplications() override {
    // AppKit refreshes the list only while the main run loop runs, and our main thread blocks
    // on stdin instead: one non-blocking turn brings it up to date.
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true);
    NSArray<NSRunningApplication*>* list = NSWorkspace.sharedWorkspace.runningApplications;
    std::vector<platform::ApplicationHandle> applications;
    applications.reserve(list.count);
    for (NSRunningApplication* application in list) {
      applications.push_back(std::make_shared<AppKitApplication>(application));
    }
    return applications;
  }

  platform::ApplicationHandle applicationForProcess(std::int32_t pid) override {
    NSRunningApplication* application =
        [NSRunningApplication runningApplicationWithProcessIdentifier:pid];
    if (application == nil) {
      return nullptr;
    }
    return std::make_shared<AppKitApplication>(application);
  }
};

}  // namespace

std::unique_ptr<platform::Workspace> makeAppKitWorkspace() {
  return std::make_unique<AppKitWorkspace>();
}

}  // namespace quorelwatch::macos
