#include "platform/runtime/watch.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "platform/runtime/cancellation.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <tuple>
#include <vector>

namespace platform::runtime {
namespace detail {

struct WatchState {
  // Resumes a waiting receiver through its own executor, never inline in the caller.
  using Handler = std::move_only_function<void(boost::system::error_code, bool, std::uint64_t)>;

  struct Waiter {
    std::uint64_t id;
    Handler handler;
  };

  std::mutex mutex;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  std::uint64_t next_waiter_id = 0;
  std::vector<Waiter> waiters;

  static void complete(Handler handler, boost::system::error_code ec, bool changed,
                       std::uint64_t version) {
    handler(ec, changed, version);
  }

  template <class CompletionHandler>
  static Handler make_handler(CompletionHandler handler) {
    return [handler = std::move(handler)](boost::system::error_code ec, bool changed,
                                          std::uint64_t version) mutable {
      boost::asio::post(boost::asio::append(std::move(handler), ec, changed, version));
    };
  }

  // Wakes every waiter with the same outcome. Called with `lock` held; releases it.
  void wake_all(std::unique_lock<std::mutex>& lock, bool changed) {
    std::vector<Waiter> woken;
    woken.swap(waiters);
    const std::uint64_t current = version;
    lock.unlock();
    for (auto& waiter : woken) complete(std::move(waiter.handler), {}, changed, current);
  }
};

namespace {

// Ends one waiting `changed` when its cancellation slot fires, unless a fire already did.
struct CancelWait {
  std::weak_ptr<WatchState> state;
  std::uint64_t id;

  void operator()(boost::asio::cancellation_type type) const {
    if (!detail::ends_wait(type)) return;
    auto locked = state.lock();
    if (!locked) return;
    std::unique_lock lock(locked->mutex);
    auto it = std::find_if(locked->waiters.begin(), locked->waiters.end(),
                           [this](const WatchState::Waiter& w) { return w.id == id; });
    if (it == locked->waiters.end()) return;
    WatchState::Handler handler = std::move(it->handler);
    locked->waiters.erase(it);
    lock.unlock();
    WatchState::complete(std::move(handler), boost::asio::error::operation_aborted, false, 0);
  }
};

}  // namespace
}  // namespace detail

WatchSender::WatchSender(std::shared_ptr<detail::WatchState> state) : state_(std::move(state)) {}

WatchSender::WatchSender(const WatchSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

WatchSender::WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}

WatchSender& WatchSender::operator=(WatchSender other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}

WatchSender::~WatchSender() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  if (--state_->senders == 0) {
    state_->wake_all(lock, false);
  }
}

bool WatchSender::fire() const {
  if (!state_) return false;
  std::unique_lock lock(state_->mutex);
  if (state_->receivers == 0) return false;
  ++state_->version;
  state_->wake_all(lock, true);
  return true;
}

WatchReceiver WatchSender::subscribe() const {
  if (!state_) return WatchReceiver(nullptr, 0);
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return WatchReceiver(state_, state_->version);
}

WatchReceiver::WatchReceiver(std::shared_ptr<detail::WatchState> state, std::uint64_t seen)
    : state_(std::move(state)), seen_(seen) {}

WatchReceiver::WatchReceiver(const WatchReceiver& other)
    : state_(other.state_), seen_(other.seen_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
}

WatchReceiver::WatchReceiver(WatchReceiver&& other) noexcept
    : state_(std::move(other.state_)), seen_(other.seen_) {}

WatchReceiver& WatchReceiver::operator=(WatchReceiver other) noexcept {
  std::swap(state_, other.state_);
  std::swap(seen_, other.seen_);
  return *this;
}

WatchReceiver::~WatchReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  --state_->receivers;
}

boost::asio::awaitable<bool> WatchReceiver::changed() {
  if (!state_) co_return false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->version != seen_) {
      seen_ = state_->version;
      co_return true;
    }
    if (state_->senders == 0) co_return false;
  }
  // Named, not written inside the `co_await`: see `Runtime::spawn_blocking` on g++ 12.
  auto initiation = [](auto handler, std::shared_ptr<detail::WatchState> state,
                       std::uint64_t seen) {
    std::unique_lock lock(state->mutex);
    if (state->version != seen || state->senders == 0) {
      const bool changed = state->version != seen;
      const std::uint64_t version = state->version;
      lock.unlock();
      boost::asio::post(
          boost::asio::append(std::move(handler), boost::system::error_code{}, changed, version));
      return;
    }
    const std::uint64_t id = ++state->next_waiter_id;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.template emplace<detail::CancelWait>(detail::CancelWait{state, id});
    }
    state->waiters.push_back({id, detail::WatchState::make_handler(std::move(handler))});
  };
  auto [changed, version] =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                           void(boost::system::error_code, bool, std::uint64_t)>(
          std::move(initiation), boost::asio::use_awaitable, state_, seen_);
  if (changed) seen_ = version;
  co_return changed;
}

std::pair<WatchSender, WatchReceiver> watch() {
  auto state = std::make_shared<detail::WatchState>();
  return {WatchSender(state), WatchReceiver(state, 0)};
}

}  // namespace platform::runtime
