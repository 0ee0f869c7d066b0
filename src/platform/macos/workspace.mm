#import <AppKit/AppKit.h>
#include <CoreFoundation/CoreFoundation.h>
#include <pthread.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/macos/cf_string.h"
#include "platform/macos/macos_layer.h"

#if !__has_feature(objc_arc)
#error "the macOS layer owns its Objective-C objects under ARC: build with -fobjc-arc"
#endif

namespace quorelwatch::macos {
namespace {

// Runs one AppKit or Foundation call. An Objective-C exception must not unwind through C++
// frames: it is caught here and becomes the failure of this call, which the snapshot answers
// with the default reply. Any object can be thrown in Objective-C, not only an NSException.
template <typename Call>
auto guarded(Call call) -> decltype(call()) {
  bool raised = false;
  @try {
    return call();
  } @catch (id) {
    raised = true;
  }
  if (raised) {
    throw platform::WorkspaceError();
  }
  return decltype(call())();
}

// The text of a string property, or none when the platform has none (a nil NSString, as while
// an application exits).
std::optional<std::string> copyText(NSString* string) {
  if (string == nil) {
    return std::nullopt;
  }
  return utf8Text((__bridge CFStringRef)string);
}

// `path` of the URL's standardized form: absolute, no trailing "/".
std::optional<std::string> standardizedPath(NSURL* url) {
  if (url == nil) {
    return std::nullopt;
  }
  return copyText(guarded([&] { return url.URLByStandardizingPath.path; }));
}

class AppKitApplication final : public platform::RunningApplication {
 public:
  explicit AppKitApplication(NSRunningApplication* application) : application_(application) {}

  std::optional<std::string_view> bundleIdentifier() const override {
    return cached(bundleIdentifier_, [this] {
      return copyText(guarded([&] { return application_.bundleIdentifier; }));
    });
  }
  std::optional<std::string_view> bundlePath() const override {
    return cached(bundlePath_, [this] {
      return standardizedPath(guarded([&] { return application_.bundleURL; }));
    });
  }
  std::optional<std::string_view> executablePath() const override {
    return cached(executablePath_, [this] {
      return standardizedPath(guarded([&] { return application_.executableURL; }));
    });
  }
  std::int32_t processIdentifier() const override {
    return guarded([&] { return static_cast<std::int32_t>(application_.processIdentifier); });
  }
  std::optional<double> launchDate() const override {
    return guarded([&]() -> std::optional<double> {
      NSDate* date = application_.launchDate;
      if (date == nil) {
        return std::nullopt;
      }
      return date.timeIntervalSince1970;
    });
  }

 private:
  // Each text is read from AppKit on first use, then kept for the life of the handle. A read
  // that throws leaves the slot empty.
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

// AppKit refreshes the list, and each application's changing properties, only while the main
// run loop runs, and our main thread blocks on stdin instead. A turn without waiting handles at
// most one pending source, so take turns until none is left, up to a bound; never from another
// thread, whose run loop AppKit does not use.
void drainMainRunLoop() {
  if (pthread_main_np() == 0) {
    return;
  }
  constexpr int kMaxTurns = 64;
  for (int turn = 0; turn < kMaxTurns; ++turn) {
    const CFRunLoopRunResult result =
        guarded([] { return CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true); });
    if (result != kCFRunLoopRunHandledSource) {
      return;
    }
  }
}

class AppKitWorkspace final : public platform::Workspace {
 public:
  const std::vector<platform::ApplicationHandle>& runningApplications() override {
    drainMainRunLoop();
    applications_.clear();
    NSArray<NSRunningApplication*>* list =
        guarded([] { return NSWorkspace.sharedWorkspace.runningApplications; });
    const NSUInteger count = list == nil ? 0 : guarded([&] { return list.count; });
    applications_.reserve(count);
    for (NSUInteger i = 0; i < count; ++i) {
      NSRunningApplication* application = guarded([&] { return list[i]; });
      if (application != nil) {
        applications_.push_back(std::make_shared<AppKitApplication>(application));
      }
    }
    return applications_;
  }

  platform::ApplicationHandle applicationForProcess(std::int32_t pid) override {
    NSRunningApplication* application = guarded(
        [&] { return [NSRunningApplication runningApplicationWithProcessIdentifier:pid]; });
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
