/*
 * Reads this process's own command line from /proc and starts the program again through
 * /proc/self/exe with posix_spawn. Ending the process flushes the C streams and then calls
 * quick_exit, so static destructors never run. restart_process falls back to the current command
 * line when it is given no arguments.
 */
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/runtime/fatal.hpp"
#include "platform/webapp/app.hpp"
#include "platform/webapp/core/process.hpp"

extern char** environ;

namespace platform::webapp {

std::vector<std::string> process_command_line() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    // Arguments are NUL-terminated, and a last one without a terminator is still kept; an empty
    // file gives no arguments.
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

namespace detail {

void end_process(int code) {
  std::fflush(nullptr);
  std::quick_exit(code);
}

void restart_process(const std::vector<std::string>& args) {
  std::vector<std::string> argv_storage = args.empty() ? process_command_line() : args;
  // With no command line to read, argv[0] becomes the executable's own path.
  if (argv_storage.empty()) argv_storage.push_back("/proc/self/exe");
  std::vector<char*> argv;
  argv.reserve(argv_storage.size() + 1);
  for (auto& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t child = 0;
  const int rc = ::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) runtime::fatal_stop("failed to restart the application", std::strerror(rc));
  end_process(0);
}

}  // namespace detail
}  // namespace platform::webapp
