#pragma once

#include "platform/webapp/app.hpp"

namespace lensdeck {

/// Starts the embedded server thread unless a server runs or is being started in this
/// process. A thread that the system refuses is a fatal stop ("failed to spawn thread").
void start_embedded_server(const platform::webapp::App& app);

/// Body of the server thread: runs `run_embedded_server`, then releases its handle.
void embedded_server_thread(platform::webapp::App app);

/// Serves the embedded assets on 127.0.0.1 at a port the system picks: records the port in
/// `embedded_port`, announces it to the pipe clients, then answers one request at a time.
/// Returns only once the server stops delivering requests; a server that cannot start is a
/// fatal stop ("failed to start server").
void run_embedded_server(const platform::webapp::App& app);

}  // namespace lensdeck
