#include "platform/runtime/watch.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <vector>

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// What a wait on `rx` gives within a short grace period: true or false from `changed`, or
// nullopt when it was still waiting when the period ended.
awaitable<std::optional<bool>> changed_within(WatchReceiver& rx, std::chrono::milliseconds grace) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, grace);
  auto outcome = co_await (rx.changed() || timer.async_wait(boost::asio::use_awaitable));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::get<0>(outcome);
}

class Watch : public ::testing::Test {
 protected:
  std::optional<bool> changed_within(WatchReceiver& rx, std::chrono::milliseconds grace = 50ms) {
    return test::run_task(runtime_.io(), runtime::changed_within(rx, grace));
  }

  std::future<bool> start_wait(WatchReceiver& rx) {
    return boost::asio::co_spawn(runtime_.io(), rx.changed(), boost::asio::use_future);
  }

  Runtime runtime_{2};
};

TEST_F(Watch, FireReportsWhetherAnyReceiverExists) {
  auto [tx, first] = watch();
  std::optional<WatchReceiver> rx(std::move(first));
  std::optional<WatchReceiver> copy(*rx);
  EXPECT_TRUE(tx.fire());
  rx.reset();
  EXPECT_TRUE(tx.fire()) << "a copy of the receiver still exists";
  copy.reset();
  EXPECT_FALSE(tx.fire());
  WatchReceiver late = tx.subscribe();
  EXPECT_TRUE(tx.fire());
}

TEST_F(Watch, ReceiverSeesOnlyFiresAfterTheVersionItWasMadeAt) {
  auto [tx, rx] = watch();
  EXPECT_EQ(changed_within(rx), std::nullopt) << "the initial version counted as a change";

  ASSERT_TRUE(tx.fire());
  WatchReceiver late = tx.subscribe();
  EXPECT_EQ(changed_within(late), std::nullopt) << "subscribe saw a fire from before it";
  EXPECT_EQ(changed_within(rx), true);

  // A copy starts at the version its original has seen and keeps its own from then on.
  WatchReceiver copy = rx;
  EXPECT_EQ(changed_within(copy), std::nullopt);
  ASSERT_TRUE(tx.fire());
  EXPECT_EQ(changed_within(copy), true);
  EXPECT_EQ(changed_within(rx), true);
  EXPECT_EQ(changed_within(late), true);
}

TEST_F(Watch, FiresBeforeTheWaitEndItAtOnceAndCountAsOneChange) {
  auto [tx, rx] = watch();
  ASSERT_TRUE(tx.fire());
  ASSERT_TRUE(tx.fire());
  EXPECT_EQ(changed_within(rx, 5s), true);
  EXPECT_EQ(changed_within(rx), std::nullopt);
}

TEST_F(Watch, FireWakesEveryWaitingReceiver) {
  auto [tx, rx] = watch();
  std::vector<WatchReceiver> receivers{rx, rx, tx.subscribe()};
  std::vector<std::future<bool>> waits;
  for (auto& receiver : receivers) waits.push_back(start_wait(receiver));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tx.fire());
  for (auto& wait : waits) EXPECT_TRUE(test::get_bounded(wait));
}

TEST_F(Watch, LastSenderGoneWakesWaitersWithFalse) {
  auto [first, rx] = watch();
  std::optional<WatchSender> tx(std::move(first));
  std::optional<WatchSender> copy(*tx);
  WatchReceiver other = copy->subscribe();
  auto wait_rx = start_wait(rx);
  auto wait_other = start_wait(other);

  tx.reset();
  EXPECT_EQ(wait_rx.wait_for(50ms), std::future_status::timeout)
      << "the wait ended while a sender copy was still alive";
  copy.reset();
  EXPECT_FALSE(test::get_bounded(wait_rx));
  EXPECT_FALSE(test::get_bounded(wait_other));
  EXPECT_EQ(changed_within(rx, 5s), false);
}

TEST_F(Watch, FireJustBeforeTheLastSenderGoesIsStillSeen) {
  auto [first, rx] = watch();
  {
    WatchSender tx = std::move(first);
    ASSERT_TRUE(tx.fire());
  }
  EXPECT_EQ(changed_within(rx, 5s), true);
  EXPECT_EQ(changed_within(rx, 5s), false);
}

}  // namespace
}  // namespace platform::runtime
