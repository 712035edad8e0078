#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "clients/desktop/src/single_instance/clients.hpp"
#include "clients/desktop/src/single_instance/pipe_message.hpp"
#include "platform/pipe/pipe.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/watch.hpp"
#include "platform/webapp/app.hpp"

namespace lensdeck {

/// The name of the program's single-instance pipe.
inline constexpr std::string_view kPipeName = "tw-lensdeck-vantor.sock";

/** Owns the single-instance pipe: serves it as the running instance, or hands `startup_arg`
    to the running instance and ends the process.

    The first act decides. When this start creates the pipe it prints "listening..", starts
    the broadcaster with `messages`, and accepts clients, each handed to a reader task, until
    `shutdown` changes or loses its last sender; then it closes the pipe and ends, while the
    readers and the broadcaster run on. When the pipe is taken it writes the line
    "cli:" + `startup_arg` to the running instance and ends the process with status 0, after
    flushing standard output and without running exit handlers or waiting for any task.

    Reports only through status lines: "failed to start single instance mechanism: " when the
    pipe can be neither created nor handed over to (the program then runs on without a pipe
    server), "There was an error with an incoming connection: " for a failed accept. After
    the second failed accept in a row, each further one is followed by a pause, 50 ms at
    first and doubling up to 1 s, so that a failure that repeats at once (as at the limit of
    instances, where the waiting client stays until an instance comes free) does not spin;
    an accepted connection ends the pauses.

    `runs_on`, when given, is called once, as soon as the first act has shown that this process
    goes on running: before it serves, or after a failure to start or to hand over has been
    reported. It is never called when the hand-over succeeds, which ends the process instead.
*/
boost::asio::awaitable<void> run_pipe_server(platform::webapp::App app,
                                             platform::webapp::App shared_app,
                                             platform::runtime::Receiver<PipeMessage> messages,
                                             std::string startup_arg,
                                             platform::runtime::WatchReceiver shutdown,
                                             std::function<void()> runs_on = {});

namespace detail {

/// What the pipe server needs of the program, apart so that tests can stand in for it.
struct PipeServerHooks {
  std::string name;
  platform::pipe::Options options;
  /// Runs the blocking wait for a busy pipe.
  platform::runtime::Runtime* runtime = nullptr;
  /// Starts a reader for an accepted connection, without waiting for it.
  std::function<void(PipeClients, platform::pipe::Stream)> start_reader;
  /// Starts the broadcaster, once, without waiting for it.
  std::function<void(platform::runtime::Receiver<PipeMessage>, PipeClients)> start_broadcaster;
  /// Ends the process after a hand-over; in the program it never returns.
  std::function<void()> exit_process;
  StatusLines lines;
  /// Told once that this process runs on; may be empty.
  std::function<void()> runs_on;
};

boost::asio::awaitable<void> run_pipe_server(PipeServerHooks hooks, std::string startup_arg,
                                             platform::runtime::Receiver<PipeMessage> messages,
                                             platform::runtime::WatchReceiver shutdown);

}  // namespace detail

}  // namespace lensdeck
