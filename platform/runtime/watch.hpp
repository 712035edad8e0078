#ifndef PLATFORM_RUNTIME_WATCH_HPP
#define PLATFORM_RUNTIME_WATCH_HPP

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <utility>

namespace platform::runtime {

namespace detail {
struct WatchState;
}

class WatchReceiver;

/** The sending end of a watch signal made by `watch()`.

    The signal carries no value, only a version that every `fire` advances. Copyable: every
    copy counts as one sender, and receivers learn when the last copy is gone. Usable from any
    thread on a shared reference.
*/
class WatchSender {
 public:
  WatchSender(const WatchSender& other);
  WatchSender(WatchSender&& other) noexcept;
  WatchSender& operator=(WatchSender other) noexcept;
  ~WatchSender();

  /** Advances the version and wakes every receiver that waits for a change.

      Returns false, and changes nothing, when no receiver exists. Takes a brief internal lock
      and never blocks or suspends otherwise; the woken tasks resume on their own executors.
  */
  bool fire() const;

  /// Returns a new receiver that has seen the current version.
  WatchReceiver subscribe() const;

 private:
  friend std::pair<WatchSender, WatchReceiver> watch();
  explicit WatchSender(std::shared_ptr<detail::WatchState> state);

  std::shared_ptr<detail::WatchState> state_;
};

/** A receiving end of a watch signal.

    Remembers the last version it has seen. Copyable: a copy starts with the version the
    original has seen and from then on keeps its own.
*/
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other);
  WatchReceiver(WatchReceiver&& other) noexcept;
  WatchReceiver& operator=(WatchReceiver other) noexcept;
  ~WatchReceiver();

  /** Suspends the calling task until the signal changes or closes.

      Returns true, and marks the newest version as seen, once a version newer than the one
      this receiver last saw exists; a fire before the call therefore ends it at once, and
      several fires count as one change. Returns false once every sender is gone and no unseen
      version is left. Never blocks the thread; resumes on the task's own executor. Supports
      per-operation cancellation (for example `changed() || accept`): a cancelled wait throws
      `boost::system::system_error` with `operation_aborted` and marks nothing as seen. The
      receiver must outlive the wait.
  */
  boost::asio::awaitable<bool> changed();

 private:
  friend class WatchSender;
  friend std::pair<WatchSender, WatchReceiver> watch();
  WatchReceiver(std::shared_ptr<detail::WatchState> state, std::uint64_t seen);

  std::shared_ptr<detail::WatchState> state_;
  std::uint64_t seen_ = 0;
};

/// Makes a watch signal at its initial version, with one sender and one receiver at that version.
std::pair<WatchSender, WatchReceiver> watch();

}  // namespace platform::runtime

#endif
