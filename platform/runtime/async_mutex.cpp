/*
 * Implements the task mutex. lock() takes a free lock at once, under a std::mutex that guards
 * locked_ and waiters_. Otherwise it queues a waiter that posts the suspended task's handler.
 * unlock() either clears locked_ or gives ownership straight to the first waiter, so locked_ stays
 * true through the hand-over.
 */
#include "platform/runtime/async_mutex.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace platform::runtime {

AsyncMutex::Guard::Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    if (mutex_ != nullptr) mutex_->unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  if (mutex_ != nullptr) mutex_->unlock();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  // Named, not written inside the `co_await`: see `Runtime::spawn_blocking` on g++ 12.
  auto initiation = [this](auto handler) {
    std::unique_lock lock(mutex_);
    // Checked again, because an unlock may have run between the first check and this initiation.
    if (!locked_) {
      locked_ = true;
      lock.unlock();
      boost::asio::post(std::move(handler));
      return;
    }
    waiters_.emplace_back(
        [handler = std::move(handler)]() mutable { boost::asio::post(std::move(handler)); });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      std::move(initiation), boost::asio::use_awaitable);
  // The releasing task handed the lock over without clearing `locked_`.
  co_return Guard(this);
}

// Called from Guard. The waiter is run only after the internal lock is released.
void AsyncMutex::unlock() noexcept {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  next();
}

}  // namespace platform::runtime
