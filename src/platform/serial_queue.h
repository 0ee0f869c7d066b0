#pragma once

#include <functional>

namespace quorelwatch::platform {

// Runs submitted work one item at a time, in submission order, on a thread of its own.
class SerialQueue {
 public:
  virtual ~SerialQueue() = default;
  virtual void async(std::function<void()> work) = 0;
};

}  // namespace quorelwatch::platform
