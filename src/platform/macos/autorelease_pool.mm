#import <Foundation/Foundation.h>

#include "platform/autorelease_pool.h"

namespace quorelwatch::platform {

void runInAutoreleasePool(void (*body)(void*), void* context) {
  @autoreleasepool {
    body(context);
  }
}

}  // namespace quorelwatch::platform
