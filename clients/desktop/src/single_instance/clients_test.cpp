/*
 * Exercises the reader and broadcaster tasks over real pipe connections. A fixture claims a fresh
 * pipe name on a runtime of two workers, accepts one connection per RawClient and spawns the
 * detail tasks with a Recorder in place of the program. Each test then compares the recorded
 * status lines and commands, and the registered ids, with an exact sequence. The cases cover how
 * lines are split, bounded and forwarded, the greeting before broadcasts, removal after failed
 * writes or a closed client, and how the broadcaster starts and ends.
 */
#include "clients/desktop/src/single_instance/clients.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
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

// The process id separates parallel test processes, and the counter separates fixtures within one
// process, so each fixture gets a pipe name of its own.
std::string unique_name() {
  static std::atomic<int> counter{0};
  return "lensdeck-clients-test-" + std::to_string(test::process_id()) + "-" +
         std::to_string(++counter);
}

// Takes the same lock as the readers and the broadcaster, so the snapshot falls between their
// changes.
awaitable<std::vector<std::uint64_t>> registered_ids(PipeClients clients) {
  auto guard = co_await clients->mutex.lock();
  std::vector<std::uint64_t> ids;
  for (const auto& entry : clients->entries) ids.push_back(entry.id);
  co_return ids;
}

class PipeClientsTest : public ::testing::Test {
 protected:
  PipeClientsTest() {
    auto server = platform::pipe::Server::create_first(rt_.io().get_executor(), name_);
    if (!server) throw std::runtime_error(server.error().message);
    server_.emplace(std::move(*server));
  }

  // Readers may still run: the runtime stops before what they use goes. The broadcaster holds
  // a worker until its sender is gone.
  ~PipeClientsTest() override {
    // The sender goes first: once it is gone, the broadcaster's blocking receive returns empty and
    // frees its worker before the stop.
    messages_tx_.reset();
    rt_.stop();
  }

  platform::pipe::Stream accept() {
    // Blocks the test thread until a client connects, which is why the tests construct their
    // RawClient before they start a reader.
    auto stream = run_task(rt_.io(), server_->accept());
    if (!stream) throw std::runtime_error(stream.error().message);
    return std::move(*stream);
  }

  // The reader's view of the program: the port it greets with, and a command handler that
  // takes a moment before it records the text, so that a reader that did not wait for it
  // would print its next line first.
  static detail::ReaderContext context(Recorder& recorder, std::optional<std::uint16_t> port) {
    return detail::ReaderContext{
        .embedded_port = [port] { return port; },
        .handle_command = [&recorder](std::string text) -> awaitable<void> {
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
          co_await timer.async_wait(boost::asio::use_awaitable);
          recorder.add("cmd:" + text);
        },
        .lines = recorder.lines(),
    };
  }

  // Starts a reader on the next accepted connection; the future is ready when it has ended.
  std::future<void> start_reader(Recorder& recorder, std::optional<std::uint16_t> port) {
    // accept() is evaluated here, on the test thread, before the spawn, and the reader then owns
    // the connection.
    return boost::asio::co_spawn(
        rt_.io(), detail::read_pipe_client(context(recorder, port), clients_, accept()),
        boost::asio::use_future);
  }

  std::future<void> start_reader(std::optional<std::uint16_t> port = std::nullopt) {
    return start_reader(recorder_, port);
  }

  std::future<void> start_broadcaster() {
    // Each broadcaster gets a fresh channel; the fixture keeps the sender so that send can feed it
    // and the destructor can end it.
    auto [tx, rx] = platform::runtime::channel<PipeMessage>();
    messages_tx_.emplace(std::move(tx));
    return boost::asio::co_spawn(
        rt_.io(), detail::broadcast_pipe_messages(std::move(rx), clients_, recorder_.lines()),
        boost::asio::use_future);
  }

  void send(std::uint16_t port) { ASSERT_TRUE(messages_tx_->send(PipeMessage::Port(port))); }

  std::vector<std::uint64_t> ids() { return run_task(rt_.io(), registered_ids(clients_)); }

  // Waits up to 10 s for the number of registered clients.
  bool wait_for_registered(std::size_t count) {
    for (int i = 0; i < 1000; ++i) {
      if (ids().size() == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Declared first, so it is destroyed after everything the tasks use; two workers let the
  // broadcaster's blocking receive hold one while the other tasks run.
  platform::runtime::Runtime rt_{2};
  std::string name_ = unique_name();
  Recorder recorder_;
  PipeClients clients_ = make_pipe_clients();
  std::optional<platform::runtime::Sender<PipeMessage>> messages_tx_;
  std::optional<platform::pipe::Server> server_;
};

// One client session: the bytes it writes before it closes, and the exact events the reader
// records for them.
struct LineCase {
  const char* label;
  std::string sent;  // then the client closes its end
  Events events;
};

TEST_F(PipeClientsTest, FirstLineForwardsItsCliTextAndEveryLineIsPrintedAsRead) {
  const std::string end = "err:got empty line, exiting reader\n";
  const std::string big(20000, 'x');
  const std::string later(9000, 'y');
  // Traced: the last character is removed even without a line feed, so "cli:abc" forwards "ab" and
  // "cli:x" forwards an empty text; "cli" loses its "i" and then no longer starts with "cli:". The
  // prefix is case-sensitive, and only the first line is forwarded. The 20005-byte first line
  // spans several fills of the 8192-byte buffer. A bad first line ends the reader through
  // read_pipe_client's report, while a bad later line only ends the loop, with no empty-line
  // event.
  const std::vector<LineCase> cases = {
      {"closed at once", "", {"out:lensdeck got message: \n", end}},
      {"empty text", "cli:\n", {"out:lensdeck got message: cli:\n\n", "cmd:", end}},
      {"carriage return kept",
       "cli:abc\r\n",
       {"out:lensdeck got message: cli:abc\r\n\n", "cmd:abc\r", end}},
      {"no line feed", "cli:abc", {"out:lensdeck got message: cli:abc\n", "cmd:ab", end}},
      {"multibyte last character",
       "cli:a\xC3\xA9",
       {"out:lensdeck got message: cli:a\xC3\xA9\n", "cmd:a", end}},
      {"prefix left after the removal",
       "cli:x",
       {"out:lensdeck got message: cli:x\n", "cmd:", end}},
      {"shorter than the prefix", "cli", {"out:lensdeck got message: cli\n", end}},
      {"capitals", "CLI:abc\n", {"out:lensdeck got message: CLI:abc\n\n", end}},
      {"cli line second",
       "hello\ncli:abc\n",
       {"out:lensdeck got message: hello\n\n", "out:lensdeck got message cli:abc\n\n", end}},
      {"handled before the next line",
       "cli:one\ncli:two\n",
       {"out:lensdeck got message: cli:one\n\n", "cmd:one", "out:lensdeck got message cli:two\n\n",
        end}},
      {"longer than the buffer",
       "cli:" + big + "\n" + later + "\n",
       {"out:lensdeck got message: cli:" + big + "\n\n", "cmd:" + big,
        "out:lensdeck got message " + later + "\n\n", end}},
      {"later line not UTF-8",
       "ok\n\xFF\nmore\n",
       {"out:lensdeck got message: ok\n\n",
        "err:lensdeck failed to read message: stream did not contain valid UTF-8\n"}},
      {"first line not UTF-8",
       "cli:\xC3(\n",
       {"err:failed to handle connection: stream did not contain valid UTF-8\n"}},
      {"character cut by the end",
       "cli:\xC3",
       {"err:failed to handle connection: stream did not contain valid UTF-8\n"}},
      {"surrogate",
       "cli:\xED\xA0\x80\n",
       {"err:failed to handle connection: stream did not contain valid UTF-8\n"}},
  };
  // Each case has its own recorder and client, so the events of each case are compared on their
  // own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Recorder recorder;
    RawClient client(name_);
    ASSERT_TRUE(client.connected());
    auto reader = start_reader(recorder, std::nullopt);
    ASSERT_TRUE(client.write(c.sent));
    // Closing ends the reading and also the reader's wait for the peer, so the reader ends and
    // erases the entry it registered (with no port there is no greeting to fail).
    client.close();
    get_bounded(reader);
    EXPECT_EQ(recorder.events(), c.events);
    EXPECT_TRUE(ids().empty()) << "a client that has gone stays registered";
  }
}

TEST_F(PipeClientsTest, LinesAreBoundedAtOneMebibyte) {
  // longest plus its line feed is exactly kMaxPipeLineBytes, which passes because the check fails
  // only above the limit; too_long plus its feed is one byte over.
  const std::string longest(kMaxPipeLineBytes - 1, 'a');
  const std::string too_long(kMaxPipeLineBytes, 'b');
  RawClient client(name_);
  auto reader = start_reader();
  // More than the socket holds: written while the reader reads.
  auto writing = std::async(std::launch::async, [&] {
    return client.write("first\n" + longest + "\n" + too_long + "\n" + "never\n");
  });
  // Three events: two printed lines and then the error, after which the reader reads no more, so
  // "never" stays unread.
  ASSERT_TRUE(recorder_.wait_for_count(3));
  EXPECT_EQ(
      recorder_.events(),
      (Events{"out:lensdeck got message: first\n\n", "out:lensdeck got message " + longest + "\n\n",
              "err:lensdeck failed to read message: line longer than 1048576 bytes\n"}));
#ifdef _WIN32
  // A pipe buffers 512 bytes: what the reader left unread holds the write until it is cancelled.
  client.cancel();
  (void)writing.get();
#else
  EXPECT_TRUE(writing.get());
#endif
  client.close();
  get_bounded(reader);
}

TEST_F(PipeClientsTest, GreetingWithTheKnownPortComesBeforeEveryBroadcast) {
  auto broadcaster = start_broadcaster();
  RawClient greeted(name_);
  auto greeted_reader = start_reader(8080);
  // The greeting is written before the client is registered, so it is the first thing this client
  // reads; "port:8080\n" is exactly 10 bytes.
  EXPECT_EQ(greeted.read(10), "port:8080\n");
  RawClient plain(name_);
  // With no port, the reader writes no greeting and registers the client at once.
  auto plain_reader = start_reader();
  // Both clients must be in the list before the send, or the broadcast could miss one.
  ASSERT_TRUE(wait_for_registered(2));

  send(4000);
  EXPECT_EQ(plain.read(10), "port:4000\n") << "a reader without a port greeted anyway";
  EXPECT_EQ(greeted.read(10), "port:4000\n");
  ASSERT_TRUE(recorder_.wait_for_count(1));
  // Only the broadcaster prints: neither client has written, so both readers are still waiting for
  // a first line.
  EXPECT_EQ(recorder_.events(), Events{"out:lensdeck sending message: port:4000\n\n"});
}

TEST_F(PipeClientsTest, ClientThatCannotBeGreetedIsNotRegisteredButItsLineIsHandled) {
  // A later start writes its line and exits before the running instance greets it.
  RawClient client(name_);
  ASSERT_TRUE(client.write("cli:abc\n"));
  client.close();
  // The accept comes after the client has written and closed, so the greeting's write fails and
  // the write half is closed before registration; the line still waits in the pipe and is read.
  auto reader = start_reader(8080);
  get_bounded(reader);
  EXPECT_EQ(recorder_.events(), (Events{"out:lensdeck got message: cli:abc\n\n", "cmd:abc",
                                        "err:got empty line, exiting reader\n"}));
  EXPECT_TRUE(ids().empty());
}

TEST_F(PipeClientsTest, BroadcastWritesEachLineToEveryClientAndPrintsItEvenWithNone) {
  auto broadcaster = start_broadcaster();
  send(8080);
  // The first message is printed even though no client is registered.
  ASSERT_TRUE(recorder_.wait_for_count(1));

  RawClient first(name_);
  auto first_reader = start_reader();
  RawClient second(name_);
  auto second_reader = start_reader();
  ASSERT_TRUE(wait_for_registered(2));
  send(8080);
  EXPECT_EQ(first.read(10), "port:8080\n");
  EXPECT_EQ(second.read(10), "port:8080\n");
  ASSERT_TRUE(recorder_.wait_for_count(2));
  EXPECT_EQ(recorder_.events(), (Events{"out:lensdeck sending message: port:8080\n\n",
                                        "out:lensdeck sending message: port:8080\n\n"}));
}

// Adds an entry with no reader behind it, so only a failed broadcast write can remove it.
awaitable<void> register_directly(PipeClients clients, std::uint64_t id,
                                  platform::pipe::Stream write_half) {
  auto guard = co_await clients->mutex.lock();
  clients->entries.push_back(PipeClient{id, std::move(write_half)});
}

TEST_F(PipeClientsTest, BroadcastRemovesTheClientsWhoseWriteFailedAndKeepsTheOthersInOrder) {
  // Registered without readers, so that only the broadcaster can remove them.
  std::vector<std::unique_ptr<RawClient>> peers;
  for (std::uint64_t id = 1; id <= 3; ++id) {
    peers.push_back(std::make_unique<RawClient>(name_));
    run_task(rt_.io(), register_directly(clients_, id, accept()));
  }
  // Client 1 is closed, so the broadcaster's write to it fails and only that entry is erased.
  peers[0]->close();
  auto broadcaster = start_broadcaster();
  send(8080);
  EXPECT_EQ(peers[1]->read(10), "port:8080\n");
  EXPECT_EQ(peers[2]->read(10), "port:8080\n");
  ASSERT_TRUE(recorder_.wait_for_count(1));
  // The failed position is erased after the pass, which leaves 2 and 3 in their order.
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{2, 3}));

  send(9090);
  EXPECT_EQ(peers[1]->read(10), "port:9090\n") << "a failed write stopped the next pass";
  EXPECT_EQ(peers[2]->read(10), "port:9090\n");
}

TEST_F(PipeClientsTest, BroadcasterSpawnedFromATaskLeavesThatTaskRunning) {
  auto [tx, rx] = platform::runtime::channel<PipeMessage>();
  messages_tx_.emplace(std::move(tx));
  // Spawns from inside a running task and returns at once, the case that the broadcaster's initial
  // post handles.
  auto spawner = [&](platform::runtime::Receiver<PipeMessage> messages) -> awaitable<void> {
    rt_.spawn(detail::broadcast_pipe_messages(std::move(messages), clients_, recorder_.lines()));
    co_return;
  };
  run_task(rt_.io(), spawner(std::move(rx)));  // throws when the spawner is held
  send(8080);
  EXPECT_TRUE(recorder_.wait_for_count(1));
}

TEST_F(PipeClientsTest, BroadcasterEndsSilentlyOnceEverySenderIsGone) {
  auto broadcaster = start_broadcaster();
  // With the only sender gone, recv_blocking returns empty and the loop ends without printing.
  messages_tx_.reset();
  get_bounded(broadcaster);
  EXPECT_TRUE(recorder_.events().empty());
  // Only the fixture's copy is left, so the broadcaster's frame, with its copy of the list, has
  // been destroyed.
  EXPECT_EQ(clients_.use_count(), 1) << "the broadcaster kept the list";
}

TEST_F(PipeClientsTest, ReaderReleasesItsClientOnlyOnceTheClientHasClosedItsEnd) {
#ifdef _WIN32
  GTEST_SKIP() << "a named pipe has no half close";
#else
  auto broadcaster = start_broadcaster();
  RawClient client(name_);
  auto reader = start_reader();
  client.shutdown_write();  // still reading
  // The reader's loop has ended with two events, yet its entry stays while it waits for the peer
  // to close.
  ASSERT_TRUE(recorder_.wait_for_count(2)) << ::testing::PrintToString(recorder_.events());
  EXPECT_EQ(recorder_.events(),
            (Events{"out:lensdeck got message: \n", "err:got empty line, exiting reader\n"}));
  EXPECT_EQ(ids().size(), 1u);
  // The broadcast still reaches the half-closed client through its registered write half.
  send(7000);
  EXPECT_EQ(client.read(10), "port:7000\n") << "a half-closed client lost its broadcasts";

  // The full close ends the reader's wait; the reader then closes its read half and erases its own
  // entry.
  client.close();
  get_bounded(reader);
  EXPECT_TRUE(ids().empty());
#endif
}

}  // namespace
}  // namespace lensdeck
