#include "platform/runtime/runtime.hpp"

#include "platform/runtime/channel.hpp"
#include "platform/runtime/fatal.hpp"
#include "platform/runtime/test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

TEST(Runtime, RunsAtLeastTwoWorkers) {
  EXPECT_EQ(Runtime(1).worker_count(), 2u);
  EXPECT_GE(Runtime().worker_count(), 2u);
  EXPECT_EQ(Runtime(3).worker_count(), 3u);
}

// What the child saw when it ran: whether on the spawner's thread before `spawn` returned,
// which is what running inline means. Another worker may run it at once; that is allowed.
struct SpawnProbe {
  std::atomic<bool> spawn_returned{false};
  std::atomic<bool> ran{false};
  std::atomic<bool> inline_run{false};
  std::thread::id spawner;
};

awaitable<void> spawn_and_look(Runtime& runtime, std::shared_ptr<SpawnProbe> probe) {
  auto child = [](std::shared_ptr<SpawnProbe> p) -> awaitable<void> {
    p->inline_run = std::this_thread::get_id() == p->spawner && !p->spawn_returned.load();
    p->ran = true;
    co_return;
  };
  probe->spawner = std::this_thread::get_id();
  runtime.spawn(child(probe));
  probe->spawn_returned = true;
  co_return;
}

TEST(Runtime, SpawnFromAWorkerNeverRunsTheTaskInline) {
  Runtime runtime;
  auto probe = std::make_shared<SpawnProbe>();
  test::run_task(runtime.io(), spawn_and_look(runtime, probe));
  const auto deadline = std::chrono::steady_clock::now() + test::kLimit;
  while (!probe->ran.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(probe->ran.load());
  EXPECT_FALSE(probe->inline_run.load()) << "the child ran on the spawner's thread";
}

struct Threads {
  std::string job;
  std::string resumed;
};

awaitable<Threads> wait_on_the_pool(Runtime& runtime, std::shared_future<void> gate) {
  Threads threads;
  auto job = [gate] {
    gate.wait();
    return current_thread_name();
  };
  threads.job = co_await runtime.spawn_blocking(job);
  threads.resumed = current_thread_name();
  co_return threads;
}

awaitable<void> block_a_worker(Receiver<int>& rx, std::promise<int>& got) {
  got.set_value(rx.recv_blocking().value_or(-1));
  co_return;
}

awaitable<void> quick_task(std::promise<void>& done) {
  co_await test::sleep_for(1ms);
  done.set_value();
}

// With two workers, one held by a deliberately blocking receive and the blocking pool held by
// a job that waits, tasks still run on the remaining worker; the job's caller then resumes on
// a worker, not on the pool.
TEST(Runtime, BlockingJobsHoldNoWorker) {
  Runtime runtime(2, 2);
  auto [tx, rx] = channel<int>();
  std::promise<int> received;
  runtime.spawn(block_a_worker(rx, received));

  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  auto first =
      boost::asio::co_spawn(runtime.io(), wait_on_the_pool(runtime, gate), boost::asio::use_future);
  auto second =
      boost::asio::co_spawn(runtime.io(), wait_on_the_pool(runtime, gate), boost::asio::use_future);

  std::vector<std::promise<void>> quick(8);
  std::vector<std::future<void>> quick_done;
  for (auto& promise : quick) {
    quick_done.push_back(promise.get_future());
    runtime.spawn(quick_task(promise));
  }
  for (auto& done : quick_done) EXPECT_NO_THROW(test::get_bounded(done));
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

  open.set_value();
  for (auto* future : {&first, &second}) {
    Threads threads = test::get_bounded(*future);
    EXPECT_EQ(threads.job, "rt-blocking");
    EXPECT_EQ(threads.resumed, "rt-worker");
  }
  ASSERT_TRUE(tx.send(3).has_value());
  auto got = received.get_future();
  EXPECT_EQ(test::get_bounded(got), 3);
}

awaitable<std::string> blocking_results(Runtime& runtime) {
  std::string log;
  auto append = [&log] { log += "void;"; };
  auto make = [] { return std::make_unique<int>(9); };
  auto fail = []() -> int { throw std::runtime_error("boom"); };
  co_await runtime.spawn_blocking(append);
  auto owned = co_await runtime.spawn_blocking(make);
  log += std::to_string(*owned) + ";";
  try {
    co_await runtime.spawn_blocking(fail);
    log += "no exception;";
  } catch (const std::runtime_error& e) {
    log += std::string("caught ") + e.what();
  }
  co_return log;
}

TEST(Runtime, SpawnBlockingReturnsTheJobsValueOrRethrowsItsException) {
  Runtime runtime(2);
  EXPECT_EQ(test::run_task(runtime.io(), blocking_results(runtime)), "void;9;caught boom");
}

}  // namespace
}  // namespace platform::runtime
