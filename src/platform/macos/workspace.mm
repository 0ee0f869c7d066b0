#import <AppKit/AppKit.h>
#include <CoreFoundation/CoreFoundation.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/macos/macos_layer.h"

namespace quorelwatch::macos {
namespace {

std::optional<std::string> copyText(NSString* string) {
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
  return copyText(url.URLByStandardizingPath.path);
}

class AppKitApplication final : public platform::RunningApplication {
 public:
  explicit AppKitApplication(NSRunningApplication* application) : application_(application) {}

  std::optional<std::string_view> bundleIdentifier() const override {
    return cached(bundleIdentifier_, [this] { return copyText(application_.bundleIdentifier); });
  }
  std::optional<std::string_view> bundlePath() const override {
    return cached(bundlePath_, [this] { return standardizedPath(application_.bundleURL); });
  }
  std::optional<std::string_view> executablePath() const override {
    return cached(executablePath_, [this] { return standardizedPath(application_.executableURL); });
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
  // Each text is read from AppKit on first use, then kept for the life of the handle.
  template <typename Read>
  static std::optional<std::string_view> cached(std::optional<std::optional<std::string>>& slot,
                                                Read read) {
    if (!slot) {
      slot = read();
    }
    return *slot ? std::optional<std::string_view>(**slot) : std::nullopt;
  }

  NSRunningApplication* application_;  // strong under ARC
  mutable std::optional<std::optional<std::string>> bundleIdentifier_;
  mutable std::optional<std::optional<std::string>> bundlePath_;
  mutable std::optional<std::optional<std::string>> executablePath_;
};

class AppKitWorkspace final : public platform::Workspace {
 public:
  const std::vector<platform::ApplicationHandle>& runningApplications() override {
    // AppKit refreshes the list only while the main run loop runs, and our main thread blocks
    // on stdin instead: one non-blocking turn brings it up to date.
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true);
    NSArray<NSRunningApplication*>* list = NSWorkspace.sharedWorkspace.runningApplications;
    applications_.clear();
    applications_.reserve(list.count);
    for (NSRunningApplication* application in list) {
      applications_.push_back(std::make_shared<AppKitApplication>(application));
    }
    return applications_;
  }

  platform::ApplicationHandle applicationForProcess(std::int32_t pid) override {
    NSRunningApplication* application =
        [NSRunningApplication runningApplicationWithProcessIdentifier:pid];
    if (application == nil) {
      return nullptr;
    }
    return std::make_shared<AppKitApplication>(application);
  }

 private:
  std::vector<platform::ApplicationHandle> applications_;  // the list of the last call
};

}  // namespace

std::unique_ptr<platform::Workspace> makeAppKitWorkspace() {
  return std::make_unique<AppKitWorkspace>();
}

}  // namespace quorelwatch::macos
