#pragma once

// Test support for the pipe's tests: status lines recorded in order, and a plain blocking
// client of the pipe, made with the system's own calls rather than the pipe library.

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clients/desktop/src/single_instance/clients.hpp"
#ifdef _WIN32
#include "platform/runtime/win/text.hpp"
#include "platform/runtime/win/wine.hpp"
#endif

namespace lensdeck::test {

/// Status lines and other events, in the order they happened, from any thread.
class Recorder {
 public:
  void add(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }

  /// "out:" or "err:" and the line.
  StatusLines lines() {
    return StatusLines{[this](std::string_view line) { add("out:" + std::string(line)); },
                       [this](std::string_view line) { add("err:" + std::string(line)); }};
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  /// Waits up to 10 s for `done` to hold over the events; returns whether it did.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done(events_); });
  }

  bool wait_for_count(std::size_t count) {
    return wait_until([count](const auto& events) { return events.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

/// This process's id, for names of the test's own.
inline unsigned long process_id() {
#ifdef _WIN32
  return ::GetCurrentProcessId();
#else
  return static_cast<unsigned long>(::getpid());
#endif
}

#ifdef _WIN32

using platform::runtime::win::under_wine;

/// The system's path of the pipe `name`: "\\.\pipe\" + name, in UTF-16.
inline std::wstring pipe_path(const std::string& name) {
  return platform::runtime::win::widen("\\\\.\\pipe\\" + name);
}

/// A plain client of the pipe `name`, as a later start opens it; closed on destruction. Its
/// waits are bounded, and `cancel` ends a wait from another thread.
class RawClient {
 public:
  /// Opens the pipe; while every instance is taken (as between a connection and the server's
  /// next instance), waits up to 10 s for a free one.
  explicit RawClient(const std::string& name) {
    const std::wstring path = pipe_path(name);
    const ULONGLONG deadline = ::GetTickCount64() + 10'000;
    for (;;) {
      handle_ = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
      if (connected() || ::GetLastError() != ERROR_PIPE_BUSY) return;
      const ULONGLONG now = ::GetTickCount64();
      if (now >= deadline || !::WaitNamedPipeW(path.c_str(), static_cast<DWORD>(deadline - now))) {
        return;
      }
    }
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { close(); }

  bool connected() const { return handle_ != INVALID_HANDLE_VALUE; }

  /// Writes all of `data`; false when a write fails or is cancelled.
  bool write(std::string_view data) {
    while (!data.empty()) {
      const DWORD n = transfer(false, const_cast<char*>(data.data()), data.size(), INFINITE);
      if (n == 0) return false;
      data.remove_prefix(n);
    }
    return true;
  }

  /// Reads exactly `size` bytes, or fewer when the stream ends or 10 s pass.
  std::string read(std::size_t size) {
    const ULONGLONG deadline = ::GetTickCount64() + 10'000;
    std::string text(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      const ULONGLONG now = ::GetTickCount64();
      if (now >= deadline) break;
      const DWORD n =
          transfer(true, text.data() + got, size - got, static_cast<DWORD>(deadline - now));
      if (n == 0) break;
      got += n;
    }
    text.resize(got);
    return text;
  }

  /// Cancels the reads and writes that wait, from any thread; they fail.
  void cancel() {
    if (connected()) ::CancelIoEx(handle_, nullptr);
  }

  void close() {
    if (connected()) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  // One overlapped read or write, awaited for at most `wait_ms`; the bytes moved, 0 on failure,
  // at the end of the stream or past the wait.
  DWORD transfer(bool reading, char* data, std::size_t size, DWORD wait_ms) {
    OVERLAPPED op{};
    op.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
    DWORD n = 0;
    const BOOL ok = reading ? ::ReadFile(handle_, data, chunk, nullptr, &op)
                            : ::WriteFile(handle_, data, chunk, nullptr, &op);
    if (ok || ::GetLastError() == ERROR_IO_PENDING) {
      if (::WaitForSingleObject(op.hEvent, wait_ms) != WAIT_OBJECT_0) ::CancelIoEx(handle_, &op);
      if (!::GetOverlappedResult(handle_, &op, &n, TRUE)) n = 0;
    }
    ::CloseHandle(op.hEvent);
    return n;
  }

  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

#else

/// A plain client of the abstract socket "\0" + name; blocking, closed on destruction.
class RawClient {
 public:
  explicit RawClient(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) close();
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { close(); }

  bool connected() const { return fd_ >= 0; }

  /// Writes all of `data`; false when a write fails.
  bool write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  /// Reads exactly `size` bytes, or fewer when the stream ends or 10 s pass.
  std::string read(std::size_t size) {
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string text(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::recv(fd_, text.data() + got, size - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
  }

  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

#endif

}  // namespace lensdeck::test
