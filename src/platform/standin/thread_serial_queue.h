#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/serial_queue.h"

namespace quorelwatch::standin {

// A serial queue on a std::thread of its own. Destroying it runs what is already queued, then
// joins the thread.
class ThreadSerialQueue final : public platform::SerialQueue {
 public:
  explicit ThreadSerialQueue(std::string label);
  ~ThreadSerialQueue() override;
  ThreadSerialQueue(const ThreadSerialQueue&) = delete;
  ThreadSerialQueue& operator=(const ThreadSerialQueue&) = delete;

  void async(std::function<void()> work) override;

  const std::string& label() const { return label_; }
  std::thread::id threadId() const { return thread_.get_id(); }

 private:
  void run();

  const std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> pending_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace quorelwatch::standin
