#pragma once

#include <type_traits>

namespace quorelwatch::platform {

// Runs `body(context)` inside a fresh autorelease pool of the platform's object runtime, so
// that whatever the platform hands back for deferred release is freed when it returns. Where
// there is no such runtime it only runs the body.
void runInAutoreleasePool(void (*body)(void*), void* context);

template <typename Body>
void withAutoreleasePool(Body&& body) {
  using Callable = std::remove_reference_t<Body>;
  runInAutoreleasePool([](void* context) { (*static_cast<Callable*>(context))(); },
                       const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace quorelwatch::platform
