/*
 * Answers the run events: an exit request is prevented while the embedded server's port is
 * recorded, and the exit event fires the shutdown signal.
 */
#include "clients/desktop/src/lib/exit.hpp"

#include "clients/desktop/src/lib/ipc_state.hpp"

namespace lensdeck {

void handle_run_event(const platform::webapp::App& app, platform::webapp::RunEvent& event) {
  if (auto* request = std::get_if<platform::webapp::ExitRequested>(&event)) {
    auto* ipc = app.try_state<IpcState>();
    // Before IpcState is registered there is no port and no signal, so the event passes untouched.
    if (ipc == nullptr) return;
    const bool holds_port = ipc->embedded_port->get().has_value();
    if (holds_port) request->prevent();
    return;
  }
  if (std::holds_alternative<platform::webapp::Exit>(event)) {
    if (auto* ipc = app.try_state<IpcState>()) (void)ipc->shutdown_tx.fire();
  }
}

}  // namespace lensdeck
