#ifndef PLATFORM_RUNTIME_RUNTIME_HPP
#define PLATFORM_RUNTIME_RUNTIME_HPP

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace platform::runtime {

/** The asynchronous runtime: worker threads that run tasks, and a pool for blocking work.

    The workers run one `io_context`; there are always at least two of them, so one worker may
    block (as a deliberately blocking receive does) while the others keep running tasks. The
    blocking pool is separate: a job there never occupies a worker. Worker threads are named
    "rt-worker", blocking threads "rt-blocking".

    Thread-safe: every member but the destructor may be called from any thread.
*/
class Runtime {
 public:
  /// max(2, hardware concurrency).
  static std::size_t default_worker_count() noexcept;

  /// Blocking jobs that can run at once by default; a job beyond that waits for a free thread.
  static constexpr std::size_t default_blocking_threads = 8;

  /** Starts the worker and blocking threads.

      `workers` below 2 counts as 2, `blocking_threads` below 1 as 1. If the system refuses a
      thread, this is a fatal stop ("failed to spawn thread").
  */
  explicit Runtime(std::size_t workers = default_worker_count(),
                   std::size_t blocking_threads = default_blocking_threads);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Stops and joins every thread; see `stop`. Must not run on one of this runtime's threads.
  ~Runtime();

  /// The context that the workers run; tasks, sockets and timers belong to it.
  boost::asio::io_context& io() noexcept { return io_; }

  /// The number of worker threads.
  std::size_t worker_count() const noexcept { return workers_.size(); }

  /** Starts `task` as a detached task on the workers and returns at once.

      The task never starts inline. An exception that escapes it is a fatal stop on the worker
      that ran it ("a detached task failed", with the exception's text).
  */
  void spawn(boost::asio::awaitable<void> task);

  /** Runs `f` on the blocking pool and suspends the calling task until it has returned.

      The calling task resumes on its own executor (a worker when it runs on this runtime) with
      the value that `f` returned, or with the exception that `f` threw rethrown. `f` may block
      for as long as it likes; it holds one blocking thread meanwhile, never a worker.

      With g++ 12, name the callable before awaiting: a lambda (or any brace-initialised
      temporary) written inside a `co_await` expression is destroyed twice by that compiler.

      @code
      auto job = [path] { return read_file(path); };
      auto text = co_await runtime.spawn_blocking(job);
      @endcode
  */
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F f);

  /** Stops the runtime: the workers stop running tasks, suspended tasks are never resumed,
      and the threads are joined.

      Waits for blocking jobs that are running to return. Called on one of this runtime's own
      threads it only asks the threads to stop, leaving the join to the destructor. Later
      calls do nothing.
  */
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_{0};
  std::vector<std::thread> workers_;
  std::vector<std::thread> blocking_threads_;
  std::mutex stop_mutex_;
  bool stopped_ = false;
};

/** The process's runtime, created with the default sizes on first use.

    It is never destroyed: a worker that blocks for the whole run (such as a blocking receive
    on a channel that stays open) would otherwise keep the process from exiting.
*/
Runtime& global_runtime();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Runtime::spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  using Result = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  // Named, not written inside the `co_await`, for the g++ 12 fault described above.
  auto initiation = [pool = blocking_.get_executor()](auto handler, F job) {
    boost::asio::post(pool, [handler = std::move(handler), job = std::move(job)]() mutable {
      std::exception_ptr error;
      std::optional<Result> value;
      try {
        if constexpr (std::is_void_v<R>) {
          job();
          value.emplace();
        } else {
          value.emplace(job());
        }
      } catch (...) {
        error = std::current_exception();
      }
      // Back to the caller's executor: the blocking thread never runs the task.
      boost::asio::post(boost::asio::append(std::move(handler), error, std::move(value)));
    });
  };
  std::optional<Result> result =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                           void(std::exception_ptr, std::optional<Result>)>(
          std::move(initiation), boost::asio::use_awaitable, std::move(f));
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace platform::runtime

#endif
