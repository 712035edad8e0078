/*
 * Tests the channel's ends from the outside. After the receiver is dropped, a send fails and
 * returns the unsent value. `recv_blocking` drains the queue and ends only when the last sender
 * copy is gone. `recv` resumes with values and then with `std::nullopt`. A `recv` cancelled by a
 * timer loses no later value. Eight producer threads lose nothing and keep their own order, with
 * either kind of consumer.
 */
#include "platform/runtime/channel.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using test::run_task;

TEST(Channel, SendAfterReceiverIsGoneFailsAndHandsTheValueBack) {
  auto [tx, rx] = channel<std::unique_ptr<int>>();
  // The copy is a second sender, so both the original and the copy are checked to fail once the
  // receiver is gone.
  Sender<std::unique_ptr<int>> copy = tx;
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)).has_value());
  { Receiver<std::unique_ptr<int>> dropped = std::move(rx); }

  for (const auto* sender : {&tx, &copy}) {
    auto result = sender->send(std::make_unique<int>(42));
    ASSERT_FALSE(result.has_value());
    // The failed send hands back the very `unique_ptr`, still owning 42, inside `SendError`.
    ASSERT_NE(result.error().value, nullptr);
    EXPECT_EQ(*result.error().value, 42);
  }
}

TEST(Channel, RecvBlockingDrainsQueueThenEndsOnceEverySenderCopyIsGone) {
  auto [tx, rx] = channel<int>();
  // Wrapping each sender in `std::optional` lets the test destroy them one at a time with `reset`.
  std::optional<Sender<int>> original(std::move(tx));
  std::optional<Sender<int>> copy(*original);
  ASSERT_TRUE(original->send(1).has_value());
  ASSERT_TRUE(copy->send(2).has_value());

  auto received = std::async(std::launch::async, [&rx] {
    std::vector<int> values;
    while (auto value = rx.recv_blocking()) values.push_back(*value);
    return values;
  });
  original.reset();
  // With only `original` gone, the copy still holds the channel open. After draining 1 and 2, the
  // receiver must still be waiting 50ms later.
  EXPECT_EQ(received.wait_for(50ms), std::future_status::timeout)
      << "the receiver ended while a sender copy was still alive";
  copy.reset();
  EXPECT_EQ(test::get_bounded(received), (std::vector<int>{1, 2}));
  // Once every sender is gone, further calls return `std::nullopt` at once instead of blocking.
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);
}

awaitable<std::vector<int>> drain(Receiver<int>& rx) {
  std::vector<int> values;
  while (auto value = co_await rx.recv()) values.push_back(*value);
  co_return values;
}

TEST(Channel, RecvResumesWithValuesThenNulloptWhenTheLastSenderGoesWhileItWaits) {
  Runtime runtime(2);
  auto [tx, rx] = channel<int>();
  auto received = boost::asio::co_spawn(runtime.io(), drain(rx), boost::asio::use_future);
  // The pause gives `drain` time to suspend inside `recv`, so the send most likely finds a waiter
  // rather than queueing.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tx.send(5).has_value());
  std::this_thread::sleep_for(20ms);
  { Sender<int> last = std::move(tx); }
  EXPECT_EQ(test::get_bounded(received), std::vector<int>{5});
}

awaitable<std::optional<int>> cancel_then_receive(Receiver<int>& rx, Sender<int>& tx) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
  // The `||` operator yields a variant. Index 1 means the timer finished first, and the
  // cancellation slot ended the pending `recv`.
  auto first = co_await (rx.recv() || timer.async_wait(boost::asio::use_awaitable));
  EXPECT_EQ(first.index(), 1u) << "recv completed although nothing was sent";
  EXPECT_TRUE(tx.send(7).has_value());
  // The cancelled wait took no value, so 7 must reach this second `recv`.
  co_return co_await rx.recv();
}

TEST(Channel, CancelledRecvLosesNoLaterValue) {
  Runtime runtime(2);
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(run_task(runtime.io(), cancel_then_receive(rx, tx)), 7);
}

struct Item {
  int producer;
  int sequence;
};

// Every value of every producer arrives exactly once, in the order its producer sent it,
// whether the consumer blocks a thread or suspends a task.
class ChannelManyProducers : public ::testing::TestWithParam<bool> {};

awaitable<void> consume_async(Receiver<Item>& rx, auto& consume) {
  while (auto item = co_await rx.recv()) consume(*item);
}

TEST_P(ChannelManyProducers, LoseNothingAndKeepPerProducerOrder) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 20000;
  const bool async_consumer = GetParam();

  auto [tx, rx] = channel<Item>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread owns its own copy of `tx`. The channel stays open until the last producer
    // thread's lambda is destroyed.
    producers.emplace_back([sender = tx, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // A send fails only when the receiver is gone; the producer then stops early.
        if (!sender.send(Item{p, i})) return;
      }
    });
  }
  { Sender<Item> only_producers_keep_it_open = std::move(tx); }

  std::vector<int> next(kProducers, 0);
  int out_of_order = 0;
  int total = 0;
  auto consume = [&](const Item& item) {
    // `next[p]` is the sequence expected next from producer `p`. Receiving (3, 5) when `next[3]`
    // is 5 sets it to 6; any other value counts as out of order.
    if (item.sequence != next[item.producer]) ++out_of_order;
    next[item.producer] = item.sequence + 1;
    ++total;
  };
  if (async_consumer) {
    Runtime runtime(2);
    // The consumer runs as a task on a two-worker runtime, awaiting `recv` instead of blocking a
    // thread.
    run_task(runtime.io(), consume_async(rx, consume));
  } else {
    while (auto item = rx.recv_blocking()) consume(*item);
  }
  // Joined only after the consumer ends. That ending already required every producer's sender copy
  // to be destroyed.
  for (auto& producer : producers) producer.join();

  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(total, kProducers * kPerProducer);
  // Each producer's expected sequence must have reached 20000, so none of its values was lost.
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer) << "producer " << p;
}

INSTANTIATE_TEST_SUITE_P(Consumer, ChannelManyProducers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Async" : "Blocking"; });

}  // namespace
}  // namespace platform::runtime
