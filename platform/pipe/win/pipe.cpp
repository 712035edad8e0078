// Windows backend: named pipes with overlapped I/O on the runtime's completion port.
//
// Every instance is created with the same parameters: duplex, overlapped, byte type and byte
// read mode, waiting mode, remote clients refused, 512-byte buffers, the system's default
// time-out, and security attributes without a descriptor (the system's default security for
// named pipes) whose handle is not inherited. The server keeps one listening instance; each
// accepted connection is an instance of its own, so the system counts the instances itself.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/pipe/pipe.hpp"

namespace platform::pipe {

namespace net = boost::asio;
using Handle = net::windows::stream_handle;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

constexpr DWORD kBufferSize = 512;
// The socket errors of access and of a name in use, which a pipe's creation may report too.
constexpr DWORD kSocketAccessDenied = 10013;
constexpr DWORD kSocketAddressInUse = 10048;
// ERROR_HANDLES_CLOSED, which Wine's wait for a free instance reports when the pipe's last
// instance closes during the wait.
constexpr DWORD kHandlesClosed = 676;

// How often a wait for the peer's close looks again while unread data keeps a read of no bytes
// from waiting.
constexpr std::chrono::milliseconds kPeerClosedPoll{50};
// FILE_PIPE_CONNECTED_STATE: both ends are open. A peer that closed leaves ours closing.
constexpr ULONG kPipeConnectedState = 3;

ErrorKind kind_of(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case kSocketAccessDenied:
      return ErrorKind::AccessDenied;
    case kSocketAddressInUse:
      return ErrorKind::AddressInUse;
    case ERROR_FILE_NOT_FOUND:
      return ErrorKind::NotFound;
    case ERROR_PIPE_BUSY:
      return ErrorKind::Busy;
    default:
      return ErrorKind::Other;
  }
}

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

// The system's text for `code`, without the line break that ends it.
std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer != nullptr ? buffer : L"", length);
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) return "Unknown error " + std::to_string(code);
  return to_utf8(text);
}

Error os_error(DWORD code) {
  return Error{kind_of(code), static_cast<int>(code),
               system_message(code) + " (os error " + std::to_string(code) + ")"};
}

Error os_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return os_error(static_cast<DWORD>(ec.value()));
  }
  return Error{ErrorKind::Other, ec.value(), ec.message()};
}

Error last_error() { return os_error(::GetLastError()); }

Error closed_stream() { return os_error(ERROR_INVALID_HANDLE); }

// "\\.\pipe\" + name in UTF-16, NUL-terminated by the string.
std::expected<std::wstring, Error> full_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return std::unexpected(os_error(ERROR_INVALID_NAME));
  }
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(),
                                         static_cast<int>(name.size()), nullptr, 0);
  if (size <= 0) return std::unexpected(os_error(ERROR_INVALID_NAME));
  std::wstring path = L"\\\\.\\pipe\\";
  const std::size_t prefix = path.size();
  path.resize(prefix + static_cast<std::size_t>(size));
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()),
                        path.data() + prefix, size);
  return path;
}

// Closes a handle that is not yet owned by a handle object.
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&&) = delete;
  ~UniqueHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const noexcept { return handle_; }
  HANDLE release() noexcept { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

// Registers `handle` with the completion port of `executor`'s context; closes it on failure.
std::expected<Handle, Error> register_handle(const net::any_io_executor& executor,
                                             UniqueHandle handle) {
  Handle registered(executor);
  boost::system::error_code ec;
  registered.assign(handle.get(), ec);
  if (ec) return std::unexpected(os_error(ec));
  handle.release();
  return registered;
}

// One instance of the pipe with the parameters above.
std::expected<Handle, Error> create_instance(const net::any_io_executor& executor,
                                             const std::wstring& path, DWORD max_instances,
                                             bool first) {
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  security.lpSecurityDescriptor = nullptr;
  security.bInheritHandle = FALSE;
  const DWORD open_mode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipe_mode =
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  UniqueHandle handle(::CreateNamedPipeW(path.c_str(), open_mode, pipe_mode, max_instances,
                                         kBufferSize, kBufferSize, 0, &security));
  if (!handle.valid()) return std::unexpected(last_error());
  if (first) {
    // Wine creates a first instance even when the pipe exists; that instance then sees the
    // others. On Windows a first instance is always alone.
    DWORD instances = 0;
    if (!::GetNamedPipeHandleStateW(handle.get(), nullptr, &instances, nullptr, nullptr, nullptr,
                                    0)) {
      return std::unexpected(last_error());
    }
    if (instances > 1) return std::unexpected(os_error(ERROR_ACCESS_DENIED));
  }
  return register_handle(executor, std::move(handle));
}

struct Started {
  DWORD error;
  // Whether a completion will arrive at the port; without one, `error` is the result.
  bool completes;
};

// The start of an overlapped call that returned `ok`, judged by its last error.
Started started(BOOL ok) {
  if (ok) return {ERROR_SUCCESS, true};
  const DWORD error = ::GetLastError();
  return {error, error == ERROR_IO_PENDING};
}

/** Starts an overlapped operation on `handle` with `start(OVERLAPPED*)`, which returns its
    `Started`, and suspends until the operation has completed, with its error and byte count.

    Cancellation cancels this operation only.
*/
template <class Start>
net::awaitable<std::tuple<boost::system::error_code, std::size_t>> overlapped(Handle& handle,
                                                                              Start start) {
  auto initiation = [&handle](auto handler, Start start) {
    auto slot = net::get_associated_cancellation_slot(handler);
    auto executor = net::get_associated_executor(handler, handle.get_executor());
    // The slot must not outlive the operation: a later cancellation would name a freed
    // OVERLAPPED.
    auto done = [slot, handler = std::move(handler)](boost::system::error_code ec,
                                                     std::size_t n) mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec, n);
    };
    net::windows::overlapped_ptr operation(handle.get_executor(),
                                           net::bind_executor(executor, std::move(done)));
    OVERLAPPED* op = operation.get();
    // Connected before the start: once started, the completion may run on another thread.
    if (slot.is_connected()) {
      slot.assign([native = handle.native_handle(), op](net::cancellation_type) {
        ::CancelIoEx(native, op);
      });
    }
    const auto [error, completes] = start(op);
    if (!completes) {
      if (slot.is_connected()) slot.clear();
      operation.complete(error == ERROR_SUCCESS
                             ? boost::system::error_code()
                             : boost::system::error_code(static_cast<int>(error),
                                                         boost::system::system_category()),
                         0);
      return;
    }
    operation.release();
  };
  return net::async_initiate<decltype(use_tuple), void(boost::system::error_code, std::size_t)>(
      std::move(initiation), use_tuple, std::move(start));
}

// Whether the other end still holds the pipe open. Unread data does not hide a close here, as it
// does from a read.
bool peer_connected(HANDLE handle) {
  IO_STATUS_BLOCK status{};
  FILE_PIPE_LOCAL_INFORMATION info{};
  if (::NtQueryInformationFile(handle, &status, &info, sizeof info, FilePipeLocalInformation) !=
      0) {
    return false;
  }
  return info.NamedPipeState == kPipeConnectedState;
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == net::error::eof ||
         (ec.category() == boost::system::system_category() && ec.value() == ERROR_BROKEN_PIPE);
}

// The one registered handle of a connection, shared by its halves: a duplicated handle could
// not join the completion port a second time.
struct Connection {
  explicit Connection(Handle h) : handle(std::move(h)) {}

  Handle handle;
  // The halves not yet closed; the last close closes the handle, and with it the instance.
  std::atomic<int> open_halves{1};
};

}  // namespace

struct Stream::Impl {
  explicit Impl(std::shared_ptr<Connection> c) noexcept : connection(std::move(c)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { release(); }

  void release() noexcept {
    if (!connection) return;
    if (connection->open_halves.fetch_sub(1) == 1) {
      boost::system::error_code ignored;
      connection->handle.close(ignored);
    }
    connection.reset();
  }

  // Empty once this handle is closed. A pending operation holds a copy of its own.
  std::shared_ptr<Connection> connection;
  // The end of a stream is final.
  bool at_end = false;
};

namespace {

std::expected<Stream, Error> adopt(const net::any_io_executor& executor, UniqueHandle handle) {
  auto registered = register_handle(executor, std::move(handle));
  if (!registered) return std::unexpected(registered.error());
  return Stream(
      std::make_unique<Stream::Impl>(std::make_shared<Connection>(std::move(*registered))));
}

}  // namespace

Stream::Stream() noexcept = default;
Stream::Stream(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

bool Stream::is_open() const noexcept {
  return impl_ && impl_->connection && impl_->connection->handle.is_open();
}

net::awaitable<std::expected<std::size_t, Error>> Stream::read_some(std::span<char> buffer) {
  if (!is_open()) co_return std::unexpected(closed_stream());
  if (impl_->at_end) co_return 0;
  const std::shared_ptr<Connection> connection = impl_->connection;
  auto [ec, n] = co_await connection->handle.async_read_some(
      net::buffer(buffer.data(), buffer.size()), use_tuple);
  // A peer that closed its end, with or without data of ours unread, shows as a broken pipe.
  if (is_end_of_stream(ec)) {
    if (impl_) impl_->at_end = true;
    co_return 0;
  }
  if (ec) co_return std::unexpected(os_error(ec));
  co_return n;
}

net::awaitable<std::expected<void, Error>> Stream::write_all(std::span<const char> data) {
  while (!data.empty()) {
    if (!is_open()) co_return std::unexpected(closed_stream());
    const std::shared_ptr<Connection> connection = impl_->connection;
    auto [ec, n] = co_await connection->handle.async_write_some(
        net::buffer(data.data(), data.size()), use_tuple);
    if (ec) co_return std::unexpected(os_error(ec));
    if (n == 0)
      co_return std::unexpected(Error{ErrorKind::Other, 0, "failed to write whole buffer"});
    data = data.subspan(n);
  }
  co_return std::expected<void, Error>{};
}

net::awaitable<void> Stream::wait_peer_closed() {
  if (!is_open() || impl_->at_end) co_return;
  const std::shared_ptr<Connection> connection = impl_->connection;
  for (;;) {
    if (!connection->handle.is_open()) co_return;
    const HANDLE native = connection->handle.native_handle();
    DWORD available = 0;
    // A failed look means a pipe that failed: no close will come to be seen either.
    if (!peer_connected(native) ||
        !::PeekNamedPipe(native, nullptr, 0, nullptr, &available, nullptr)) {
      co_return;
    }
    if (available == 0) {
      // A read of no bytes waits for data or for the peer's close, and consumes nothing.
      auto [ec, n] = co_await overlapped(connection->handle, [native](OVERLAPPED* op) {
        return started(::ReadFile(native, nullptr, 0, nullptr, op));
      });
      if (ec) co_return;
    } else {
      // Unread data would end a read of no bytes at once; look again after a pause.
      net::steady_timer pause(connection->handle.get_executor(), kPeerClosedPoll);
      auto [ec] = co_await pause.async_wait(use_tuple);
      if (ec) co_return;
    }
    const auto state = co_await net::this_coro::cancellation_state;
    if (state.cancelled() != net::cancellation_type::none) co_return;
  }
}

void Stream::close() noexcept {
  if (impl_) impl_->release();
}

std::expected<Halves, Error> split(Stream connection) {
  if (!connection.is_open()) return std::unexpected(closed_stream());
  std::shared_ptr<Connection> shared = connection.impl_->connection;
  shared->open_halves.fetch_add(1);
  Stream write(std::make_unique<Stream::Impl>(std::move(shared)));
  return Halves{std::move(connection), std::move(write)};
}

struct Server::Impl {
  Impl(net::any_io_executor e, std::wstring p, DWORD max, Handle first)
      : executor(std::move(e)),
        path(std::move(p)),
        max_instances(max),
        listening(std::move(first)) {}

  net::any_io_executor executor;
  std::wstring path;
  DWORD max_instances;
  Handle listening;
};

Server::Server(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::expected<Server, Error> Server::create_first(const net::any_io_executor& executor,
                                                  std::string_view name, const Options& options) {
  if (options.max_instances < 1 || options.max_instances > PIPE_UNLIMITED_INSTANCES) {
    return std::unexpected(os_error(ERROR_INVALID_PARAMETER));
  }
  auto path = full_name(name);
  if (!path) return std::unexpected(path.error());
  const auto max_instances = static_cast<DWORD>(options.max_instances);
  auto first = create_instance(executor, *path, max_instances, true);
  if (!first) return std::unexpected(first.error());
  return Server(
      std::make_unique<Impl>(executor, std::move(*path), max_instances, std::move(*first)));
}

net::awaitable<std::expected<Stream, Error>> Server::accept() {
  if (!impl_ || !impl_->listening.is_open()) co_return std::unexpected(closed_stream());
  Handle& listening = impl_->listening;
  // A client that connected before the call, or that connected and closed already, has no
  // completion to wait for; a client that connected during an earlier accept that was then
  // cancelled, or that failed on the next instance, is found here the same way.
  auto [ec, n] = co_await overlapped(listening, [&listening](OVERLAPPED* op) {
    Started start = started(::ConnectNamedPipe(listening.native_handle(), op));
    if (start.error == ERROR_PIPE_CONNECTED || start.error == ERROR_NO_DATA) {
      return Started{ERROR_SUCCESS, false};
    }
    return start;
  });
  if (ec) co_return std::unexpected(os_error(ec));
  // Connected, but nobody takes the connection any more: the client stays with the listening
  // instance for the next accept.
  const auto state = co_await net::this_coro::cancellation_state;
  if (state.cancelled() != net::cancellation_type::none) {
    co_return std::unexpected(os_error(ERROR_OPERATION_ABORTED));
  }
  auto next = create_instance(impl_->executor, impl_->path, impl_->max_instances, false);
  if (!next) co_return std::unexpected(next.error());
  Handle connected = std::exchange(listening, std::move(*next));
  co_return Stream(
      std::make_unique<Stream::Impl>(std::make_shared<Connection>(std::move(connected))));
}

void Server::close() noexcept {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->listening.close(ignored);
}

namespace {

// The security quality of service limits a server to identifying this client: whoever holds
// the name (another user's process that created the pipe first, say) cannot impersonate the
// user who started the program.
UniqueHandle open_client(const std::wstring& path) {
  return UniqueHandle(::CreateFileW(
      path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
      nullptr));
}

}  // namespace

std::expected<Stream, Error> connect(const net::any_io_executor& executor, std::string_view name) {
  auto path = full_name(name);
  if (!path) return std::unexpected(path.error());
  UniqueHandle handle = open_client(*path);
  if (!handle.valid()) return std::unexpected(last_error());
  return adopt(executor, std::move(handle));
}

std::expected<Stream, Error> connect_waiting(const net::any_io_executor& executor,
                                             std::string_view name) {
  auto path = full_name(name);
  if (!path) return std::unexpected(path.error());
  for (;;) {
    UniqueHandle handle = open_client(*path);
    if (handle.valid()) return adopt(executor, std::move(handle));
    const DWORD error = ::GetLastError();
    if (error != ERROR_PIPE_BUSY) return std::unexpected(os_error(error));
    // Returns once an instance is free, which another client may take first; fails when the
    // pipe is gone.
    if (!::WaitNamedPipeW(path->c_str(), NMPWAIT_WAIT_FOREVER)) {
      const DWORD failure = ::GetLastError();
      // Windows reports a pipe that went away during the wait as missing; so do we under Wine.
      if (failure == kHandlesClosed) return std::unexpected(os_error(ERROR_FILE_NOT_FOUND));
      return std::unexpected(os_error(failure));
    }
  }
}

}  // namespace platform::pipe
