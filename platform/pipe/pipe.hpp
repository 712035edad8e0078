#pragma once

// A local named pipe: one server that owns the name, any number of clients on the same machine.
//
// Every connection is a duplex byte stream. The name is chosen by the caller ("app.sock"); the
// backend turns it into the system's address: on Windows "\\.\pipe\" followed by the name, on
// POSIX a Unix-domain stream socket at "\0" followed by the name in the abstract namespace (no
// file on disk, gone with the last open socket, shared by every process of the network
// namespace).
//
// Only the user who created the pipe may talk to it. A Unix socket in the abstract namespace has
// no permissions of its own, so both ends check their peer's credentials: the server closes an
// accepted connection whose peer runs under another user without handing it out, and a client
// refuses a server that runs under another user (`ErrorKind::AccessDenied`). Root is no
// exception: a process of another user is refused even when it runs as root, and a process
// running as root talks only to pipes that root created.
//
// No exception leaves this interface; failures are results that carry an `Error`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform::pipe {

/// What a caller can tell apart about a failure.
enum class ErrorKind {
  /// The pipe exists and belongs to another user, or the system refused access.
  AccessDenied,
  /// The name is taken: another server created the pipe first.
  AddressInUse,
  /// No server holds the name.
  NotFound,
  /// Every instance of the pipe is taken: the server has no free instance for one more client.
  Busy,
  /// Anything else.
  Other,
};

/// A failure: its kind, the system's error number (errno on POSIX, the last error on Windows)
/// and a description, the system's message followed by " (os error N)".
struct Error {
  ErrorKind kind = ErrorKind::Other;
  int code = 0;
  std::string message;
};

/// Parameters of the server side. The Windows parameters that have no meaning on POSIX (buffer
/// sizes, which a Unix socket would turn into hard caps, and the refusal of remote clients,
/// which a Unix socket implies) are not offered.
struct Options {
  /// The most instances the pipe may have at once: the listening one and every connection
  /// still open (Windows: nMaxInstances, at most 255). At the limit `Server::accept` fails with
  /// `ErrorKind::Busy` once a client waits, and the client keeps waiting.
  std::size_t max_instances = 255;

  /// POSIX: how many clients may wait to be accepted; past it `connect` reports
  /// `ErrorKind::Busy` and `connect_waiting` waits. Windows has one listening instance instead.
  int backlog = 128;
};

struct Halves;

/** One open connection of the pipe, or one half of it (see `split`).

    Move-only; closing or destroying it closes this handle. An instance of the pipe stays open
    until every handle on it is closed. At most one read and one write may be pending at once,
    each from one task at a time; use `split` to read and write from different tasks.
*/
class Stream {
 public:
  struct Impl;

  /// A closed stream.
  Stream() noexcept;
  explicit Stream(std::unique_ptr<Impl> impl) noexcept;
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  bool is_open() const noexcept;

  /** Suspends until at least one byte has arrived, then copies what is there into `buffer`.

      `buffer` must not be empty. Returns the number of bytes, or 0 at the end of the stream. A peer
     that has closed its end counts as the end of the stream, also when it left data of ours unread
     (a reset). Never blocks the thread. Cancellable per operation.
  */
  boost::asio::awaitable<std::expected<std::size_t, Error>> read_some(std::span<char> buffer);

  /** Suspends until every byte of `data` has been accepted by the system, or a write fails.

      A write that accepts no bytes counts as failed. Writing to a peer that has gone fails
      with the system's error and never raises a signal. Cancellable per operation.
  */
  boost::asio::awaitable<std::expected<void, Error>> write_all(std::span<const char> data);

  /** Suspends until the peer has closed its end entirely.

      A peer that has only stopped writing (a half close) is not closed. Data that arrives
      meanwhile is left unread. Completes at once on a closed stream. Cancellable per
      operation.
  */
  boost::asio::awaitable<void> wait_peer_closed();

  /// Closes this handle; later operations fail. Idempotent.
  void close() noexcept;

 private:
  friend std::expected<Halves, Error> split(Stream connection);

  std::unique_ptr<Impl> impl_;
};

/// The two halves of a split connection.
struct Halves {
  Stream read;
  Stream write;
};

/** Splits an open connection into a half to read with and a half to write with.

    Each half is a handle of its own on the same instance and may be used by another task
    without any lock; the instance stays open until both halves are closed. Fails when the
    system refuses a further handle (for example at the limit of open files), and then closes
    `connection`.
*/
std::expected<Halves, Error> split(Stream connection);

/** The server side: owns the pipe's name while it is open.

    Move-only; destroying it closes it. Connections already handed out stay open.
*/
class Server {
 public:
  struct Impl;

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  /** Creates the pipe's first instance under `name` and starts listening, without blocking.

      Fails with `ErrorKind::AddressInUse` (POSIX) or `ErrorKind::AccessDenied` (Windows) when
      the name is already taken, by whichever user. The handles are not inherited by child
      processes.
  */
  static std::expected<Server, Error> create_first(const boost::asio::any_io_executor& executor,
                                                   std::string_view name,
                                                   const Options& options = {});

  /** Suspends until a client has connected, makes the next listening instance, and returns
      the connected one.

      A client that connected and already closed its end is returned too; its reads see the
      end of the stream. A client of another user is closed and never returned. When the next
      instance cannot be made (the limit of `Options::max_instances`, or of the system), fails
      with that error, and the connected client stays with the listening instance for a later
      accept. Never blocks the thread. Cancellable per operation; a cancelled accept loses no
      client. Only one accept may be pending at once.
  */
  boost::asio::awaitable<std::expected<Stream, Error>> accept();

  /// Closes the listening instance, so that no further client can connect. Idempotent.
  void close() noexcept;

 private:
  explicit Server(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

/** Opens the pipe `name` as a client, without blocking.

    Fails with `ErrorKind::NotFound` when no server holds the name, `ErrorKind::Busy` when the
    server has no free instance right now, and `ErrorKind::AccessDenied` when the server runs
    under another user.
*/
std::expected<Stream, Error> connect(const boost::asio::any_io_executor& executor,
                                     std::string_view name);

/** Opens the pipe `name` as a client, blocking the calling thread while the pipe is busy, with
    no time limit, until an instance is free.

    Fails as `connect` does, except that it never fails with `ErrorKind::Busy`; a pipe that
    disappears during the wait fails with `ErrorKind::NotFound`. Call it from a blocking
    thread, never from a task.
*/
std::expected<Stream, Error> connect_waiting(const boost::asio::any_io_executor& executor,
                                             std::string_view name);

}  // namespace platform::pipe
