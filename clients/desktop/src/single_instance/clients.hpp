#pragma once

// The running instance's side of the pipe's line protocol: one reader task per client, one
// broadcaster task for all of them, and the list of registered clients they share.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/desktop/src/single_instance/pipe_message.hpp"
#include "platform/pipe/pipe.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/webapp/app.hpp"

namespace lensdeck {

/// Where the pipe's tasks write their status lines. Each call receives one whole line with its
/// line feed.
struct StatusLines {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;

  /// Standard output and standard error, unbuffered: each line goes out with one write call
  /// (continued only when the system takes part of it), so that lines of different tasks
  /// never interleave.
  static StatusLines standard();
};

/// One registered client: the write half of its connection, and the number by which its own
/// reader finds it again.
struct PipeClient {
  std::uint64_t id = 0;
  platform::pipe::Stream write_half;
};

/// The registered clients in the order of registration. `entries` is guarded by `mutex`;
/// removing an entry closes its write half.
struct PipeClientList {
  platform::runtime::AsyncMutex mutex;
  std::vector<PipeClient> entries;
};

/// Shared by the pipe server, every reader and the broadcaster.
using PipeClients = std::shared_ptr<PipeClientList>;

PipeClients make_pipe_clients();

/// The longest line, line feed included, that a reader takes from a client. A longer line
/// ends the reader with an error ("line longer than 1048576 bytes") before it is held whole,
/// so that no client can make the program hold more than this per connection.
inline constexpr std::size_t kMaxPipeLineBytes = 1024 * 1024;

/** The reader task of one accepted client.

    Greets the client with the embedded server's port when one is known, registers the
    client's write half in `clients` (unless the greeting failed: the client is then only
    read), forwards the text of a first line "cli:<text>" to
    `handle_pipe_command` (awaited before the next line is read) and prints every line it
    reads. Reports its failures as status lines and returns nothing.

    A reader that has stopped reading keeps the client registered, so that broadcasts still
    reach a client that has only stopped writing, and waits, suspended, until the client has
    closed its end entirely; then it removes the client's entry itself and ends. A client that
    has gone thus gives back its pipe instance without waiting for a failed broadcast.
*/
boost::asio::awaitable<void> read_pipe_client(platform::webapp::App app,
                                              std::shared_ptr<platform::webapp::App> shared_app,
                                              PipeClients clients,
                                              platform::pipe::Stream connection);

/** The broadcaster task: writes every `PipeMessage` as one line to every registered client.

    Waits for each message with a blocking receive, which occupies the worker thread that
    runs the task for as long as it waits; the runtime has further workers for every other
    task. Holds the list's lock for a whole pass of writes, each awaited in turn, and then
    removes the clients whose write failed. Ends, silently, once every sender of `messages`
    is gone.
*/
boost::asio::awaitable<void> broadcast_pipe_messages(
    platform::runtime::Receiver<PipeMessage> messages, PipeClients clients);

namespace detail {

/// What a reader needs of the program, apart so that tests can stand in for it.
struct ReaderContext {
  /// A copy of the embedded server's port, taken under its lock.
  std::function<std::optional<std::uint16_t>()> embedded_port;
  /// Acts on the text of a first line "cli:<text>".
  std::function<boost::asio::awaitable<void>(std::string)> handle_command;
  StatusLines lines;
};

boost::asio::awaitable<void> read_pipe_client(ReaderContext context, PipeClients clients,
                                              platform::pipe::Stream connection);

boost::asio::awaitable<void> broadcast_pipe_messages(
    platform::runtime::Receiver<PipeMessage> messages, PipeClients clients, StatusLines lines);

}  // namespace detail

}  // namespace lensdeck
