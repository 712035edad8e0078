/*
 * Death tests for `fatal_stop`. Each case runs in a child process and must die by `SIGABRT` with
 * stderr matching the report line exactly. The cases cover the main thread, a named thread, a
 * thread left unnamed, an empty error, and an exception escaping a task spawned on a `Runtime`.
 */
#include "platform/runtime/fatal.hpp"

#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <stdexcept>
#include <thread>

namespace platform::runtime {
namespace {

using ::testing::KilledBySignal;

// Runs `fatal_stop` on a fresh thread, named first unless `name` is null. The abort ends the child
// before `join` returns.
void stop_on_thread(const char* name) {
  std::thread thread([name] {
    if (name != nullptr) ::pthread_setname_np(::pthread_self(), name);
    fatal_stop("failed to start server", "Address in use");
  });
  thread.join();
}

TEST(FatalStop, ReportsThreadMessageAndErrorThenAborts) {
  // The threadsafe style starts the death-test child afresh, which matters once the test process
  // has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal_stop("failed to start server", "Address in use"), KilledBySignal(SIGABRT),
              "^thread 'main' panicked: failed to start server: Address in use\n$");
  EXPECT_EXIT(stop_on_thread("embedded-srv"), KilledBySignal(SIGABRT),
              "^thread 'embedded-srv' panicked: failed to start server: Address in use\n$");
  // Without `pthread_setname_np` the thread keeps the inherited name, which is reported as
  // "<unnamed>".
  EXPECT_EXIT(stop_on_thread(nullptr), KilledBySignal(SIGABRT),
              "^thread '<unnamed>' panicked: failed to start server: Address in use\n$");
  EXPECT_EXIT(fatal_stop("Failed to setup app", ""), KilledBySignal(SIGABRT),
              "^thread 'main' panicked: Failed to setup app\n$");
}

boost::asio::awaitable<void> failing_task() {
  // Thrown on the task's first resumption, on a worker named "rt-worker". The `co_return` is what
  // makes this function a coroutine.
  throw std::runtime_error("boom");
  co_return;
}

TEST(FatalStop, ExceptionEscapingADetachedTaskIsAFatalStopOnTheWorker) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Runtime runtime(2);
        runtime.spawn(failing_task());
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      KilledBySignal(SIGABRT), "thread 'rt-worker' panicked: a detached task failed: boom\n");
}

}  // namespace
}  // namespace platform::runtime
