#ifndef PLATFORM_RUNTIME_TEST_SUPPORT_HPP
#define PLATFORM_RUNTIME_TEST_SUPPORT_HPP

// Helpers for the runtime's own tests: bounded waits, so that a fault fails a test instead of
// hanging it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace platform::runtime::test {

inline constexpr std::chrono::seconds kLimit{10};

/// Waits for `future`, throwing when it is not ready within `kLimit`.
template <class T>
T get_bounded(std::future<T>& future) {
  if (future.wait_for(kLimit) != std::future_status::ready) {
    throw std::runtime_error("timed out waiting for a task");
  }
  return future.get();
}

/// Runs `task` on `context` and blocks the calling thread until it has finished.
template <class Context, class T>
T run_task(Context& context, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
  return get_bounded(future);
}

/// Suspends the calling task for `duration`.
inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace platform::runtime::test

#endif
