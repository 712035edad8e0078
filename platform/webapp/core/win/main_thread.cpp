#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/webapp/core/main_thread.hpp"

// Without a window toolkit the main thread's loop is a queue of jobs: nothing else needs the
// main thread in a build without a window backend.
namespace platform::webapp::detail {

namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;
};

Queue& queue() {
  static Queue* q = new Queue();  // never destroyed: workers may post while the process ends
  return *q;
}

}  // namespace

struct MainLoop::Impl {
  bool quit = false;
};

MainLoop::MainLoop() : impl_(std::make_unique<Impl>()) {}
MainLoop::~MainLoop() = default;

void MainLoop::run() {
  impl_->quit = false;
  Queue& q = queue();
  while (!impl_->quit) {
    std::function<void()> job;
    {
      std::unique_lock lock(q.mutex);
      q.changed.wait(lock, [&] { return !q.jobs.empty(); });
      job = std::move(q.jobs.front());
      q.jobs.pop_front();
    }
    job();
  }
}

void MainLoop::quit() { impl_->quit = true; }

void post_to_main(std::function<void()> job) {
  Queue& q = queue();
  {
    std::lock_guard lock(q.mutex);
    q.jobs.push_back(std::move(job));
  }
  q.changed.notify_one();
}

void run_on_main_and_wait(const AppInner& inner, const std::function<void()>& job) {
  if (inner.on_main_thread()) {
    job();
    return;
  }
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::exception_ptr error;
  post_to_main([&] {
    try {
      job();
    } catch (...) {
      error = std::current_exception();
    }
    // Notify under the lock: the waiter's locals go away as soon as it sees `done`.
    std::lock_guard lock(mutex);
    done = true;
    done_changed.notify_one();
  });
  std::unique_lock lock(mutex);
  done_changed.wait(lock, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

}  // namespace platform::webapp::detail
