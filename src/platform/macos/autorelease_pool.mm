#import <Foundation/Foundation.h>

#include "platform/autorelease_pool.h"

#if !__has_feature(objc_arc)
#error "the macOS layer owns its Objective-C objects under ARC: build with -fobjc-arc"
#endif

namespace quorelwatch::platform {

void runInAutoreleasePool(void (*body)(void*), void* context) {
  @autoreleasepool {
    body(context);
  }
}

}  // namespace quorelwatch::platform
