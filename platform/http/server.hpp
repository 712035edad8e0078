#pragma once

// A small blocking HTTP/1.1 server for loopback use.
//
// The server has no thread of its own: the caller's thread does its I/O. While the caller
// waits in `Server::next_request`, connections are accepted and requests read on that thread;
// complete requests are taken one at a time, in the order in which they were read; the caller
// answers each with `Request::respond`, which writes on the same thread and, while it waits for
// a slow client, goes on accepting and reading the others. A request, its answer and the next
// request thus never wake another thread. No client can hold the caller for ever: reading a
// request, writing an answer and keeping a connection open are all bounded by the `Limits`
// given at start.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

/// An error that the caller may report; `message` is human-readable text.
struct Error {
  std::string message;
};

/// Bounds that keep one client from holding the server.
struct Limits {
  /// Maximum size of the request line and the header fields together. A request past it is
  /// answered with 431 and its connection closed; a request that cannot be parsed at all is
  /// answered with 400 and its connection closed.
  std::size_t header_bytes = 16 * 1024;

  /// Time allowed for one whole request, counted from the moment the connection is ready to
  /// read it (for a persistent connection: from the end of the previous answer). A connection
  /// whose request is not complete by then is closed without an answer, which also ends idle
  /// persistent connections.
  std::chrono::milliseconds read_deadline{10'000};

  /// Maximum number of open connections. Past it the server stops accepting: further
  /// connections wait in the listen backlog of the operating system and are accepted, in
  /// order, as open ones close.
  std::size_t max_connections = 256;

  /// Time allowed for writing one answer, counted from the call of `Request::respond`. A client
  /// that does not read its answer in time has its connection closed.
  std::chrono::milliseconds write_deadline{10'000};

  /// Maximum request body. Bodies are read and discarded; a request whose body is longer is
  /// answered with 413 and its connection closed.
  std::uint64_t max_body = 1024 * 1024;
};

namespace detail {
class Core;
class Session;
}  // namespace detail

/// An answer: a status, header fields and a body held whole in memory, its own or borrowed.
///
/// The server adds the framing fields itself: `Date` and `Server` unless the response already
/// carries them, and always `Content-Length` (and `Connection` where persistence requires it).
class Response {
 public:
  /// An empty 200 response.
  Response() = default;

  /// A 200 response with `body` as its body.
  static Response from_bytes(std::string body);

  /// A 200 response whose body is `body`, not copied: the bytes must stay valid and unchanged
  /// until `Request::respond` has returned (embedded data, for instance).
  static Response from_borrowed(std::string_view body);

  /// Sets the status code; `Request::respond` accepts 200 to 599.
  void set_status(unsigned status);

  /// Appends a header field. The name must be an HTTP token and the value printable ASCII
  /// (spaces and tabs allowed); `Content-Length`, `Transfer-Encoding` and `Connection` belong to
  /// the server. `Request::respond` checks this.
  void add_header(std::string name, std::string value);

  unsigned status() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  std::string_view body() const { return owned_ ? std::string_view(body_) : borrowed_; }

 private:
  friend class Request;
  friend class detail::Session;

  // Makes a borrowed body the response's own.
  void own_body();

  unsigned status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::string_view borrowed_;
  bool owned_ = true;
};

/// One complete request taken from the server, to be answered once.
///
/// A request that is destroyed without an answer closes its connection. A request may outlive
/// its server; answering it then fails. Not safe for concurrent use.
class Request {
 public:
  Request(Request&& other) noexcept = default;
  Request& operator=(Request&& other) noexcept;
  ~Request();

  /// The request target exactly as the client sent it: path and query, percent-escapes kept.
  std::string_view target() const { return target_; }

  /// The method exactly as the client sent it, including methods HTTP does not define.
  std::string_view method() const { return method_; }

  /// Writes `response` to the client and returns once it is written or has failed.
  ///
  /// Writes on the calling thread. An answer that the client does not take at once is
  /// finished there too, for at most the write deadline, while the server goes on accepting
  /// and reading other connections. (Called while another thread waits in `next_request`,
  /// that thread finishes the write, and the body is copied first.) A HEAD request gets the status
  /// and header fields, with the `Content-Length` of the body, and no body. After the answer the
  /// connection goes on to its next request, unless the client asked to close it.
  ///
  /// Fails when the request was already answered (only the first call writes), when the server
  /// is closed, when the write fails or passes its deadline, or when the response is invalid
  /// (see `Response`); the client is then answered with 500 and an empty body.
  std::expected<void, Error> respond(Response&& response);

 private:
  friend class detail::Core;

  Request(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::Session> session,
          std::string method, std::string target, unsigned version, bool head, bool keep_alive);
  void abandon() noexcept;

  // Declared first so that it is released last: the session's socket needs the io_context.
  std::shared_ptr<detail::Core> core_;
  // Empty once answered or moved from.
  std::shared_ptr<detail::Session> session_;
  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keep_alive_ = false;
};

/// The listening server. Move-only; destroying it closes it.
class Server {
 public:
  /// Binds and listens on `address` ("127.0.0.1:0", "[::1]:8080"; the host is an IP literal,
  /// port 0 lets the system choose) and starts the server's thread. When this returns, the
  /// socket is listening: connections that arrive wait until their requests are taken.
  ///
  /// Fails when the address cannot be parsed or the socket cannot be opened, bound or set
  /// listening.
  static std::expected<Server, Error> start(std::string_view address, Limits limits = {});

  Server(Server&& other) noexcept = default;
  Server& operator=(Server&& other) noexcept;
  ~Server();

  /// The bound address, with the port the system chose.
  boost::asio::ip::tcp::endpoint local_address() const;

  /// Takes the next complete request, blocking until one has been read; the calling thread
  /// accepts connections and reads requests meanwhile. Callers on several threads take turns.
  ///
  /// Returns nullopt when no further request will come: after `close`, or after the server
  /// failed to accept a connection for a reason that retrying cannot cure (see `failure`).
  /// Requests still waiting in the queue then are dropped and their connections closed.
  ///
  /// Accept failures that are transient (a connection aborted by its client, no free file
  /// descriptor or buffer memory) do not end the stream: the server retries, after a short
  /// pause where the cause is a lack of resources, so that no client can end the server.
  std::optional<Request> next_request();

  /// The error that ended the stream of requests, if an accept failed: the system's
  /// description of the accept error, for the caller to log. It stays after
  /// `close`. Empty while the server runs and when the stream ended by `close`.
  std::optional<Error> failure() const;

  /// Stops accepting, closes the listening socket and every connection. A `next_request`
  /// blocked on another thread returns nullopt. Idempotent. Waits for answers being written at
  /// the time, which are bounded by the write deadline. The connection
  /// of a Request that the caller still holds is closed when that Request is answered (which
  /// then fails) or destroyed.
  void close();

 private:
  explicit Server(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::Core> core_;
};

}  // namespace platform::http
