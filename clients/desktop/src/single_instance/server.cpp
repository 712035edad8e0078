/*
 * Decides at startup whether this process is the single running instance. It tries to claim the
 * pipe name; on success it accepts connections until the shutdown watch changes, starting one
 * reader per client and one broadcaster over a shared client list. When another instance holds the
 * name, it sends the startup argument to that instance as one "cli:" line and exits. The outer
 * run_pipe_server binds the hooks to the real runtime, the App and process exit, and runs_on is
 * called at most once, on each path where this process goes on running.
 */
#include "clients/desktop/src/single_instance/server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <utility>
#include <variant>

namespace lensdeck {

namespace {

using platform::pipe::Error;
using platform::pipe::ErrorKind;
using platform::pipe::Stream;

// Consecutive accept failures pause the loop: the pause starts at kFirstPause, doubles with each
// failure and is capped at kLongestPause.
constexpr std::chrono::milliseconds kFirstPause{50};
constexpr std::chrono::milliseconds kLongestPause{1000};

void report_start_failure(const StatusLines& lines, const Error& error) {
  lines.err("failed to start single instance mechanism: " + error.message + "\n");
}

// A later start: hands the argument over and ends the process; false when the hand-over failed.
boost::asio::awaitable<bool> forward(detail::PipeServerHooks& hooks, const std::string& arg) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto stream = platform::pipe::connect(executor, hooks.name);
  // Busy means the name exists but no pipe instance is free; any other error falls through to the
  // report below.
  if (!stream && stream.error().kind == ErrorKind::Busy) {
    // Waits without a time limit until an instance is free, on a blocking thread.
    auto waiting = hooks.runtime->spawn_blocking(
        [executor, name = hooks.name] { return platform::pipe::connect_waiting(executor, name); });
    stream = co_await std::move(waiting);
  }
  if (!stream) {
    report_start_failure(hooks.lines, stream.error());
    co_return false;
  }
  // The running instance forwards a first line that starts with "cli:" after dropping its last
  // character, here the line feed, so it gets arg back as text.
  const std::string line = "cli:" + arg + "\n";
  if (auto written = co_await stream->write_all(line); !written) {
    report_start_failure(hooks.lines, written.error());
    co_return false;
  }
  // With the real hooks this call ends the process, so the return below is reached only with hooks
  // that return.
  hooks.exit_process();
  co_return true;
}

// The result of one wait of the accept loop: true when the task is to end.
using Outcome = std::variant<bool, std::expected<Stream, Error>>;

boost::asio::awaitable<Outcome> shutdown_or_accept(platform::runtime::WatchReceiver& shutdown,
                                                   platform::pipe::Server& server,
                                                   bool shutdown_first) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Both waits start, the one started first wins a tie; any value of `changed` ends the task.
  if (shutdown_first) {
    auto either = shutdown.changed() || server.accept();
    auto outcome = co_await std::move(either);
    // Index 0 is the first operand, here the shutdown.
    if (outcome.index() == 0) co_return true;
    co_return std::move(std::get<1>(outcome));
  }
  auto either = server.accept() || shutdown.changed();
  auto outcome = co_await std::move(either);
  // Here the accept comes first, so index 1 is the shutdown.
  if (outcome.index() == 1) co_return true;
  co_return std::move(std::get<0>(outcome));
}

// Pauses unless the shutdown comes first; true when it did.
boost::asio::awaitable<bool> pause_or_shutdown(platform::runtime::WatchReceiver& shutdown,
                                               std::chrono::milliseconds pause) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
  auto either = shutdown.changed() || timer.async_wait(boost::asio::use_awaitable);
  auto outcome = co_await std::move(either);
  // Index 0 is the shutdown's change; the timer finishing first gives false.
  co_return outcome.index() == 0;
}

boost::asio::awaitable<void> serve(detail::PipeServerHooks& hooks, platform::pipe::Server server,
                                   platform::runtime::Receiver<PipeMessage> messages,
                                   platform::runtime::WatchReceiver& shutdown) {
  hooks.lines.out("listening..\n");
  PipeClients clients = make_pipe_clients();
  // The broadcaster starts once, before any reader, and shares this list with every reader the
  // loop starts.
  hooks.start_broadcaster(std::move(messages), clients);

  // A coin flip for each wait picks which operand starts first, so a tie between a shutdown and a
  // waiting connection can go either way.
  std::minstd_rand coin(std::random_device{}());
  std::bernoulli_distribution even;
  int failures_in_a_row = 0;
  for (;;) {
    Outcome outcome = co_await shutdown_or_accept(shutdown, server, even(coin));
    if (std::holds_alternative<bool>(outcome)) break;
    auto& accepted = std::get<1>(outcome);
    if (accepted) {
      // A success resets the count, so pauses only follow failures with no success between them.
      failures_in_a_row = 0;
      hooks.start_reader(clients, std::move(*accepted));
      continue;
    }
    hooks.lines.err("There was an error with an incoming connection: " + accepted.error().message +
                    "\n");
    // Pauses begin at the second failure in a row: 2 gives 50 ms, 3 gives 100, 4 gives 200, 5
    // gives 400, 6 gives 800, and from 7 on the shift stays at 5, so 1600 is capped to 1000 ms.
    if (++failures_in_a_row >= 2) {
      const auto pause =
          std::min(kLongestPause, kFirstPause * (1 << std::min(failures_in_a_row - 2, 5)));
      if (co_await pause_or_shutdown(shutdown, pause)) break;
    }
  }
  // Reached only through a shutdown, either during the accept wait or during a pause.
  server.close();
}

}  // namespace

namespace detail {

boost::asio::awaitable<void> run_pipe_server(PipeServerHooks hooks, std::string startup_arg,
                                             platform::runtime::Receiver<PipeMessage> messages,
                                             platform::runtime::WatchReceiver shutdown) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // The callback is swapped for an empty one before it runs, so it runs at most once, whichever
  // path reaches it.
  auto runs_on = [&hooks] {
    if (hooks.runs_on) std::exchange(hooks.runs_on, {})();
  };
  // Claiming the name decides the role: success makes this process the running instance.
  auto server = platform::pipe::Server::create_first(executor, hooks.name, hooks.options);
  if (server) {
    // Called before serving, because serve returns only on shutdown.
    runs_on();
    auto serving = serve(hooks, std::move(*server), std::move(messages), shutdown);
    co_await std::move(serving);
    co_return;
  }
  const ErrorKind kind = server.error().kind;
  // These two errors are taken to mean that another instance holds the name, so the argument goes
  // to it; any other error is only reported.
  if (kind == ErrorKind::AccessDenied || kind == ErrorKind::AddressInUse) {
    // With the real hooks a successful forward has already ended the process; with other hooks it
    // returns here without calling runs_on.
    if (co_await forward(hooks, startup_arg)) co_return;
  } else {
    report_start_failure(hooks.lines, server.error());
  }
  // Reached when the hand-over failed or the name could not be claimed, and the process goes on
  // without the server.
  runs_on();
}

}  // namespace detail

boost::asio::awaitable<void> run_pipe_server(platform::webapp::App app,
                                             platform::webapp::App shared_app,
                                             platform::runtime::Receiver<PipeMessage> messages,
                                             std::string startup_arg,
                                             platform::runtime::WatchReceiver shutdown,
                                             std::function<void()> runs_on) {
  // Every reader shares one App through this shared_ptr, while each reader's lambda holds its own
  // copy of app.
  auto shared = std::make_shared<platform::webapp::App>(std::move(shared_app));
  platform::runtime::Runtime* runtime = &app.runtime();
  detail::PipeServerHooks hooks{
      .name = std::string(kPipeName),
      .options = {},
      .runtime = runtime,
      .start_reader =
          [app, shared, runtime](PipeClients clients, platform::pipe::Stream connection) {
            runtime->spawn(
                read_pipe_client(app, shared, std::move(clients), std::move(connection)));
          },
      .start_broadcaster =
          [runtime](platform::runtime::Receiver<PipeMessage> receiver, PipeClients clients) {
            runtime->spawn(broadcast_pipe_messages(std::move(receiver), std::move(clients)));
          },
      .exit_process =
          [] {
            // std::_Exit runs no destructors or atexit handlers and need not flush C streams, so
            // standard output is flushed first.
            std::fflush(stdout);
            std::_Exit(0);
          },
      .lines = StatusLines::standard(),
      .runs_on = std::move(runs_on),
  };
  auto running = detail::run_pipe_server(std::move(hooks), std::move(startup_arg),
                                         std::move(messages), std::move(shutdown));
  co_await std::move(running);
}

}  // namespace lensdeck
