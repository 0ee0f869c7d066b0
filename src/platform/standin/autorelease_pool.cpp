#include "platform/autorelease_pool.h"

namespace quorelwatch::platform {

// No object runtime here: each request's temporaries are freed by their owners.
void runInAutoreleasePool(void (*body)(void*), void* context) {
  body(context);
}

}  // namespace quorelwatch::platform
