// Runs an application's event loop and ends as its mode says, printing one line per run event
// it sees, so that tests can watch exits, restarts and fatal stops from outside.
//
//   exit_probe close-last          makes window "main", closes it from a worker thread
//   exit_probe exit <code>         no window; a worker asks to exit with <code>
//   exit_probe prevent <code>      no window; the first exit request is prevented, the next not
//   exit_probe restart <marker>    restarts once (the callback tries to prevent it); the second
//                                  run appends "second <args>" to <marker> and exits with 3
//   exit_probe setup-fails         the setup step returns an error

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <variant>

#include "platform/webapp/app.hpp"
#include "platform/webapp/core/test_support.hpp"

namespace {

using namespace platform::webapp;

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

std::string describe(const RunEvent& event) {
  if (std::holds_alternative<Ready>(event)) return "ready";
  if (std::holds_alternative<Exit>(event)) return "exit";
  if (const auto* request = std::get_if<ExitRequested>(&event)) {
    return "exit-requested " + (request->code ? std::to_string(*request->code) : "none");
  }
  if (const auto* window = std::get_if<WindowEvent>(&event)) {
    if (window->kind == WindowEventKind::CloseRequested) return "close-requested " + window->label;
    if (window->kind == WindowEventKind::Destroyed) return "destroyed " + window->label;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string arg = argc > 2 ? argv[2] : "";
  std::vector<std::string> args(argv, argv + argc);

  if (mode == "restart" && std::ifstream(arg).good()) {
    std::ofstream marker(arg, std::ios::app);
    marker << "second";
    for (std::size_t i = 1; i < args.size(); ++i) marker << ' ' << args[i];
    marker << '\n';
  }
  const bool second_run = mode == "restart" && [&] {
    std::ifstream marker(arg);
    std::string line;
    while (std::getline(marker, line)) {
      if (line.starts_with("second")) return true;
    }
    return false;
  }();

  Builder builder;
  builder.args(args);
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    if (mode == "setup-fails") return std::unexpected("no window today");
    if (mode == "close-last") {
      WindowConfig config;
      config.label = "main";
      config.title = "probe";
      config.page = "index.html";
      auto window = app.create_window(config);
      if (!window) return std::unexpected(window.error().message);
    }
    if (mode == "restart" && !second_run) std::ofstream(arg) << "first\n";
    return {};
  });
  auto built = builder.build(testing::make_test_context());
  if (!built) {
    say("build failed: " + built.error().message);
    return 100;
  }
  App app = *built;

  std::atomic<bool> prevented_once = false;
  app.run([&](const App& handle, RunEvent& event) {
    std::string line = describe(event);
    if (auto* request = std::get_if<ExitRequested>(&event)) {
      if ((mode == "prevent" && !prevented_once) || mode == "restart") {
        request->prevent();
        if (request->is_prevented()) {
          line += " prevented";
          prevented_once = true;
        }
      }
    }
    if (!line.empty()) say(line);
    if (!std::holds_alternative<Ready>(event)) return;

    // Work that waits runs on a thread of its own; the callback never blocks the loop.
    std::thread([handle, mode, arg, second_run, &prevented_once] {
      const int code = std::atoi(arg.c_str());
      if (mode == "close-last") {
        if (auto window = handle.get_window("main")) (void)window->close();
      } else if (mode == "exit") {
        handle.exit(code);
      } else if (mode == "prevent") {
        handle.exit(code);
        for (int i = 0; i < 500 && !prevented_once; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        handle.exit(code);
      } else if (mode == "restart") {
        if (second_run) {
          handle.exit(3);
        } else {
          handle.restart();
        }
      }
    }).detach();
  });
}
