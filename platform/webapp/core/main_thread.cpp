/*
 * Hands jobs from any thread to the default GLib main context as idle sources. post_to_main gives
 * the source a heap copy of the job, which the destroy notify frees after its single run.
 * run_on_main_and_wait gives the source a pointer to a Waiting record on the caller's stack, then
 * blocks until the main thread marks it done. MainLoop runs a GMainLoop on that same default
 * context, and that loop dispatches both kinds of job.
 */
#include "platform/webapp/core/main_thread.hpp"

#include <glib.h>

#include <condition_variable>
#include <mutex>

namespace platform::webapp::detail {

namespace {

void attach_idle(GSourceFunc callback, gpointer data, GDestroyNotify destroy) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, callback, data, destroy);
  // Attaching wakes the main context if it sleeps in poll.
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

// Owned by the waiting caller's frame, so its idle source gets no destroy notify.
struct Waiting {
  const std::function<void()>* job;
  std::exception_ptr error;
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
};

}  // namespace

struct MainLoop::Impl {
  GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
  ~Impl() { g_main_loop_unref(loop); }
};

MainLoop::MainLoop() : impl_(std::make_unique<Impl>()) {}
MainLoop::~MainLoop() = default;
void MainLoop::run() { g_main_loop_run(impl_->loop); }
void MainLoop::quit() { g_main_loop_quit(impl_->loop); }

void post_to_main(std::function<void()> job) {
  auto* owned = new std::function<void()>(std::move(job));
  attach_idle(
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void run_on_main_and_wait(const AppInner& inner, const std::function<void()>& job) {
  // Queuing from the main thread and then blocking would deadlock, since the loop could never
  // reach the source while this thread waits.
  if (inner.on_main_thread()) {
    job();
    return;
  }
  Waiting waiting{&job, nullptr, {}, {}, false};
  attach_idle(
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Waiting*>(data);
        try {
          (*w->job)();
        } catch (...) {
          w->error = std::current_exception();
        }
        // Notify under the lock: the waiter owns `w` and may free it as soon as it sees `done`.
        std::lock_guard lock(w->mutex);
        w->done = true;
        w->done_changed.notify_one();
        return G_SOURCE_REMOVE;
      },
      &waiting, nullptr);
  std::unique_lock lock(waiting.mutex);
  waiting.done_changed.wait(lock, [&] { return waiting.done; });
  if (waiting.error) std::rethrow_exception(waiting.error);
}

}  // namespace platform::webapp::detail
