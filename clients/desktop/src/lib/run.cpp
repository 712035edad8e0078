#include "clients/desktop/src/lib/run.hpp"

#include <pthread.h>

#include <cstring>
#include <fstream>
#include <iterator>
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

namespace lensdeck {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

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
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    platform::runtime::fatal_stop("unable to create thread with 8MiB stack", std::strerror(rc));
  }
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

struct Utf8Step {
  bool valid;
  std::size_t length;  // of the sequence, or of the maximal invalid subpart (at least 1)
};

/// Decodes one UTF-8 sequence at `i` with the bounds of the WHATWG decoder.
Utf8Step utf8_step(std::string_view text, std::size_t i) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {true, 1};
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {false, 1};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) return {false, k};
    const unsigned char c = static_cast<unsigned char>(text[i + k]);
    if (c < low || c > high) return {false, k};
    low = 0x80;
    high = 0xBF;
  }
  return {true, length};
}

}  // namespace

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Step step = utf8_step(text, i);
    if (step.valid) {
      out.append(text.substr(i, step.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += step.length;
  }
  return out;
}

std::vector<std::string> process_arguments() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(to_valid_utf8(std::string_view(raw).substr(start, end - start)));
    start = end + 1;
  }
  return args;
}

void run() {
  std::vector<std::string> args = process_arguments();
  std::string startup_arg = args.size() > 1 ? args[1] : std::string();

  platform::webapp::Builder builder;
  builder.args(args);
  builder
      .plugin(std::make_unique<platform::log::LogPlugin>(platform::log::LogPlugin::file_target()))
      .plugin(std::make_unique<platform::deep_link::DeepLinkPlugin>())
      .plugin(std::make_unique<platform::opener::OpenerPlugin>())
      .plugin(std::make_unique<platform::process::ProcessPlugin>())
      .plugin(std::make_unique<platform::updater::UpdaterPlugin>());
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
