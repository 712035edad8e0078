#include "clients/desktop/src/lib/embedded_server.hpp"

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <system_error>
#include <utility>

#include "clients/desktop/src/lib/ipc_state.hpp"
#include "platform/http/server.hpp"
#include "platform/plugins/log/log.hpp"
#include "platform/runtime/fatal.hpp"
#include "platform/webapp/assets/asset_lookup.hpp"

namespace lensdeck {

using platform::webapp::App;

namespace {

constexpr std::size_t kServerStackBytes = 2 * 1024 * 1024;

void* server_thread_main(void* arg) noexcept {
  std::unique_ptr<App> app(static_cast<App*>(arg));
  embedded_server_thread(std::move(*app));
  return nullptr;
}

// std::thread cannot set a stack size, and the system's default differs between platforms
// (8 MiB on Linux, 1 MiB on Windows); the server thread gets the same 2 MiB everywhere. POSIX
// threads are also what mingw-w64 provides. Returns the error number of a refused thread.
int spawn_detached_server_thread(const App& app) {
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes)) return error;
  int error = pthread_attr_setstacksize(&attributes, kServerStackBytes);
  if (!error) error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (!error) {
    auto handle = std::make_unique<App>(app);
    pthread_t thread;
    error = pthread_create(&thread, &attributes, server_thread_main, handle.get());
    if (!error) (void)handle.release();  // The thread owns it now.
  }
  pthread_attr_destroy(&attributes);
  return error;
}

}  // namespace

void start_embedded_server(const App& app) {
  auto& ipc = app.state<IpcState>();
  if (ipc.embedded_port->get()) return;
  if (!ipc.embedded_port->claim_server()) return;
  if (const int error = spawn_detached_server_thread(app)) {
    platform::runtime::fatal_stop("failed to spawn thread",
                                  std::error_code(error, std::generic_category()).message());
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
      // `asset` lives until `respond` has returned, so its bytes are sent without a copy.
      response = platform::http::Response::from_borrowed(asset->body());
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
