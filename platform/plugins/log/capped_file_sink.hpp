#ifndef PLATFORM_PLUGINS_LOG_CAPPED_FILE_SINK_HPP
#define PLATFORM_PLUGINS_LOG_CAPPED_FILE_SINK_HPP

#include "platform/plugins/log/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace platform::log {

/** Formats one record as one line of the log file, line feed included:

    @code
    [YYYY-MM-DD][HH:MM:SS][target][LEVEL] message
    @endcode

    with the date and time of `when` in UTC, whatever the local time zone, and the level word
    "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
*/
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when);

/** An spdlog sink that keeps one log file no larger than a cap.

    Each record becomes one line (`format_line`, the record's logger name as its target). Under
    the sink's lock: when the file is not empty and the line would take it past the cap, the
    file is closed, deleted and created anew; then the line is written whole with one append.
    The file therefore exceeds the cap only when one line longer than the cap is written into
    an empty file.

    Several processes may log to the same path (a later start, a restart overlapping the old
    process). The size is therefore read from the file itself before each line, and when the
    path names another regular file than the one held open, or nothing, another process has
    renewed the log: that file is opened, and the line goes there. Two processes may thus take
    the file past the cap by one line at most; two that find it full at the same moment may
    both renew it, and the few lines the first wrote into its new file go with it.

    Text that cannot be written (the write fails, or the full file cannot be deleted or
    created anew) is reported on standard error and kept, to be written ahead of the next line
    once writing works again; each kept line still passes through the cap rule. Of the kept
    text only the newest `max_file_size` bytes are held, as older text could not remain in the
    file anyway.
*/
class CappedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::uintmax_t default_max_file_size = 40000;

  /// Touches nothing on disk until `open`.
  explicit CappedFileSink(std::filesystem::path file,
                          std::uintmax_t max_file_size = default_max_file_size);
  ~CappedFileSink() override;

  /** Prepares the file: creates its folder with every missing parent, opens the file for
      appending (creating it when missing) and, when it already holds the cap or more,
      deletes it and creates it anew.

      Fails when the folder cannot be created or the file cannot be opened or created. A full
      file that cannot be deleted is only reported; the next record tries again.
  */
  std::expected<void, Error> open();

  const std::filesystem::path& file() const noexcept { return file_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::expected<void, Error> open_path();
  std::expected<void, Error> follow_path();
  std::expected<void, Error> delete_file();
  void close_held() noexcept;
  bool write_chunk(std::string& chunk);
  void keep(std::string text);
  void report(const Error& error) const noexcept;

  std::filesystem::path file_;
  std::uintmax_t max_file_size_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
  std::deque<std::string> pending_;
  std::uintmax_t pending_bytes_ = 0;
};

}  // namespace platform::log

#endif
