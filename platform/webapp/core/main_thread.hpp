#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/webapp/core/app_inner.hpp"

namespace platform::webapp::detail {

/** The main thread's event loop.

    `run` dispatches queued jobs (and, with a toolkit, its events) until a job calls `quit`.
    `run` and `quit` are called on the main thread only.
*/
class MainLoop {
 public:
  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;
  void run();
  void quit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/** Queues `job` on the GLib main context of the main thread and returns at once.

    The job runs in a later iteration of the event loop, also when the caller is the main
    thread itself. A job queued before `App::run` waits for the loop to start.
*/
void post_to_main(std::function<void()> job);

/** Runs `job` on the main thread and blocks until it has returned.

    On the main thread the job runs at once. From any other thread it is queued on the main
    context (an idle source, not `g_main_context_invoke_full`, which would run the job on the
    calling thread whenever nobody owns the main context, as before `App::run`) and the caller
    waits, for as long as the loop takes to reach it. An exception of the job is rethrown here.
*/
void run_on_main_and_wait(const AppInner& inner, const std::function<void()>& job);

/// `run_on_main_and_wait` for a job with a result.
template <class F>
std::invoke_result_t<F&> run_on_main(const AppInner& inner, F job) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    run_on_main_and_wait(inner, [&] { job(); });
  } else {
    std::optional<R> result;
    run_on_main_and_wait(inner, [&] { result.emplace(job()); });
    return std::move(*result);
  }
}

}  // namespace platform::webapp::detail
