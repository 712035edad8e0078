#ifndef PLATFORM_RUNTIME_ASYNC_MUTEX_HPP
#define PLATFORM_RUNTIME_ASYNC_MUTEX_HPP

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>

namespace platform::runtime {

/** A mutex for tasks: waiting for it suspends the task and never blocks a worker thread.

    Fair: waiters acquire the lock in the order in which they began to wait, and a task that
    arrives while others wait queues behind them. Releasing hands the lock to the first waiter
    and resumes it by posting to its executor, never inline in the releasing task, so long
    queues do not grow the stack.

    Not recursive. Must outlive every guard and every pending `lock`.
*/
class AsyncMutex {
 public:
  /// Holds the lock until destroyed; move-only.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) noexcept : mutex_(mutex) {}

    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /** Suspends the calling task until it holds the lock; returns the guard that holds it.

      Completes without suspending when the lock is free and nobody waits. Not cancellable.
  */
  boost::asio::awaitable<Guard> lock();

 private:
  void unlock() noexcept;

  std::mutex mutex_;
  bool locked_ = false;
  // Each resumes one suspended `lock` by posting to that task's executor.
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace platform::runtime

#endif
