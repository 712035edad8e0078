/*
 * Checks that `AsyncMutex` keeps tasks out of each other's critical sections and hands the lock
 * over in arrival order. The first test spawns 64 tasks on a four-worker `Runtime`. Each task
 * takes the lock 200 times and yields while holding it, so any overlap or lost update would show
 * in `overlaps` or `counter`. The second test runs on one thread. A holder takes the lock, spawns
 * 20 waiters and waits until all of them are queued. It then releases the lock and asks for it
 * again. The waiters must run in spawn order, the holder last, and none may run inside the release
 * itself.
 */
#include "platform/runtime/async_mutex.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <vector>

namespace platform::runtime {
namespace {

using boost::asio::awaitable;

// Requeues the coroutine on its executor, so every other ready task runs once before it continues.
awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

struct Contention {
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  int counter = 0;  // guarded by `mutex` only
  std::atomic<int> finished{0};
  std::promise<void> all_finished;
};

awaitable<void> contend(Contention& c, int rounds, int tasks) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await c.mutex.lock();
    // `fetch_add` returns the count before the increment, so a nonzero result means another task
    // is inside at the same moment.
    if (c.inside.fetch_add(1) != 0) c.overlaps.fetch_add(1);
    // Reads, yields, then writes. Without exclusion, another task's increment made during the
    // yield would be lost, and `counter` would end below 12800.
    const int seen = c.counter;
    co_await yield();  // let every other task run while the lock is held
    c.counter = seen + 1;
    c.inside.fetch_sub(1);
  }
  // Only the task that moves `finished` from `tasks - 1` to `tasks` (63 to 64 here) sets the
  // promise, so it is set exactly once.
  if (c.finished.fetch_add(1) + 1 == tasks) c.all_finished.set_value();
}

TEST(AsyncMutex, ExcludesUnderContentionFromManyTasks) {
  constexpr int kTasks = 64;
  constexpr int kRounds = 200;
  Runtime runtime(4);
  Contention c;
  auto done = c.all_finished.get_future();
  for (int t = 0; t < kTasks; ++t) runtime.spawn(contend(c, kRounds, kTasks));
  test::get_bounded(done);
  EXPECT_EQ(c.overlaps.load(), 0);
  EXPECT_EQ(c.counter, kTasks * kRounds);
}

struct Queue {
  AsyncMutex mutex;
  int queued = 0;
  std::vector<int> order;
  bool resumed_inline = false;
};

awaitable<void> waiter(Queue& q, int id) {
  // Counted before `lock` is called, so the holder can tell when every waiter has reached the
  // mutex.
  ++q.queued;
  auto guard = co_await q.mutex.lock();
  q.order.push_back(id);
}

awaitable<void> holder(Queue& q, int waiters) {
  {
    auto guard = co_await q.mutex.lock();
    for (int id = 1; id <= waiters; ++id) {
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, waiter(q, id),
                            boost::asio::detached);
    }
    while (q.queued < waiters) co_await yield();
    co_await yield();  // the last waiter has reached `lock` and queued
  }
  // The guard has just been released at the end of the block. A non-empty `order` here means a
  // waiter ran before the releasing task got back control.
  q.resumed_inline = !q.order.empty();
  // Arriving while others wait, the holder queues behind all of them.
  auto again = co_await q.mutex.lock();
  q.order.push_back(0);
}

TEST(AsyncMutex, HandsTheLockOverInArrivalOrderThroughThePostedResumption) {
  constexpr int kWaiters = 20;
  boost::asio::io_context io;  // one thread: arrival order is spawn order
  Queue q;
  boost::asio::co_spawn(io, holder(q, kWaiters), boost::asio::detached);
  io.run();

  std::vector<int> expected;
  for (int id = 1; id <= kWaiters; ++id) expected.push_back(id);
  expected.push_back(0);
  EXPECT_EQ(q.order, expected);
  EXPECT_FALSE(q.resumed_inline) << "unlock resumed the next waiter inside the releasing task";
}

}  // namespace
}  // namespace platform::runtime
