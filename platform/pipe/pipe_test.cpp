#include "platform/pipe/pipe.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_support.hpp"

namespace platform::pipe {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using runtime::test::run_task;

// Names are machine-wide within the network namespace: make each test's own.
std::string unique_name() {
  static std::atomic<int> counter{0};
  return "lensdeck-pipe-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

#ifndef _WIN32
sockaddr_un raw_address(const std::string& name, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

// A plain client socket at "\0" + name, with the length that covers the name and nothing
// more; -1 on failure.
int raw_connect(const std::string& name) {
  socklen_t length;
  sockaddr_un address = raw_address(name, length);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int raw_listen(const std::string& name) {
  socklen_t length;
  sockaddr_un address = raw_address(name, length);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
#endif

awaitable<std::string> read_exactly(Stream& stream, std::size_t size) {
  std::string text;
  char buffer[256];
  while (text.size() < size) {
    auto n =
        co_await stream.read_some(std::span(buffer, std::min(sizeof buffer, size - text.size())));
    if (!n || *n == 0) break;
    text.append(buffer, *n);
  }
  co_return text;
}

// Reads until the end of the stream; "<error>" and the message when a read fails.
awaitable<std::string> read_to_end(Stream& stream) {
  std::string text;
  char buffer[256];
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return "<error>" + n.error().message;
    if (*n == 0) co_return text;
    text.append(buffer, *n);
  }
}

// Whether `task` is still waiting after a short grace period.
template <class T>
awaitable<bool> still_waiting(awaitable<T> task, std::chrono::milliseconds grace = 100ms) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, grace);
  auto either = std::move(task) || timer.async_wait(boost::asio::use_awaitable);
  auto outcome = co_await std::move(either);
  co_return outcome.index() == 1;
}

class Pipe : public ::testing::Test {
 protected:
  template <class T>
  T run(awaitable<T> task) {
    return run_task(rt_.io(), std::move(task));
  }

  boost::asio::any_io_executor executor() { return rt_.io().get_executor(); }

  Server serve(const Options& options = {}) {
    auto server = Server::create_first(executor(), name_, options);
    if (!server) throw std::runtime_error(server.error().message);
    return std::move(*server);
  }

  Stream client() {
    auto stream = connect(executor(), name_);
    if (!stream) throw std::runtime_error(stream.error().message);
    return std::move(*stream);
  }

  Stream accept(Server& server) {
    auto stream = run(server.accept());
    if (!stream) throw std::runtime_error(stream.error().message);
    return std::move(*stream);
  }

  std::expected<void, Error> write(Stream& stream, std::string_view text) {
    return run(stream.write_all(text));
  }

  runtime::Runtime rt_{2};
  std::string name_ = unique_name();
};

TEST_F(Pipe, NameIsTakenByTheFirstServerOnlyAndFreedWhenItCloses) {
  auto none = connect(executor(), name_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::NotFound);
#ifndef _WIN32
  EXPECT_EQ(none.error().message, "Connection refused (os error 111)");
#endif

  Server server = serve();
  auto second = Server::create_first(executor(), name_);
  ASSERT_FALSE(second);
#ifdef _WIN32
  EXPECT_EQ(second.error().kind, ErrorKind::AccessDenied);
  EXPECT_EQ(second.error().code, ERROR_ACCESS_DENIED);
#else
  EXPECT_EQ(second.error().kind, ErrorKind::AddressInUse);
  EXPECT_EQ(second.error().code, EADDRINUSE);
  EXPECT_EQ(second.error().message, "Address already in use (os error 98)");
#endif

  server.close();
  auto gone = connect(executor(), name_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(Server::create_first(executor(), name_)) << "a closed server keeps its name";
}

TEST_F(Pipe, AbstractNameIsExactlyTheGivenBytes) {
#ifdef _WIN32
  GTEST_SKIP() << "an abstract socket address exists on POSIX only; the Windows tests check the "
                  "pipe's full name";
#else
  Server server = serve();
  const int fd = raw_connect(name_);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);

  for (std::string_view bad : {std::string_view(), std::string_view("a\0b", 3)}) {
    auto refused = Server::create_first(executor(), bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EINVAL);
  }
  auto too_long = Server::create_first(executor(), std::string(108, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code, ENAMETOOLONG);
#endif
}

TEST_F(Pipe, BytesFlowBothWaysAndAClosedPeerIsTheEndOfTheStream) {
  Server server = serve();
  Stream a = client();
  Stream b = accept(server);

  ASSERT_TRUE(write(a, "from client"));
  EXPECT_EQ(run(read_exactly(b, 11)), "from client");
  ASSERT_TRUE(write(b, "from server"));
  EXPECT_EQ(run(read_exactly(a, 11)), "from server");

  // The client leaves our last line unread: a reset, which still reads as the end.
  ASSERT_TRUE(write(b, "never read"));
  a.close();
  EXPECT_EQ(run(read_to_end(b)), "");
  EXPECT_EQ(run(read_to_end(b)), "") << "a read after the end waited";

  // Writing to the gone peer fails with the system's error instead of raising SIGPIPE.
  auto failed = write(b, "x");
  ASSERT_FALSE(failed);
#ifdef _WIN32
  EXPECT_EQ(failed.error().code, ERROR_NO_DATA);
#else
  EXPECT_EQ(failed.error().code, EPIPE);
  EXPECT_EQ(failed.error().message, "Broken pipe (os error 32)");
#endif
}

TEST_F(Pipe, HalvesWorkFromDifferentTasksAndTheInstanceLivesUntilBothClose) {
  Server server = serve();
  Stream peer = client();
  auto halves = split(accept(server));
  ASSERT_TRUE(halves);

  // A read pending in one task while another task writes through the other half.
  auto reading =
      boost::asio::co_spawn(rt_.io(), read_exactly(halves->read, 4), boost::asio::use_future);
  ASSERT_TRUE(write(halves->write, "ping"));
  EXPECT_EQ(run(read_exactly(peer, 4)), "ping");
  ASSERT_TRUE(write(peer, "pong"));
  EXPECT_EQ(runtime::test::get_bounded(reading), "pong");

  halves->read.close();
  ASSERT_TRUE(write(halves->write, "still open")) << "closing the read half closed the instance";
  EXPECT_EQ(run(read_exactly(peer, 10)), "still open");
  halves->write.close();
  EXPECT_EQ(run(read_to_end(peer)), "");
}

TEST_F(Pipe, PeerClosedWaitsForAFullCloseNotForAHalfClose) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows pipe has no half close; the Windows tests check the wait for a close";
#else
  Server server = serve();

  // Closed before it was accepted: still accepted, and the earlier hang-up counts.
  int early = raw_connect(name_);
  ::close(early);
  Stream first = accept(server);
  EXPECT_FALSE(run(still_waiting(first.wait_peer_closed())));
  EXPECT_EQ(run(read_to_end(first)), "");

  // A half close and data are not a close; the full close ends the wait that is pending.
  int late = raw_connect(name_);
  Stream second = accept(server);
  ASSERT_EQ(::shutdown(late, SHUT_WR), 0);
  EXPECT_TRUE(run(still_waiting(second.wait_peer_closed())));
  auto waiting =
      boost::asio::co_spawn(rt_.io(), second.wait_peer_closed(), boost::asio::use_future);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  ::close(late);
  runtime::test::get_bounded(waiting);

  Stream closed;
  EXPECT_FALSE(run(still_waiting(closed.wait_peer_closed())));
#endif
}

TEST_F(Pipe, AcceptAtTheInstanceLimitFailsAndKeepsTheClientForALaterAccept) {
  Server server = serve(Options{.max_instances = 3});
  Stream c1 = client();
  Stream s1 = accept(server);
  Stream c2 = client();
  auto halves = split(accept(server));  // two handles, still one instance
  ASSERT_TRUE(halves);

  Stream c3 = client();
  ASSERT_TRUE(write(c3, "third"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto busy = run(server.accept());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind, ErrorKind::Busy);
  }

  halves->read.close();
  EXPECT_FALSE(run(server.accept())) << "an instance came free while a handle was still open";
  halves->write.close();
  Stream s3 = accept(server);
  EXPECT_EQ(run(read_exactly(s3, 5)), "third") << "the waiting client was lost";
}

TEST_F(Pipe, ConnectReportsABusyPipeAndTheWaitingConnectEndsWhenAnInstanceIsFree) {
  Server server = serve(Options{.backlog = 0});
  Stream pending = client();  // the one client the backlog holds
  auto busy = connect(executor(), name_);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, ErrorKind::Busy);

  auto waiting = std::async(std::launch::async, [&] { return connect_waiting(executor(), name_); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  Stream first = accept(server);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto connected = waiting.get();
  ASSERT_TRUE(connected) << connected.error().message;
  ASSERT_TRUE(write(*connected, "waited"));
  Stream second = accept(server);
  EXPECT_EQ(run(read_exactly(second, 6)), "waited");

  // A pipe that goes away ends the wait with the error of a missing pipe.
  Stream filler = client();
  waiting = std::async(std::launch::async, [&] { return connect_waiting(executor(), name_); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
#ifdef _WIN32
  // A Windows pipe exists while any handle of any of its instances is open.
  for (Stream* stream : {&pending, &first, &*connected, &second, &filler}) stream->close();
#endif
  server.close();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto gone = waiting.get();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
}

TEST_F(Pipe, CancelledAcceptLosesNoClient) {
  Server server = serve();
  EXPECT_TRUE(run(still_waiting(server.accept())));
  Stream peer = client();
  ASSERT_TRUE(write(peer, "kept"));
  Stream accepted = accept(server);
  EXPECT_EQ(run(read_exactly(accepted, 4)), "kept");
}

#ifndef _WIN32
// Runs `body` in a child process under the user "nobody" and returns its exit status. The
// child makes only system calls: the parent has threads.
int as_other_user(auto body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}
#endif

TEST_F(Pipe, PeersOfAnotherUserAreRefusedBothWays) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows the pipe's default security keeps other users out, and a test "
                  "process cannot act as another user";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";

  // A client of another user is closed unseen; the next client of ours is accepted.
  Server server = serve();
  auto accepting = boost::asio::co_spawn(rt_.io(), server.accept(), boost::asio::use_future);
  const int child = as_other_user([&] {
    int fd = raw_connect(name_);
    if (fd < 0) return 1;
    // The server may already have closed it: a failed send is no failure here.
    (void)::send(fd, "cli:x\n", 6, MSG_NOSIGNAL);
    char byte;
    const auto n = ::read(fd, &byte, 1);  // closed by the server without a word
    return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 3;
  });
  EXPECT_EQ(child, 0);
  EXPECT_EQ(accepting.wait_for(100ms), std::future_status::timeout);
  Stream ours = client();
  ASSERT_TRUE(write(ours, "ours"));
  auto accepted = runtime::test::get_bounded(accepting);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(run(read_exactly(*accepted, 4)), "ours");

  // A server of another user: our connect is refused as access denied.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::string other = unique_name();
  auto done = std::async(std::launch::async, [&] {
    return as_other_user([&] {
      int fd = raw_listen(other);
      char byte = fd >= 0 ? 'y' : 'n';
      (void)!::write(ready[1], &byte, 1);
      (void)!::read(release[0], &byte, 1);
      return 0;
    });
  });
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  auto refused = connect(executor(), other);
  auto refused_waiting = connect_waiting(executor(), other);
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  EXPECT_EQ(done.get(), 0);
  for (auto* result : {&refused, &refused_waiting}) {
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, ErrorKind::AccessDenied);
    EXPECT_EQ(result->error().message, "Permission denied (os error 13)");
  }
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
#endif
}

}  // namespace
}  // namespace platform::pipe
