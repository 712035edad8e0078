#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "clients/desktop/src/single_instance/pipe_message.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/watch.hpp"

namespace lensdeck {

/// The embedded server's port behind a plain lock, with the record that a server thread has
/// been started. The lock is held for one read or one write only: never across a wait, never
/// together with another lock.
class EmbeddedPort {
 public:
  std::optional<std::uint16_t> get() const {
    std::lock_guard lock(mutex_);
    return port_;
  }

  void set(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    port_ = port;
  }

  /// Claims the one embedded server of the process: true for the first caller only. A server
  /// counts as running from this claim on, before it has bound and stored its port, so two
  /// embedded links close together start exactly one server.
  bool claim_server() {
    std::lock_guard lock(mutex_);
    return !std::exchange(server_claimed_, true);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint16_t> port_;
  bool server_claimed_ = false;
};

/// The shell's shared state, registered once by `setup_app` and looked up by type.
struct IpcState {
  platform::runtime::Sender<PipeMessage> message_tx;
  platform::runtime::WatchSender shutdown_tx;
  std::shared_ptr<EmbeddedPort> embedded_port = std::make_shared<EmbeddedPort>();
};

}  // namespace lensdeck
