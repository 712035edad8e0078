/*
 * Keeps one installed sink and its level in a process-wide atomic shared pointer. `install` builds
 * and opens a `CappedFileSink`, then publishes the sink and its level together in one store.
 * `record` loads that pair, filters by level and hands an spdlog message to the sink. A record
 * already running holds its own copy of the shared pointer, so replacing the pair lets it finish
 * on the old sink.
 */
#include "platform/plugins/log/log.hpp"

#include "platform/plugins/log/capped_file_sink.hpp"

#include <spdlog/details/log_msg.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

namespace platform::log {
namespace {

struct Installed {
  std::shared_ptr<CappedFileSink> sink;
  Level level;
};

// Never destroyed: threads that outlive `main` (runtime workers) may still record during exit.
std::atomic<std::shared_ptr<const Installed>>& installed() {
  static auto* const value = new std::atomic<std::shared_ptr<const Installed>>();
  return *value;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  // Reached only for a value outside the enumerators, and falls back to info.
  return spdlog::level::info;
}

}  // namespace

std::expected<void, Error> install(LogSettings settings) {
  try {
    auto sink = std::make_shared<CappedFileSink>(settings.folder / settings.file_name,
                                                 settings.max_file_size);
    // The sink is published only after `open` succeeds, so a failed install leaves any earlier
    // sink in place.
    if (auto opened = sink->open(); !opened) return std::unexpected(opened.error());
    installed().store(std::make_shared<const Installed>(std::move(sink), settings.level));
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{std::make_error_code(std::errc::not_enough_memory),
                                 "failed to set up the log: out of memory"});
  }
}

void record(Level level, std::string_view target, std::string_view message) noexcept {
  const std::shared_ptr<const Installed> current = installed().load(std::memory_order_acquire);
  // Levels compare by enumerator order, most severe first, so a greater value is less severe: with
  // Info installed, Debug and Trace return here.
  if (!current || level > current->level) return;
  try {
    const spdlog::details::log_msg msg(target, to_spdlog(level), message);
    current->sink->log(msg);
  } catch (...) {
    // Out of memory while formatting: the record is dropped rather than thrown at the caller.
  }
}

}  // namespace platform::log
