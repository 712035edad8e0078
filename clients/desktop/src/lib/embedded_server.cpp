#include "clients/desktop/src/lib/embedded_server.hpp"

#include <system_error>
#include <thread>

#include "clients/desktop/src/lib/ipc_state.hpp"
#include "platform/http/server.hpp"
#include "platform/plugins/log/log.hpp"
#include "platform/runtime/fatal.hpp"
#include "platform/webapp/assets/asset_lookup.hpp"

namespace lensdeck {

using platform::webapp::App;

void start_embedded_server(const App& app) {
  auto& ipc = app.state<IpcState>();
  if (ipc.embedded_port->get()) return;
  if (!ipc.embedded_port->claim_server()) return;
  try {
    std::thread(embedded_server_thread, app).detach();
  } catch (const std::system_error& e) {
    platform::runtime::fatal_stop("failed to spawn thread", e.what());
  }
}

void embedded_server_thread(App app) { run_embedded_server(app); }

void run_embedded_server(const App& app) {
  auto server = platform::http::Server::start("127.0.0.1:0");
  if (!server) platform::runtime::fatal_stop("failed to start server", server.error().message);

  const std::uint16_t port = server->local_address().port();
  auto& ipc = app.state<IpcState>();
  ipc.embedded_port->set(port);
  (void)ipc.message_tx.send(PipeMessage::Port(port));

  const auto& context = app.context();
  const auto& security = context.config.security;
  while (auto request = server->next_request()) {
    auto asset = platform::webapp::lookup_asset(*context.assets, security.csp,
                                                !security.dangerous_disable_asset_csp_modification,
                                                request->target());
    platform::http::Response response;
    if (asset) {
      response = platform::http::Response::from_bytes(asset->take_body());
      response.add_header("Content-Type", std::string(asset->mime));
      if (asset->csp) response.add_header("Content-Security-Policy", std::move(*asset->csp));
    } else {
      response.set_status(404);
    }
    (void)request->respond(std::move(response));
  }

  if (auto failure = server->failure()) {
    platform::log::error("lensdeck::embedded_server",
                         "failed to accept a connection: " + failure->message);
  }
  server->close();
}

}  // namespace lensdeck
