#include "platform/plugins/log/capped_file_sink.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <utility>

#include "platform/plugins/log/file_io.hpp"

namespace platform::log {
namespace {

// The sink's system calls. Opening, deleting and telling files apart differ per system
// (file_io.hpp); writing and the clock are the same everywhere. Errors come back as errno
// values.

// Opens `path` for appending, creating it when missing and never truncating it: a file that
// another process has just created stays as that process wrote it.
std::expected<int, int> open_for_append(const std::filesystem::path& path) {
  const int fd = detail::open_append(path, false);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

void close_file(int fd) noexcept { ::close(fd); }

using detail::FileFacts;

std::expected<FileFacts, int> facts_of_open(int fd) {
  FileFacts facts;
  if (const int error = detail::facts_of_open(fd, facts); error != 0) {
    return std::unexpected(error);
  }
  return facts;
}

// What `path` names now, following links; nullopt when it names nothing.
std::expected<std::optional<FileFacts>, int> facts_at(const std::filesystem::path& path) {
  FileFacts facts;
  if (const int error = detail::facts_at(path, facts); error != 0) {
    if (error == ENOENT) return std::optional<FileFacts>();
    return std::unexpected(error);
  }
  return std::optional<FileFacts>(facts);
}

// A missing file counts as removed.
std::expected<void, int> remove_file(const std::filesystem::path& path) {
  if (detail::remove_file(path) != 0 && errno != ENOENT) return std::unexpected(errno);
  return {};
}

// One append of as much of `text` as the system takes, retried when interrupted: the bytes
// written (at least one), or the error (EIO when nothing was written without one).
std::expected<std::size_t, int> append_some(int fd, std::string_view text) {
  for (;;) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written > 0) return static_cast<std::size_t>(written);
    if (written < 0 && errno == EINTR) continue;
    return std::unexpected(written < 0 ? errno : EIO);
  }
}

void write_to_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::tm utc_time(std::time_t seconds) {
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return utc;
}

// End of the system calls.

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

}  // namespace

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when) {
  const std::tm utc = utc_time(std::chrono::system_clock::to_time_t(when));
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, target,
                     level_word(level), message);
}

CappedFileSink::CappedFileSink(std::filesystem::path file, std::uintmax_t max_file_size)
    : file_(std::move(file)), max_file_size_(max_file_size) {}

CappedFileSink::~CappedFileSink() {
  if (fd_ >= 0) close_file(fd_);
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
  close_held();
  if (auto opened = open_path(); !opened) return opened;
  if (size_ < max_file_size_) return {};
  // A full file that cannot be deleted leaves the log usable: the next record tries again.
  // A file that cannot be created anew is a log that cannot be opened.
  if (auto deleted = delete_file(); !deleted) {
    report(deleted.error());
    return {};
  }
  return open_path();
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

std::expected<void, Error> CappedFileSink::open_path() {
  auto fd = open_for_append(file_);
  if (!fd) return std::unexpected(system_failure("failed to open log file", file_, fd.error()));
  auto facts = facts_of_open(*fd);
  if (!facts) {
    close_file(*fd);
    return std::unexpected(system_failure("failed to open log file", file_, facts.error()));
  }
  fd_ = *fd;
  size_ = facts->size;
  return {};
}

std::expected<void, Error> CappedFileSink::follow_path() {
  if (fd_ < 0) return open_path();
  auto held = facts_of_open(fd_);
  if (!held) {
    const int error_number = held.error();
    close_held();
    return std::unexpected(system_failure("failed to read log file", file_, error_number));
  }
  // Another process renewed the file (or is about to create it anew): its file is the log
  // now. A path that names something other than a regular file is no log another process
  // began; the held file goes on, and the cap rule will try to clear the path.
  const auto named = facts_at(file_);
  if (named && (!*named || ((*named)->regular && !(*named)->same_file(*held)))) {
    close_held();
    return open_path();
  }
  size_ = held->size;
  return {};
}

std::expected<void, Error> CappedFileSink::delete_file() {
  close_held();
  if (auto removed = remove_file(file_); !removed) {
    return std::unexpected(
        system_failure("failed to delete full log file", file_, removed.error()));
  }
  return {};
}

void CappedFileSink::close_held() noexcept {
  if (fd_ < 0) return;
  close_file(fd_);
  fd_ = -1;
}

// Writes `chunk` under the cap rule, removing what was written from its front. Returns false,
// after reporting, when some of it could not be written.
bool CappedFileSink::write_chunk(std::string& chunk) {
  if (auto ready = follow_path(); !ready) {
    report(ready.error());
    return false;
  }
  if (size_ != 0 && size_ + chunk.size() > max_file_size_) {
    auto renewed = delete_file();
    if (renewed) renewed = open_path();
    if (!renewed) {
      report(renewed.error());
      return false;
    }
  }
  std::size_t done = 0;
  while (done < chunk.size()) {
    const auto written =
        append_some(fd_, std::string_view(chunk.data() + done, chunk.size() - done));
    if (!written) {
      chunk.erase(0, done);
      report(system_failure("failed to write log file", file_, written.error()));
      // Opened again by the next record.
      close_held();
      return false;
    }
    done += *written;
    size_ += *written;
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
    write_to_stderr(fmt::format("log: {}\n", error.message));
  } catch (...) {
    write_to_stderr("log: a log line could not be written\n");
  }
}

}  // namespace platform::log
