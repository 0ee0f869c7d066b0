/*
 * Runs work in order on one thread: async() and the destructor change the shared state under
 * mutex_, then signal wake_, on which run() sleeps.
 */
#include "platform/standin/thread_serial_queue.h"

#include <utility>

namespace quorelwatch::standin {

ThreadSerialQueue::ThreadSerialQueue(std::string label)
    : label_(std::move(label)), thread_([this] { run(); }) {}

ThreadSerialQueue::~ThreadSerialQueue() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, or run() could miss it between its test and its sleep.
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void ThreadSerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void ThreadSerialQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) {
      return;  // stopping, and nothing left to run
    }
    std::function<void()> work = std::move(pending_.front());
    pending_.pop_front();
    // Work runs unlocked, so it may call async() itself.
    lock.unlock();
    work();
    lock.lock();
  }
}

}  // namespace quorelwatch::standin
