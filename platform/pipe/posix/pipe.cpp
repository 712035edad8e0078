// POSIX backend: a Unix-domain stream socket in the abstract namespace.
//
// The Windows model has one listening instance and one further instance per connection. Here
// the listening socket plays the listening instance and every accepted socket one connection;
// the instance count is kept by a token that every handle of a connection shares.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/pipe/pipe.hpp"

namespace platform::pipe {

namespace net = boost::asio;
using Socket = net::local::stream_protocol::socket;
using Acceptor = net::local::stream_protocol::acceptor;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Windows allows no more instances than this (PIPE_UNLIMITED_INSTANCES).
constexpr std::size_t kMaxInstances = 255;

ErrorKind kind_of(int code) {
  switch (code) {
    case EACCES:
    case EPERM:
      return ErrorKind::AccessDenied;
    case EADDRINUSE:
      return ErrorKind::AddressInUse;
    case ECONNREFUSED:
    case ENOENT:
      return ErrorKind::NotFound;
    case EAGAIN:
    case EBUSY:
      return ErrorKind::Busy;
    default:
      return ErrorKind::Other;
  }
}

Error os_error(int code) {
  return Error{kind_of(code), code,
               std::system_category().message(code) + " (os error " + std::to_string(code) + ")"};
}

Error os_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return os_error(ec.value());
  }
  return Error{ErrorKind::Other, ec.value(), ec.message()};
}

// Closes a descriptor that is not yet owned by a socket object.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct Address {
  sockaddr_un sockaddr{};
  socklen_t length = 0;
};

// "\0" + name, with the length that covers exactly the name: the abstract namespace compares
// every byte up to the length, so a trailing NUL would make another name.
std::expected<Address, Error> abstract_address(std::string_view name) {
  Address address;
  address.sockaddr.sun_family = AF_UNIX;
  if (name.empty() || name.find('\0') != std::string_view::npos)
    return std::unexpected(os_error(EINVAL));
  if (name.size() > sizeof(address.sockaddr.sun_path) - 1) {
    return std::unexpected(os_error(ENAMETOOLONG));
  }
  std::memcpy(address.sockaddr.sun_path + 1, name.data(), name.size());
  address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

// Whether the process at the other end of `fd` runs under our effective user. For an accepted
// socket that is the client at connect time, for a connected one the server at listen time.
std::expected<void, Error> check_peer(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::unexpected(os_error(errno));
  }
  if (credentials.uid != ::geteuid()) return std::unexpected(os_error(EACCES));
  return {};
}

// Counts the connections that are open; the listening instance is counted apart.
struct InstanceCount {
  std::atomic<std::size_t> open{0};
};

// Held by every handle of one connection; the last one gives the instance back.
class InstanceToken {
 public:
  explicit InstanceToken(std::shared_ptr<InstanceCount> count) : count_(std::move(count)) {
    count_->open.fetch_add(1);
  }
  InstanceToken(const InstanceToken&) = delete;
  InstanceToken& operator=(const InstanceToken&) = delete;
  ~InstanceToken() { count_->open.fetch_sub(1); }

 private:
  std::shared_ptr<InstanceCount> count_;
};

}  // namespace

struct Stream::Impl {
  Impl(Socket s, std::shared_ptr<InstanceToken> t) : socket(std::move(s)), token(std::move(t)) {}

  Socket socket;
  // Empty for a client's connection: only the server counts instances.
  std::shared_ptr<InstanceToken> token;
  // The end of a stream is final. Remembering it also spares a read after the end a wait
  // for a readiness edge that the edge-triggered reactor has already reported.
  bool at_end = false;
};

namespace {

// Hands the connected descriptor `fd` to a stream on `executor`; closes it on failure.
std::expected<Stream, Error> adopt(const net::any_io_executor& executor, UniqueFd fd,
                                   std::shared_ptr<InstanceToken> token) {
  Socket socket(executor);
  boost::system::error_code ec;
  socket.assign(net::local::stream_protocol(), fd.get(), ec);
  if (ec) return std::unexpected(os_error(ec));
  fd.release();
  return Stream(std::make_unique<Stream::Impl>(std::move(socket), std::move(token)));
}

Error closed_stream() { return os_error(EBADF); }

}  // namespace

Stream::Stream() noexcept = default;
Stream::Stream(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

bool Stream::is_open() const noexcept { return impl_ && impl_->socket.is_open(); }

net::awaitable<std::expected<std::size_t, Error>> Stream::read_some(std::span<char> buffer) {
  if (!is_open()) co_return std::unexpected(closed_stream());
  if (impl_->at_end) co_return 0;
  auto [ec, n] =
      co_await impl_->socket.async_read_some(net::buffer(buffer.data(), buffer.size()), use_tuple);
  if (ec == net::error::eof || ec == net::error::connection_reset) {
    impl_->at_end = true;
    co_return 0;
  }
  if (ec) co_return std::unexpected(os_error(ec));
  co_return n;
}

net::awaitable<std::expected<void, Error>> Stream::write_all(std::span<const char> data) {
  while (!data.empty()) {
    if (!is_open()) co_return std::unexpected(closed_stream());
    // Asio sends with MSG_NOSIGNAL: a peer that has gone gives EPIPE, not SIGPIPE.
    auto [ec, n] =
        co_await impl_->socket.async_write_some(net::buffer(data.data(), data.size()), use_tuple);
    if (ec) co_return std::unexpected(os_error(ec));
    if (n == 0)
      co_return std::unexpected(Error{ErrorKind::Other, 0, "failed to write whole buffer"});
    data = data.subspan(n);
  }
  co_return std::expected<void, Error>{};
}

net::awaitable<void> Stream::wait_peer_closed() {
  if (!is_open()) co_return;
  // The reactor wakes an error wait only on a hang-up or an error, not on data or on a half
  // close. Starting the wait re-arms the descriptor, so a hang-up that came earlier counts.
  for (;;) {
    auto [ec] = co_await impl_->socket.async_wait(Socket::wait_error, use_tuple);
    if (ec) co_return;
    pollfd entry{impl_->socket.native_handle(), 0, 0};
    if (::poll(&entry, 1, 0) != 1 || (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      co_return;
    }
  }
}

void Stream::close() noexcept {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
  impl_->token.reset();
}

std::expected<Halves, Error> split(Stream connection) {
  if (!connection.is_open()) return std::unexpected(closed_stream());
  // A second descriptor on the same socket: each half is its own object in the reactor, so
  // one task may read while another writes. The socket closes with its last descriptor.
  Stream::Impl& impl = *connection.impl_;
  UniqueFd copy(::fcntl(impl.socket.native_handle(), F_DUPFD_CLOEXEC, 0));
  if (copy.get() < 0) return std::unexpected(os_error(errno));
  auto write = adopt(impl.socket.get_executor(), std::move(copy), impl.token);
  if (!write) return std::unexpected(write.error());
  return Halves{std::move(connection), std::move(*write)};
}

struct Server::Impl {
  Impl(Acceptor a, std::size_t max) : acceptor(std::move(a)), max_instances(max) {}

  Acceptor acceptor;
  std::size_t max_instances;
  std::shared_ptr<InstanceCount> count = std::make_shared<InstanceCount>();
};

Server::Server(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::expected<Server, Error> Server::create_first(const net::any_io_executor& executor,
                                                  std::string_view name, const Options& options) {
  if (options.max_instances < 1 || options.max_instances > kMaxInstances || options.backlog < 0) {
    return std::unexpected(os_error(EINVAL));
  }
  auto address = abstract_address(name);
  if (!address) return std::unexpected(address.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->sockaddr), address->length) !=
      0) {
    return std::unexpected(os_error(errno));
  }
  if (::listen(fd.get(), options.backlog) != 0) return std::unexpected(os_error(errno));
  Acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(net::local::stream_protocol(), fd.get(), ec);
  if (ec) return std::unexpected(os_error(ec));
  fd.release();
  return Server(std::make_unique<Impl>(std::move(acceptor), options.max_instances));
}

net::awaitable<std::expected<Stream, Error>> Server::accept() {
  for (;;) {
    if (!impl_ || !impl_->acceptor.is_open()) co_return std::unexpected(closed_stream());
    // Waiting before accepting keeps a client that cannot get an instance in the backlog, as
    // a Windows client stays with the listening instance, and makes cancellation lose none.
    auto [ec] = co_await impl_->acceptor.async_wait(Acceptor::wait_read, use_tuple);
    if (ec) co_return std::unexpected(os_error(ec));
    // The listening instance counts as one.
    if (impl_->count->open.load() + 1 >= impl_->max_instances) {
      co_return std::unexpected(os_error(EBUSY));
    }
    UniqueFd fd(
        ::accept4(impl_->acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.get() < 0) {
      const int code = errno;
      // The client went away before it was taken, or nothing was there after all.
      if (code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED || code == EINTR) {
        continue;
      }
      co_return std::unexpected(os_error(code));
    }
    if (!check_peer(fd.get())) continue;  // closed by `fd`; the client sees the end of stream
    auto token = std::make_shared<InstanceToken>(impl_->count);
    co_return adopt(impl_->acceptor.get_executor(), std::move(fd), std::move(token));
  }
}

void Server::close() noexcept {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

namespace {

std::expected<Stream, Error> connect_to(const net::any_io_executor& executor, std::string_view name,
                                        bool wait) {
  auto address = abstract_address(name);
  if (!address) return std::unexpected(address.error());
  // A blocking socket makes connect wait while the backlog is full, with no time limit.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  int rc;
  do {
    rc =
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->sockaddr), address->length);
  } while (rc != 0 && errno == EINTR && wait);
  if (rc != 0) return std::unexpected(os_error(errno));
  if (wait) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      return std::unexpected(os_error(errno));
    }
  }
  if (auto trusted = check_peer(fd.get()); !trusted) return std::unexpected(trusted.error());
  return adopt(executor, std::move(fd), nullptr);
}

}  // namespace

std::expected<Stream, Error> connect(const net::any_io_executor& executor, std::string_view name) {
  return connect_to(executor, name, false);
}

std::expected<Stream, Error> connect_waiting(const net::any_io_executor& executor,
                                             std::string_view name) {
  return connect_to(executor, name, true);
}

}  // namespace platform::pipe
