/*
 * Starts child processes with posix_spawnp and collects what they print, for the updater tests on
 * POSIX. run_process merges the requested variable changes into a copy of environ, points the
 * child's standard input at /dev/null and its output and error at pipes, reads both pipes until
 * they close or the deadline passes, then reaps the child for its exit status or signal.
 * start_feed_server spawns python3 the same way but reads only up to the first newline, leaving
 * the server running until stop_feed_server sends SIGTERM and waits for it.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/plugins/updater/testing/system.hpp"

// POSIX leaves this declaration to the program; merged_environment walks it as this process's
// current environment.
extern char** environ;

namespace platform::updater::testing {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Owns both ends of a pipe; code that closes an end itself sets that field to -1 so the destructor
// does not close it twice.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // O_CLOEXEC keeps the ends out of children; spawn's dup2 actions still hand the child its copy
    // at 0, 1 or 2, since dup2 clears the flag on the new descriptor.
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe failed");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// Keeps every environ entry whose name is not a key of changes, then appends name=value for each
// key with a value. Example: with PATH=/bin in environ and changes {PATH: nullopt, A: "1"}, the
// result holds A=1 and no PATH.
std::vector<std::string> merged_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (!changes.contains(name)) env.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers point into strings, which must outlive the result and must not grow while it is in
// use.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// in_fd always becomes standard input; an out_fd or err_fd of -1 leaves the child with this
// process's descriptor 1 or 2.
pid_t spawn(const std::vector<std::string>& argv, std::vector<std::string> env, int in_fd,
            int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<std::string> args = argv;
  auto arg_ptrs = pointers(args);
  auto env_ptrs = pointers(env);
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno, hence strerror(rc).
  if (rc != 0) fail("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

std::filesystem::path host_file(std::string_view host_path) { return host_path; }

std::string host_path(const std::filesystem::path& file) { return file.string(); }

Outcome run_process(const std::vector<std::string>& argv,
                    const std::map<std::string, std::optional<std::string>>& env,
                    std::chrono::milliseconds limit) {
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Pipe out, err;
  // Closing the parent's write ends right after the spawn is what lets read return 0 once every
  // holder of those ends has finished.
  const pid_t pid = spawn(argv, merged_environment(env), null_in, out.write, err.write);
  ::close(null_in);
  ::close(out.write);
  ::close(err.write);
  // Marks the ends closed so Pipe's destructor skips them.
  out.write = err.write = -1;

  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Reads until both pipes end: a grandchild that keeps them open (an installer the program
  // started) is waited for as well.
  std::string* sinks[] = {&outcome.out, &outcome.err};
  // fds and sinks share indices: 0 is standard output, 1 standard error.
  pollfd fds[] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  int open_pipes = 2;
  while (open_pipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The child is killed and reaped before throwing, so it does not linger; the message carries
    // everything both pipes gave so far.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      fail(argv[0] + " did not finish in time; output so far: " + outcome.out + outcome.err);
    }
    // A timeout returns 0 and an EINTR failure falls through; either way the next pass rechecks
    // the deadline.
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) fail("poll failed");
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR count as readable so that a closed pipe is read, returns 0 and is
      // retired; a retired slot holds fd -1, which poll ignores.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // End of file, or a read error other than EINTR, retires the pipe; the loop ends when both
        // are retired.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // exit_status stays -1 and signal stays 0 unless the matching status macro applies.
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

namespace detail {

std::filesystem::path make_temp_dir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "lensdeck-updater-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so pattern becomes the created folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
  return pattern;
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

Outcome run_host_tool(const std::vector<std::string>& argv) { return run_process(argv); }

// Returns the server's pid and its first output line with the newline; bytes read past that
// newline stay in first_line as well.
std::int64_t start_feed_server(const std::vector<std::string>& args, std::string& first_line) {
  std::vector<std::string> argv = {LENSDECK_PYTHON3, LENSDECK_FEED_SERVER};
  argv.insert(argv.end(), args.begin(), args.end());
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Pipe out;
  const pid_t pid = spawn(argv, merged_environment({}), null_in, out.write, -1);
  ::close(null_in);
  ::close(out.write);
  out.write = -1;

  first_line.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (first_line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{out.read, POLLIN, 0};
    // No output within 20 seconds, or a poll error, stops the server before throwing.
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      stop_feed_server(pid);
      fail("the feed server did not start");
    }
    char buffer[64];
    const ssize_t got = ::read(out.read, buffer, sizeof buffer);
    // 0 bytes means the server closed its output before a full line arrived.
    if (got <= 0) {
      stop_feed_server(pid);
      fail("the feed server ended before it announced its port");
    }
    first_line.append(buffer, static_cast<std::size_t>(got));
  }
  return pid;
}

void stop_feed_server(std::int64_t server) {
  // A non-positive id, such as Feed's initial -1, is ignored, so kill is never sent to a process
  // group.
  if (server <= 0) return;
  ::kill(static_cast<pid_t>(server), SIGTERM);
  ::waitpid(static_cast<pid_t>(server), nullptr, 0);
}

}  // namespace detail

}  // namespace platform::updater::testing
