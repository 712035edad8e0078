/*
 * Keeps one process-wide log sink in an atomic; log forwards each message to the sink installed
 * last and drops it while none is set.
 */
#include "platform/webapp/log.hpp"

#include <atomic>

namespace platform::webapp {

namespace {

std::atomic<LogSink> installed_sink{nullptr};

}  // namespace

void set_log_sink(LogSink sink) noexcept { installed_sink.store(sink, std::memory_order_release); }

void log(LogLevel level, std::string_view target, std::string_view message) noexcept {
  if (LogSink sink = installed_sink.load(std::memory_order_acquire)) sink(level, target, message);
}

}  // namespace platform::webapp
