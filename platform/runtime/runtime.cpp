/*
 * Implements `Runtime`. The constructor clamps the thread counts and starts named threads:
 * blocking threads that lend themselves to `blocking_`, and workers that run `io_`. Each thread
 * body, and each detached task, turns an escaping exception into a fatal stop that carries the
 * exception's text. `stop` drops the work guard so the workers can return, stops both pools, and
 * then joins every thread. The join is skipped when `stop` runs on one of the runtime's own
 * threads.
 */
#include "platform/runtime/runtime.hpp"

#include <boost/asio/post.hpp>

#include "platform/runtime/fatal.hpp"

#include <boost/asio/co_spawn.hpp>

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>

namespace platform::runtime {
namespace {

// Rethrows the stored exception only to recover its `what()` text for the report.
[[noreturn]] void fatal_exception(std::string_view message, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    fatal_stop(message, e.what());
  } catch (...) {
    fatal_stop(message, "unknown exception");
  }
}

// Names the thread before running `body`. Any exception escaping the body is fatal, so a thread
// never ends silently.
void run_named(const char* name, auto&& body) {
  ::pthread_setname_np(::pthread_self(), name);
  try {
    body();
  } catch (...) {
    fatal_exception("a runtime thread failed", std::current_exception());
  }
}

// `std::thread` reports a refused thread as `std::system_error`; that becomes a fatal stop.
std::thread start_thread(auto&& body) {
  try {
    return std::thread(std::forward<decltype(body)>(body));
  } catch (const std::system_error& e) {
    fatal_stop("failed to spawn thread", e.what());
  }
}

}  // namespace

std::size_t Runtime::default_worker_count() noexcept {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

// The concurrency hint passed to `io_` is the clamped worker count, matching the number of threads
// started below.
Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : io_(static_cast<int>(std::max<std::size_t>(2, workers))), work_(io_.get_executor()) {
  workers = std::max<std::size_t>(2, workers);
  blocking_threads = std::max<std::size_t>(1, blocking_threads);
  blocking_threads_.reserve(blocking_threads);
  for (std::size_t i = 0; i < blocking_threads; ++i) {
    // `blocking_` was built with zero threads of its own, so jobs posted to it run only on these
    // threads. `attach` returns only once the pool is stopped.
    blocking_threads_.push_back(
        start_thread([this] { run_named("rt-blocking", [this] { blocking_.attach(); }); }));
  }
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.push_back(start_thread([this] { run_named("rt-worker", [this] { io_.run(); }); }));
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(boost::asio::awaitable<void> task) {
  // co_spawn dispatches: called from a worker it would run the task's first steps inline, on
  // the spawner's thread. Posting first keeps the promise that a task never starts inline, on
  // which a task that blocks its worker at once (the pipe's broadcaster) relies.
  boost::asio::post(io_, [this, task = std::move(task)]() mutable {
    // The completion receives the exception that escaped the task, or null when the task finished
    // normally.
    boost::asio::co_spawn(io_, std::move(task), [](std::exception_ptr error) {
      if (error) fatal_exception("a detached task failed", error);
    });
  });
}

void Runtime::stop() {
  std::lock_guard lock(stop_mutex_);
  const auto self = std::this_thread::get_id();
  // Only the first call stops the pools. Later calls still reach the join loops, where
  // already-joined threads are no longer joinable.
  if (!stopped_) {
    stopped_ = true;
    work_.reset();
    io_.stop();
    blocking_.stop();
  }
  for (auto* threads : {&workers_, &blocking_threads_}) {
    for (auto& thread : *threads) {
      // A thread cannot join itself, so a call from one of the runtime's own threads returns
      // before joining anything.
      if (thread.get_id() == self) return;
    }
  }
  for (auto* threads : {&workers_, &blocking_threads_}) {
    for (auto& thread : *threads) {
      if (thread.joinable()) thread.join();
    }
  }
}

Runtime& global_runtime() {
  // Deliberately leaked, so no destructor ever joins workers that may block for the whole run.
  static Runtime* const runtime = new Runtime();
  return *runtime;
}

}  // namespace platform::runtime
