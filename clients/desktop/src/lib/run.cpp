/*
 * Starts the desktop shell: reads the command line as UTF-8, registers the plug-ins and the setup
 * step on a builder, builds the generated context on a helper thread and runs the event loop with
 * the run-event callback. The context must exist before the builder can build the application, so
 * the helper thread is joined before the build. A refused helper thread or a failed build ends the
 * process through a fatal stop.
 */
#include "clients/desktop/src/lib/run.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

#include "clients/desktop/src/lib/context.hpp"
#include "clients/desktop/src/lib/exit.hpp"
#include "clients/desktop/src/lib/setup.hpp"
#include "platform/plugins/deep_link/deep_link.hpp"
#include "platform/plugins/log/log_plugin.hpp"
#include "platform/plugins/opener/opener.hpp"
#include "platform/plugins/process/process.hpp"
#include "platform/plugins/updater/updater.hpp"
#include "platform/runtime/fatal.hpp"
#include "platform/webapp/assets/text.hpp"

namespace lensdeck {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Carries the asset table in and the built context out; it lives on the caller's stack, so the
// caller has to join the thread before it returns.
struct ContextJob {
  const platform::webapp::AssetTable* assets;
  std::optional<platform::webapp::Context> context;
};

void* build_context_thread(void* arg) {
  pthread_setname_np(pthread_self(), "build-context");
  auto* job = static_cast<ContextJob*>(arg);
  job->context.emplace(build_generated_context(*job->assets));
  return nullptr;
}

/// Builds the generated context on a thread of its own with an 8 MiB stack and waits for it.
platform::webapp::Context build_context_on_its_thread(const platform::webapp::AssetTable& assets) {
  ContextJob job{&assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  // Destroying the attributes does not affect a thread already created from them, so this can come
  // before the error check.
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    platform::runtime::fatal_stop("unable to create thread with 8MiB stack", std::strerror(rc));
  }
  pthread_join(thread, nullptr);
  // After the join the thread has finished writing the context.
  return std::move(*job.context);
}

}  // namespace

std::vector<std::string> process_arguments() {
  std::vector<std::string> args = platform::webapp::process_command_line();
  for (auto& arg : args) arg = platform::webapp::to_utf8_lossy(arg);
  return args;
}

void run() {
  std::vector<std::string> args = process_arguments();
  // Only the first argument after the program path is kept, and with no argument the start-up text
  // is empty.
  std::string startup_arg = args.size() > 1 ? args[1] : std::string();

  platform::webapp::Builder builder;
  builder.args(args);
  builder
      .plugin(std::make_unique<platform::log::LogPlugin>(platform::log::LogPlugin::file_target()))
      .plugin(std::make_unique<platform::deep_link::DeepLinkPlugin>())
      .plugin(std::make_unique<platform::opener::OpenerPlugin>())
      .plugin(std::make_unique<platform::process::ProcessPlugin>())
      .plugin(std::make_unique<platform::updater::UpdaterPlugin>());
  // The lambda is mutable so that setup_app can take the string by move.
  builder.setup([startup_arg = std::move(startup_arg)](platform::webapp::App& app) mutable {
    return setup_app(app, std::move(startup_arg));
  });

  auto context = build_context_on_its_thread(embedded_asset_table());
  auto app = builder.build(std::move(context));
  if (!app) {
    platform::runtime::fatal_stop("error while running the application", app.error().message);
  }
  app->run(handle_run_event);
}

}  // namespace lensdeck
