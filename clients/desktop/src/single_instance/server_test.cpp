#include "clients/desktop/src/single_instance/server.hpp"

#ifdef _WIN32
#include <windows.h>

#include <sddl.h>
#else
#include <sys/wait.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clients/desktop/src/single_instance/test_peer.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_support.hpp"

namespace lensdeck {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using platform::runtime::test::get_bounded;
using platform::runtime::test::run_task;
using test::RawClient;
using test::Recorder;
using Events = std::vector<std::string>;

// The process id plus a per-process counter keeps names apart between test processes run side by
// side and between fixtures in one process, e.g. the second call in process 4242 gives
// "lensdeck-server-test-4242-2".
std::string unique_name() {
  static std::atomic<int> counter{0};
  return "lensdeck-server-test-" + std::to_string(test::process_id()) + "-" +
         std::to_string(++counter);
}

// Collects bytes until read_some fails or returns zero, so a read error looks the same as the end
// of the stream; the tests use this to check that a hand-over wrote its line and then closed.
awaitable<std::string> read_to_end(platform::pipe::Stream& stream) {
  std::string text;
  char buffer[256];
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n || *n == 0) co_return text;
    text.append(buffer, *n);
  }
}

#ifndef _WIN32
// A socket that holds the abstract name "\0" + name; listening or only bound.
int hold_name(const std::string& name, bool listen) {
  // Value-initialisation leaves sun_path[0] zero, which makes the name abstract; the length counts
  // that zero byte and the name without a terminator, the same address RawClient builds, so both
  // refer to one name.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Bind alone already holds the name; without listen, connections to it are refused, which stands
  // in for an instance that ended before the hand-over's open.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (listen && ::listen(fd, 4) != 0)) {
    ::close(fd);
    // Callers treat a negative result as failure and assert on it.
    return -1;
  }
  return fd;
}
#endif

// A status line that ends in the system's description of an error: the whole description on
// POSIX, only its number on Windows, whose texts are in the system's language.
::testing::Matcher<std::string> error_line(const std::string& prefix,
                                           const std::string& description) {
#ifdef _WIN32
  return ::testing::AllOf(::testing::StartsWith(prefix), ::testing::EndsWith(description + "\n"));
#else
  return ::testing::Eq(prefix + description + "\n");
#endif
}

class PipeServerTest : public ::testing::Test {
 protected:
  // Tasks may still run: the runtime stops before what they use goes.
  ~PipeServerTest() override { rt_.stop(); }

  // The task with stand-ins for the reader, the broadcaster and the exit; the future is ready
  // when the task has ended.
  std::future<void> start(std::string startup_arg, platform::pipe::Options options = {}) {
    detail::PipeServerHooks hooks{
        .name = name_,
        .options = options,
        .runtime = &rt_,
        .start_reader =
            [this](PipeClients, platform::pipe::Stream connection) {
              {
                std::lock_guard lock(mutex_);
                accepted_.push_back(std::move(connection));
              }
              recorder_.add("reader");
            },
        .start_broadcaster =
            [this](platform::runtime::Receiver<PipeMessage> messages, PipeClients) {
              {
                std::lock_guard lock(mutex_);
                broadcaster_messages_.emplace(std::move(messages));
              }
              recorder_.add("broadcaster");
            },
        .exit_process = [this] { recorder_.add("exit"); },
        .lines = recorder_.lines(),
        .runs_on = [this] { recorder_.add("runs on"); },
    };
    // The senders are kept in the fixture because losing the last shutdown sender counts as a
    // shutdown signal, which would end a serving task at once.
    auto [message_tx, message_rx] = platform::runtime::channel<PipeMessage>();
    auto [shutdown_tx, shutdown_rx] = platform::runtime::watch();
    message_tx_.emplace(std::move(message_tx));
    shutdown_tx_.emplace(std::move(shutdown_tx));
    // With use_future the future is ready when the coroutine ends, and it rethrows an exception
    // the coroutine let escape.
    return boost::asio::co_spawn(
        rt_.io(),
        detail::run_pipe_server(std::move(hooks), std::move(startup_arg), std::move(message_rx),
                                std::move(shutdown_rx)),
        boost::asio::use_future);
  }

  // A stand-in for the running instance.
  platform::pipe::Server fake_instance(platform::pipe::Options options = {}) {
    // create_first fails when the name is already held; the test then fails with the error's
    // message rather than running without an instance.
    auto server = platform::pipe::Server::create_first(rt_.io().get_executor(), name_, options);
    if (!server) throw std::runtime_error(server.error().message);
    return std::move(*server);
  }

  platform::pipe::Stream accept(platform::pipe::Server& server) {
    auto stream = run_task(rt_.io(), server.accept());
    if (!stream) throw std::runtime_error(stream.error().message);
    return std::move(*stream);
  }

  bool wait_for(std::string_view event, std::size_t times = 1) {
    return recorder_.wait_until([&](const Events& events) {
      return static_cast<std::size_t>(std::count(events.begin(), events.end(), event)) >= times;
    });
  }

  // Whether no instance of the pipe listens. On Windows, connections still open keep the pipe,
  // whose every instance is then taken.
  bool nothing_listens([[maybe_unused]] bool connections_open = false) {
    // A successful connect means something still listens. Otherwise the error kind decides:
    // NotFound means the pipe is gone.
    auto none = platform::pipe::connect(rt_.io().get_executor(), name_);
    if (none) return false;
#ifdef _WIN32
    if (connections_open) return none.error().kind == platform::pipe::ErrorKind::Busy;
#endif
    return none.error().kind == platform::pipe::ErrorKind::NotFound;
  }

  // rt_ is declared first, so it is destroyed last, after the streams, receivers and senders that
  // its tasks may still use.
  platform::runtime::Runtime rt_{2};
  std::string name_ = unique_name();
  Recorder recorder_;
  std::mutex mutex_;
  std::vector<platform::pipe::Stream> accepted_;
  std::optional<platform::runtime::Receiver<PipeMessage>> broadcaster_messages_;
  std::optional<platform::runtime::Sender<PipeMessage>> message_tx_;
  std::optional<platform::runtime::WatchSender> shutdown_tx_;
};

// One fake instance accepts four successive hand-overs; empty, newline, quoted and non-ASCII
// arguments must arrive byte for byte after "cli:", followed by a single "\n".
TEST_F(PipeServerTest, LaterStartWritesOneCliLineWithItsArgumentUnchangedThenExits) {
  auto instance = fake_instance();
  for (std::string arg : {"", "tidewarden-lensdeck://dash/127.0.0.1/4000", "two\nlines",
                          "caf\xC3\xA9 \"quoted\" \\"}) {
    SCOPED_TRACE(arg);
    auto task = start(arg);
    auto connection = accept(instance);
    get_bounded(task);
    EXPECT_EQ(run_task(rt_.io(), read_to_end(connection)), "cli:" + arg + "\n");
  }
  // Exactly four "exit" events: no status line was printed and runs_on was never called for a
  // hand-over.
  EXPECT_EQ(recorder_.events(), Events(4, "exit"))
      << "a hand-over printed something or was taken as running on";
}

// With backlog 0 the filler client takes the only queued place, so the later start finds the pipe
// busy and must wait; the first accept takes the filler, the second takes the waiting start.
TEST_F(PipeServerTest, LaterStartWaitsForABusyPipeUntilAnInstanceIsFree) {
  auto instance = fake_instance({.backlog = 0});
  RawClient filler(name_);  // the one client the backlog holds
  auto task = start("waited");
  // The timeout shows the task is still blocked in its wait, not failed or finished.
  EXPECT_EQ(task.wait_for(200ms), std::future_status::timeout);
  auto first = accept(instance);
  auto second = accept(instance);
  get_bounded(task);
  EXPECT_EQ(run_task(rt_.io(), read_to_end(second)), "cli:waited\n");
  EXPECT_EQ(recorder_.events(), Events{"exit"});
}

TEST_F(PipeServerTest, FailedStartIsReportedAndTheTaskEndsWithoutServing) {
  using ::testing::ElementsAre;
  const std::string prefix = "err:failed to start single instance mechanism: ";
#ifdef _WIN32
  // The running instance's one instance is taken, and the running instance and its client end
  // while the later start waits for a free one.
  const std::wstring path = test::pipe_path(name_);
  // The test opens its own instance of the pipe and connects a client to it, so every instance is
  // taken and the later start waits; closing both removes the pipe, and the wait ends in the
  // reported failure.
  HANDLE held = ::CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                   PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << ::GetLastError();
  RawClient holder(name_);
  ASSERT_TRUE(holder.connected());
  {
    auto task = start("x");
    EXPECT_EQ(task.wait_for(300ms), std::future_status::timeout);
    ::CloseHandle(held);
    holder.close();
    get_bounded(task);
  }
  const std::string gone = "(os error 2)";
  // A name that no pipe can have: no hand-over is tried.
  const std::string refused_name("a\0b", 3);
  const std::string refused = "(os error 123)";
#else
  // The name is held but nobody listens: as when the running instance ends before the open.
  const int bound = hold_name(name_, false);
  ASSERT_GE(bound, 0);
  {
    auto task = start("x");
    get_bounded(task);
  }
  ::close(bound);
  const std::string gone = "Connection refused (os error 111)";
  // A name that the system cannot take: no hand-over is tried.
  const std::string refused_name(200, 'n');
  const std::string refused = "File name too long (os error 36)";
#endif
  // The failed hand-over is reported first, then runs_on is told the process goes on.
  EXPECT_THAT(recorder_.events(), ElementsAre(error_line(prefix, gone), "runs on"));

  // start reads name_ when it is called, so the next task tries the name that cannot be created.
  name_ = refused_name;
  {
    auto task = start("x");
    get_bounded(task);
  }
  EXPECT_THAT(recorder_.events(), ElementsAre(error_line(prefix, gone), "runs on",
                                              error_line(prefix, refused), "runs on"));
}

TEST_F(PipeServerTest, PipeOfAnotherUserIsNotHandedOverTo) {
#ifdef _WIN32
  if (test::under_wine()) GTEST_SKIP() << "Wine does not check a pipe's security on its open";
  // As the system's default security gives a pipe of another user: everyone may only read.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;;GR;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
  SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
  HANDLE other = ::CreateNamedPipeW(test::pipe_path(name_).c_str(), PIPE_ACCESS_DUPLEX,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                    PIPE_UNLIMITED_INSTANCES, 512, 512, 0, &security);
  ::LocalFree(descriptor);
  ASSERT_NE(other, INVALID_HANDLE_VALUE) << ::GetLastError();
  auto task = start("secret");
  get_bounded(task);
  ::CloseHandle(other);
  EXPECT_THAT(recorder_.events(),
              ::testing::ElementsAre(
                  error_line("err:failed to start single instance mechanism: ", "(os error 5)"),
                  "runs on"));
#else
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // The child drops to another user, holds a listening name and reports 'y' or 'n' through ready;
  // it keeps the name until a byte arrives on release, so the name lives through the whole
  // attempt.
  const pid_t child = ::fork();
  if (child == 0) {
    // System calls only: the parent has threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    char byte = hold_name(name_, true) >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  // The parent blocks until the child has the name; 'n' means the bind or listen failed and the
  // test cannot go on.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  auto task = start("secret");
  get_bounded(task);
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  ::waitpid(child, nullptr, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  EXPECT_EQ(
      recorder_.events(),
      (Events{"err:failed to start single instance mechanism: Permission denied (os error 13)\n",
              "runs on"}));
#endif
}

TEST_F(PipeServerTest, FirstStartServesEveryClientUntilTheShutdownSignal) {
  auto task = start("unused");
  ASSERT_TRUE(wait_for("broadcaster"));
  // runs_on comes before the task serves, then "listening..", then the broadcaster start.
  EXPECT_EQ(recorder_.events(), (Events{"runs on", "out:listening..\n", "broadcaster"}));

  RawClient first(name_);
  RawClient second(name_);
  ASSERT_TRUE(wait_for("reader", 2));
  // Two accepted clients do not end the task; only the shutdown signal does.
  EXPECT_EQ(task.wait_for(0s), std::future_status::timeout);

  shutdown_tx_->fire();
  get_bounded(task);
  // True is passed because accepted streams are still open, which on Windows keeps the pipe with
  // every instance taken.
  EXPECT_TRUE(nothing_listens(/*connections_open=*/true))
      << "the listening instance outlived the task";
  // Connections already handed out stay open.
  std::lock_guard lock(mutex_);
  ASSERT_EQ(accepted_.size(), 2u);
  ASSERT_TRUE(run_task(rt_.io(), accepted_[0].write_all("still\n")));
  // The write on the first accepted stream arrives at the first client after the task has ended.
  EXPECT_EQ(first.read(6), "still\n");
}

// Both ways of signalling shutdown happen before the task first waits; the task still creates the
// pipe and prints "listening..", then closes it without serving.
TEST_F(PipeServerTest, ShutdownBeforeTheFirstAcceptEndsTheTaskAtOnce) {
  for (bool fire : {true, false}) {
    SCOPED_TRACE(fire ? "signal fired" : "every sender gone");
    Recorder fresh;
    // The signal or the loss of every sender comes before the task's first wait.
    auto [message_tx, message_rx] = platform::runtime::channel<PipeMessage>();
    auto [shutdown_tx, shutdown_rx] = platform::runtime::watch();
    std::optional<platform::runtime::WatchSender> sender(std::move(shutdown_tx));
    if (fire) {
      // In the fired case the sender stays alive until the end of the iteration, so only the
      // signal, not the loss of senders, ends the task.
      sender->fire();
    } else {
      sender.reset();
    }
    detail::PipeServerHooks hooks{.name = name_,
                                  .options = {},
                                  .runtime = &rt_,
                                  .start_reader = [](PipeClients, platform::pipe::Stream) {},
                                  .start_broadcaster = [](auto, PipeClients) {},
                                  .exit_process = [] {},
                                  .lines = fresh.lines(),
                                  .runs_on = {}};
    auto task =
        boost::asio::co_spawn(rt_.io(),
                              detail::run_pipe_server(std::move(hooks), "", std::move(message_rx),
                                                      std::move(shutdown_rx)),
                              boost::asio::use_future);
    get_bounded(task);
    EXPECT_EQ(fresh.events(), Events{"out:listening..\n"});
    EXPECT_TRUE(nothing_listens());
  }
}

// max_instances 2 leaves room for the listening instance and one connection; a second client then
// makes every accept fail at once until an instance is given back.
TEST_F(PipeServerTest, FailedAcceptsAreReportedWithPausesAndTheNextConnectionIsAccepted) {
#ifdef _WIN32
  const std::string busy = "(os error 231)";
#else
  const std::string busy = "Device or resource busy (os error 16)";
#endif
  const auto failure = error_line("err:There was an error with an incoming connection: ", busy);
  const auto failures = [&](const Events& events) {
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [&](const std::string& e) { return failure.Matches(e); }));
  };
  // Room for one connection beside the listening instance.
  auto task = start("unused", {.max_instances = 2});
  ASSERT_TRUE(wait_for("broadcaster"));
  RawClient first(name_);
  ASSERT_TRUE(wait_for("reader"));
  RawClient second(name_);  // waits for an instance; every accept fails at once meanwhile
  ASSERT_TRUE(recorder_.wait_until([&](const Events& events) { return failures(events) >= 3; }));
  std::this_thread::sleep_for(400ms);
  // Without pauses the loop would fail without end; pauses of 50, 100, 200 and 400 ms already span
  // 750 ms, so only a few failures fit into the 400 ms sleep, well under 12.
  EXPECT_LE(failures(recorder_.events()), 12u) << "the accept loop did not pause";

  {
    std::lock_guard lock(mutex_);
    // Dropping the stored stream closes the first connection and frees its instance, so the next
    // accept succeeds with the waiting client, and the failure pauses end.
    accepted_.clear();  // gives the first connection's instance back
  }
  ASSERT_TRUE(wait_for("reader", 2)) << "the waiting client was never accepted";
  {
    std::lock_guard lock(mutex_);
    // Only the waiting client's stream is stored after the clear.
    ASSERT_EQ(accepted_.size(), 1u);
  }
  shutdown_tx_->fire();
  get_bounded(task);
}

}  // namespace
}  // namespace lensdeck
