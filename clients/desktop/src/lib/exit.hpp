#pragma once

#include "platform/webapp/app.hpp"

namespace lensdeck {

/// The run-event callback, on the main thread. Holds back every exit request but a restart
/// while the embedded server holds a port, and fires `shutdown_tx` on the exit event, which
/// ends the pipe server. Every other event is ignored.
void handle_run_event(const platform::webapp::App& app, platform::webapp::RunEvent& event);

}  // namespace lensdeck
