#pragma once

#include <string_view>

namespace platform::webapp {

/// Severity of a record of the framework, most severe first.
enum class LogLevel { Error, Warn, Info, Debug, Trace };

/** Receives the framework's records; a logging plug-in installs one.

    Called from any thread, possibly from several at once; must not throw. `target` names the
    module that emitted the record (for example "platform::webapp::asset_protocol").
*/
using LogSink = void (*)(LogLevel level, std::string_view target,
                         std::string_view message) noexcept;

/// Makes `sink` the receiver of every later record; nullptr drops them again. Any thread.
void set_log_sink(LogSink sink) noexcept;

/// Hands one record to the installed sink; without one the record is dropped, not kept.
void log(LogLevel level, std::string_view target, std::string_view message) noexcept;

}  // namespace platform::webapp
