#ifndef PLATFORM_PLUGINS_LOG_LOG_HPP
#define PLATFORM_PLUGINS_LOG_LOG_HPP

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::log {

/// Severity of a record, most severe first.
enum class Level { Error, Warn, Info, Debug, Trace };

/// Why the log could not be set up.
struct Error {
  std::error_code code;
  /// What failed and on which path, followed by the system's description.
  std::string message;
};

/** Where and what the log writes.

    The file is `folder / file_name`. Records less severe than `level` are dropped. The file is
    begun anew whenever a line would take it past `max_file_size` bytes.
*/
struct LogSettings {
  std::filesystem::path folder;
  std::string file_name;
  Level level = Level::Info;
  std::uintmax_t max_file_size = 40000;
};

/** Opens the log file and makes it the process-wide receiver of records.

    Creates `settings.folder` with every missing parent, opens the file for appending (creating
    it when missing) and, when it already holds `max_file_size` bytes or more, deletes it and
    begins it anew. Fails when the folder cannot be created or the file cannot be opened; a
    full file that cannot be deleted is reported on standard error and retried with the next
    record. Installing again replaces the earlier file for every later record.
*/
std::expected<void, Error> install(LogSettings settings);

/** Writes one record as one line of the installed log file, from any thread.

    `target` names the module that emitted the record (for example "lensdeck::embedded_server").
    Before `install`, and for records less severe than the installed level, does nothing: such
    records are dropped, not kept for later. Never throws; a line that cannot be written is
    reported on standard error and written ahead of the next line once writing works again.
*/
void record(Level level, std::string_view target, std::string_view message) noexcept;

inline void error(std::string_view target, std::string_view message) noexcept {
  record(Level::Error, target, message);
}
inline void warn(std::string_view target, std::string_view message) noexcept {
  record(Level::Warn, target, message);
}
inline void info(std::string_view target, std::string_view message) noexcept {
  record(Level::Info, target, message);
}
inline void debug(std::string_view target, std::string_view message) noexcept {
  record(Level::Debug, target, message);
}
inline void trace(std::string_view target, std::string_view message) noexcept {
  record(Level::Trace, target, message);
}

/** The folder for the user's local application data on this system.

    `$XDG_DATA_HOME` when it is set to an absolute path, else `$HOME/.local/share`; an empty
    path when neither is set.
*/
std::filesystem::path local_app_data_dir();

}  // namespace platform::log

#endif
