// The run-event callback over a real application handle and a real `IpcState`; no display.

#include "clients/desktop/src/lib/exit.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "clients/desktop/src/lib/context.hpp"
#include "clients/desktop/src/lib/ipc_state.hpp"

namespace lensdeck {
namespace {

using platform::webapp::App;
using platform::webapp::Exit;
using platform::webapp::ExitRequested;
using platform::webapp::kRestartExitCode;
using platform::webapp::RunEvent;

App build_app() {
  platform::webapp::Builder builder;
  auto app = builder.build(build_generated_context(embedded_asset_table()));
  if (!app) throw std::runtime_error(app.error().message);
  return *app;
}

/// An application with `IpcState` registered as `setup_app` registers it, and the receiver of
/// its shutdown signal that the pipe server would get (or none).
struct Shell {
  App app;
  std::optional<platform::runtime::WatchReceiver> shutdown_rx;

  explicit Shell(bool keep_receiver = true) : app(build_app()) {
    auto [message_tx, message_rx] = platform::runtime::channel<PipeMessage>();
    auto [shutdown_tx, receiver] = platform::runtime::watch();
    app.manage(IpcState{std::move(message_tx), std::move(shutdown_tx)});
    if (keep_receiver) shutdown_rx.emplace(std::move(receiver));
  }

  IpcState& ipc() const { return app.state<IpcState>(); }

  void deliver(RunEvent event) const { handle_run_event(app, event); }

  /// Whether an exit request with `code` ends the program (is not prevented).
  bool exit_goes_ahead(std::optional<std::int32_t> code) const {
    RunEvent event = ExitRequested(code, std::make_shared<bool>(false));
    handle_run_event(app, event);
    return !std::get<ExitRequested>(event).is_prevented();
  }

  /// Whether the shutdown signal had changed for the receiver before this call. Never waits:
  /// when no change is pending, the wait it started is released by a fire of its own, which
  /// the answer does not count.
  bool shutdown_fired() {
    boost::asio::io_context io;
    std::optional<bool> changed;
    boost::asio::co_spawn(io, shutdown_rx->changed(), [&](std::exception_ptr error, bool value) {
      if (!error) changed = value;
    });
    io.poll();
    const bool before = changed.has_value() && *changed;
    if (!changed) {
      (void)ipc().shutdown_tx.fire();
      io.poll();
    }
    return before;
  }
};

TEST(ExitRequested, GoesAheadWhileNoEmbeddedServerHoldsAPort) {
  Shell shell;
  EXPECT_TRUE(shell.exit_goes_ahead(std::nullopt));
  EXPECT_TRUE(shell.exit_goes_ahead(0));
  EXPECT_TRUE(shell.exit_goes_ahead(kRestartExitCode));
  EXPECT_FALSE(shell.shutdown_fired()) << "an exit request is not the exit";
}

TEST(ExitRequested, IsHeldBackWhileAPortIsHeldExceptForARestart) {
  Shell shell;
  shell.ipc().embedded_port->set(8080);
  struct Case {
    std::optional<std::int32_t> code;
    bool goes_ahead;
  };
  const Case cases[] = {
      {std::nullopt, false},  // the last window closed
      {0, false},             // an explicit exit
      {1, false},
      {-1, false},
      {kRestartExitCode, true},  // a restart always goes through
      {kRestartExitCode - 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell.exit_goes_ahead(c.code), c.goes_ahead)
        << (c.code ? std::to_string(*c.code) : std::string("no code"));
  }
  EXPECT_EQ(shell.ipc().embedded_port->get(), std::optional<std::uint16_t>(8080));
  EXPECT_FALSE(shell.shutdown_fired());
}

TEST(ExitEvent, FiresTheShutdownSignal) {
  Shell shell;
  shell.deliver(Exit{});
  EXPECT_TRUE(shell.shutdown_fired());
}

TEST(ExitEvent, WithoutAReceiverChangesNothingAndPrintsNothing) {
  Shell shell(/*keep_receiver=*/false);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  shell.deliver(Exit{});
  shell.deliver(Exit{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(OtherRunEvents, ChangeNothing) {
  Shell shell;
  using platform::webapp::WindowEventKind;
  const RunEvent events[] = {
      platform::webapp::WindowEvent{"main", WindowEventKind::CloseRequested},
      platform::webapp::WindowEvent{"main", WindowEventKind::Destroyed},
      platform::webapp::WebviewEvent{"main"},
      platform::webapp::Ready{},
      platform::webapp::Resumed{},
      platform::webapp::MainEventsCleared{},
      platform::webapp::MenuEvent{"quit"},
  };
  for (const auto& event : events) shell.deliver(event);
  EXPECT_FALSE(shell.ipc().embedded_port->get());
  EXPECT_TRUE(shell.ipc().embedded_port->claim_server()) << "no server was started";
  EXPECT_FALSE(shell.shutdown_fired());
}

}  // namespace
}  // namespace lensdeck
