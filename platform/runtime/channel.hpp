#ifndef PLATFORM_RUNTIME_CHANNEL_HPP
#define PLATFORM_RUNTIME_CHANNEL_HPP

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "platform/runtime/cancellation.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace platform::runtime {

/// The value of a send that nobody will receive, handed back to the caller.
template <class T>
struct SendError {
  T value;
};

namespace detail {

template <class T>
struct ChannelState {
  // Resumes the suspended receiver through its own executor, never inline in the caller.
  using Handler = std::move_only_function<void(boost::system::error_code, std::optional<T>)>;

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  // The task suspended in `Receiver::recv`; there is at most one, as there is one receiver.
  std::optional<Handler> waiter;
  std::uint64_t waiter_id = 0;

  static void complete(Handler handler, boost::system::error_code ec, std::optional<T> value) {
    handler(ec, std::move(value));
  }

  template <class CompletionHandler>
  static Handler make_handler(CompletionHandler handler) {
    return [handler = std::move(handler)](boost::system::error_code ec,
                                          std::optional<T> value) mutable {
      boost::asio::post(boost::asio::append(std::move(handler), ec, std::move(value)));
    };
  }

  // Takes the suspended receiver out, if any; the caller completes it after unlocking.
  std::optional<Handler> take_waiter() {
    std::optional<Handler> handler = std::move(waiter);
    waiter.reset();
    return handler;
  }
};

}  // namespace detail

template <class T>
class Receiver;

/** The sending end of a channel made by `channel<T>()`.

    Copyable: every copy counts as one sender, and the channel closes for the receiver once
    the last copy is gone. `send` may be called from any thread on a shared reference.
*/
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }

  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}

  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }

  ~Sender() { release(); }

  /** Queues `value` for the receiver.

      Never blocks and never suspends. Fails, handing `value` back inside the error, when the
      receiver is gone (or this sender was moved from).
  */
  std::expected<void, SendError<T>> send(T value) const {
    if (!state_) return std::unexpected(SendError<T>{std::move(value)});
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) {
      lock.unlock();
      return std::unexpected(SendError<T>{std::move(value)});
    }
    if (auto waiter = state_->take_waiter()) {
      lock.unlock();
      State::complete(std::move(*waiter), {}, std::move(value));
      return {};
    }
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->ready.notify_one();
    return {};
  }

 private:
  using State = detail::ChannelState<T>;

  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();

  explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) {
      auto waiter = state_->take_waiter();
      lock.unlock();
      state_->ready.notify_all();
      if (waiter) State::complete(std::move(*waiter), {}, std::nullopt);
    }
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

/** The receiving end of a channel made by `channel<T>()`.

    Move-only: there is exactly one receiver. Values arrive in the order in which the sends
    took effect, so the values of one sender keep their order. Once the receiver is destroyed,
    queued values are dropped and every later send fails. `recv` and `recv_blocking` must not
    be used at the same time.
*/
template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}

  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }

  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  ~Receiver() { close(); }

  /** Blocks the calling thread until a value is available or every sender is gone.

      Returns the next value, or `std::nullopt` once the queue is empty and no sender is left.
      Blocks a worker thread when called from a task; use `recv` there unless blocking is meant.
  */
  std::optional<T> recv_blocking() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [this] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked();
  }

  /** Suspends the calling task until a value is available or every sender is gone.

      Returns as `recv_blocking` does and never blocks the thread. The task resumes on its own
      executor. Supports per-operation cancellation (for example `recv() || timer`): a cancelled
      wait throws `boost::system::system_error` with `operation_aborted`, and no value is lost
      to it. The receiver must outlive the wait.
  */
  boost::asio::awaitable<std::optional<T>> recv() {
    if (!state_) co_return std::nullopt;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->queue.empty() || state_->senders == 0) co_return pop_locked();
    }
    // Named, not written inside the `co_await`: see `Runtime::spawn_blocking` on g++ 12.
    auto initiation = [](auto handler, std::shared_ptr<State> state) {
      std::unique_lock lock(state->mutex);
      if (!state->queue.empty() || state->senders == 0) {
        std::optional<T> value;
        if (!state->queue.empty()) {
          value.emplace(std::move(state->queue.front()));
          state->queue.pop_front();
        }
        lock.unlock();
        State::complete(State::make_handler(std::move(handler)), {}, std::move(value));
        return;
      }
      const std::uint64_t id = ++state->waiter_id;
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        slot.template emplace<Cancel>(Cancel{state, id});
      }
      state->waiter.emplace(State::make_handler(std::move(handler)));
    };
    co_return co_await boost::asio::async_initiate<
        decltype(boost::asio::use_awaitable), void(boost::system::error_code, std::optional<T>)>(
        std::move(initiation), boost::asio::use_awaitable, state_);
  }

 private:
  using State = detail::ChannelState<T>;

  // Ends a suspended `recv` when its cancellation slot fires, unless a value already did.
  struct Cancel {
    std::weak_ptr<State> state;
    std::uint64_t id;

    void operator()(boost::asio::cancellation_type type) const {
      if (!detail::ends_wait(type)) return;
      auto locked = state.lock();
      if (!locked) return;
      std::unique_lock lock(locked->mutex);
      if (!locked->waiter || locked->waiter_id != id) return;
      auto waiter = locked->take_waiter();
      lock.unlock();
      State::complete(std::move(*waiter), boost::asio::error::operation_aborted, std::nullopt);
    }
  };

  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();

  explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }

  void close() noexcept {
    if (!state_) return;
    std::deque<T> dropped;
    std::optional<typename State::Handler> waiter;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      waiter = state_->take_waiter();
    }
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

/** Makes an unbounded multi-producer, single-consumer channel.

    Returns its first sender and its only receiver.
*/
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace platform::runtime

#endif
