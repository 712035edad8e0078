#include "platform/plugins/log/capped_file_sink.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "platform/plugins/log/file_io.hpp"

namespace platform::log {
namespace {

Error system_failure(std::string_view what, const std::filesystem::path& path, int error_number) {
  std::error_code code(error_number, std::generic_category());
  return Error{code, fmt::format("{} \"{}\": {}", what, path.string(), code.message())};
}

std::string_view level_word(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return Level::Error;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::trace:
      return Level::Trace;
    default:
      return Level::Info;
  }
}

void write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, target,
                     level_word(level), message);
}

CappedFileSink::CappedFileSink(std::filesystem::path file, std::uintmax_t max_file_size)
    : file_(std::move(file)), max_file_size_(max_file_size) {}

CappedFileSink::~CappedFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, Error> CappedFileSink::open() {
  std::lock_guard lock(mutex_);
  const std::filesystem::path folder = file_.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      return std::unexpected(Error{ec, fmt::format("failed to create log folder \"{}\": {}",
                                                   folder.string(), ec.message())});
    }
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (auto opened = ensure_open(); !opened) return opened;
  if (size_ < max_file_size_) return {};
  // A full file that cannot be deleted leaves the log usable: the next record tries again.
  // A file that cannot be created anew is a log that cannot be opened.
  if (auto deleted = delete_file(); !deleted) {
    report(deleted.error());
    return {};
  }
  return create_file();
}

void CappedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  keep(format_line(from_spdlog(msg.level),
                   std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                   std::string_view(msg.payload.data(), msg.payload.size()), msg.time));
  while (!pending_.empty()) {
    std::string& chunk = pending_.front();
    const std::size_t before = chunk.size();
    const bool written = write_chunk(chunk);
    pending_bytes_ -= before - chunk.size();
    if (!written) return;
    pending_.pop_front();
  }
}

std::expected<void, Error> CappedFileSink::ensure_open() {
  if (fd_ >= 0) return {};
  const int fd = detail::open_append(file_, false);
  if (fd < 0) return std::unexpected(system_failure("failed to open log file", file_, errno));
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error_number = errno;
    ::close(fd);
    return std::unexpected(system_failure("failed to open log file", file_, error_number));
  }
  fd_ = fd;
  size_ = S_ISREG(status.st_mode) ? static_cast<std::uintmax_t>(status.st_size) : 0;
  return {};
}

std::expected<void, Error> CappedFileSink::delete_file() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (detail::remove_file(file_) != 0 && errno != ENOENT) {
    return std::unexpected(system_failure("failed to delete full log file", file_, errno));
  }
  return {};
}

std::expected<void, Error> CappedFileSink::create_file() {
  const int fd = detail::open_append(file_, true);
  if (fd < 0) return std::unexpected(system_failure("failed to create log file", file_, errno));
  fd_ = fd;
  size_ = 0;
  return {};
}

// Writes `chunk` under the cap rule, removing what was written from its front. Returns false,
// after reporting, when some of it could not be written.
bool CappedFileSink::write_chunk(std::string& chunk) {
  if (auto opened = ensure_open(); !opened) {
    report(opened.error());
    return false;
  }
  if (size_ != 0 && size_ + chunk.size() > max_file_size_) {
    auto renewed = delete_file();
    if (renewed) renewed = create_file();
    if (!renewed) {
      report(renewed.error());
      return false;
    }
  }
  std::size_t done = 0;
  while (done < chunk.size()) {
    const ssize_t written = ::write(fd_, chunk.data() + done, chunk.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error_number = written < 0 ? errno : EIO;
      chunk.erase(0, done);
      report(system_failure("failed to write log file", file_, error_number));
      // Reopened by the next record, which also picks up a file replaced meanwhile.
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    done += static_cast<std::size_t>(written);
    size_ += static_cast<std::uintmax_t>(written);
  }
  chunk.clear();
  return true;
}

void CappedFileSink::keep(std::string text) {
  pending_bytes_ += text.size();
  pending_.push_back(std::move(text));
  while (pending_.size() > 1 && pending_bytes_ > max_file_size_) {
    pending_bytes_ -= pending_.front().size();
    pending_.pop_front();
  }
}

void CappedFileSink::report(const Error& error) const noexcept {
  try {
    write_all(STDERR_FILENO, fmt::format("log: {}\n", error.message));
  } catch (...) {
    write_all(STDERR_FILENO, "log: a log line could not be written\n");
  }
}

}  // namespace platform::log
