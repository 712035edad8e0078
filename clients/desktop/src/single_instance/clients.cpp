#include "clients/desktop/src/single_instance/clients.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <expected>
#include <memory>
#include <utility>

#include "clients/desktop/src/lib/deep_links.hpp"
#include "clients/desktop/src/lib/ipc_state.hpp"
#include "clients/desktop/src/lib/status_line.hpp"
#include "platform/webapp/assets/text.hpp"

namespace lensdeck {

namespace {

// Removes the last character of valid UTF-8 text: its lead byte and its continuation bytes.
void pop_last_char(std::string& line) {
  if (line.empty()) return;
  std::size_t end = line.size() - 1;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  line.resize(end);
}

/// Line reads over one stream through a buffer of 8192 bytes.
class LineReader {
 public:
  explicit LineReader(platform::pipe::Stream& stream) : stream_(stream) {}

  /** Appends the next line to `line`: every byte up to and including the next "\n", or up to
      the end of the stream when none follows.

      Returns the number of bytes appended, 0 at the end of the stream. Fails, appending
      nothing, when the line is not valid UTF-8 ("stream did not contain valid UTF-8"), when
      it grows past `kMaxPipeLineBytes`, or with the text of a failed read.
  */
  boost::asio::awaitable<std::expected<std::size_t, std::string>> read_line(std::string& line) {
    const std::size_t start = line.size();
    for (;;) {
      if (begin_ == end_) {
        auto n = co_await stream_.read_some(std::span(buffer_.get(), kBufferBytes));
        if (!n) {
          line.resize(start);
          co_return std::unexpected(std::move(n.error().message));
        }
        if (*n == 0) break;
        begin_ = 0;
        end_ = *n;
      }
      const char* first = buffer_.get() + begin_;
      const char* last = buffer_.get() + end_;
      const char* feed = std::find(first, last, '\n');
      const bool complete = feed != last;
      const char* stop = complete ? feed + 1 : last;
      line.append(first, stop);
      begin_ += static_cast<std::size_t>(stop - first);
      if (line.size() - start > kMaxPipeLineBytes) {
        line.resize(start);
        co_return std::unexpected("line longer than " + std::to_string(kMaxPipeLineBytes) +
                                  " bytes");
      }
      if (complete) break;
    }
    if (!platform::webapp::is_utf8(std::string_view(line).substr(start))) {
      line.resize(start);
      co_return std::unexpected("stream did not contain valid UTF-8");
    }
    co_return line.size() - start;
  }

 private:
  static constexpr std::size_t kBufferBytes = 8192;

  platform::pipe::Stream& stream_;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kBufferBytes);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

std::uint64_t next_client_id() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

std::string message_line(const PipeMessage& message) {
  std::string line;
  fmt_pipe_message(message, line);
  line += '\n';
  return line;
}

// The reader's work up to the end of reading; an error of the first read is returned for the
// caller to report.
//
// A client that cannot be greeted is not registered, but what it sent is still read: a later
// start writes its line and exits at once, often before the greeting, and its hand-over must
// not depend on that race.
boost::asio::awaitable<std::expected<void, std::string>> handle_client(
    detail::ReaderContext& context, PipeClients& clients, std::uint64_t id,
    platform::pipe::Stream& read_half, platform::pipe::Stream write_half, bool& registered) {
  LineReader reader(read_half);
  std::string line;
  line.reserve(128);

  if (auto port = context.embedded_port()) {
    const std::string greeting = message_line(PipeMessage::Port(*port));
    auto greeted = co_await write_half.write_all(greeting);
    if (!greeted) write_half.close();
  }

  if (write_half.is_open()) {
    auto guard = co_await clients->mutex.lock();
    clients->entries.push_back(PipeClient{id, std::move(write_half)});
    registered = true;
  }

  auto first = co_await reader.read_line(line);
  if (!first) co_return std::unexpected(std::move(first.error()));
  context.lines.out("lensdeck got message: " + line + "\n");
  pop_last_char(line);
  if (line.starts_with("cli:")) {
    auto handling = context.handle_command(line.substr(4));
    co_await std::move(handling);
  }

  for (;;) {
    line.clear();
    auto next = co_await reader.read_line(line);
    if (!next) {
      context.lines.err("lensdeck failed to read message: " + next.error() + "\n");
      break;
    }
    if (*next == 0) {
      context.lines.err("got empty line, exiting reader\n");
      break;
    }
    context.lines.out("lensdeck got message " + line + "\n");
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

StatusLines StatusLines::standard() {
  return StatusLines{[](std::string_view line) { print_stdout(line); },
                     [](std::string_view line) { print_stderr(line); }};
}

PipeClients make_pipe_clients() { return std::make_shared<PipeClientList>(); }

namespace detail {

boost::asio::awaitable<void> read_pipe_client(ReaderContext context, PipeClients clients,
                                              platform::pipe::Stream connection) {
  auto halves = platform::pipe::split(std::move(connection));
  if (!halves) {
    context.lines.err("failed to handle connection: " + halves.error().message + "\n");
    co_return;
  }
  const std::uint64_t id = next_client_id();
  bool registered = false;
  auto handling =
      handle_client(context, clients, id, halves->read, std::move(halves->write), registered);
  auto handled = co_await std::move(handling);
  if (!handled) context.lines.err("failed to handle connection: " + handled.error() + "\n");
  if (!registered) co_return;

  // The entry, if registered, stays while the client may still read broadcasts; once the
  // client has closed its end, nobody will read them, and its instance is given back.
  co_await halves->read.wait_peer_closed();
  halves->read.close();
  auto guard = co_await clients->mutex.lock();
  std::erase_if(clients->entries, [id](const PipeClient& entry) { return entry.id == id; });
}

boost::asio::awaitable<void> broadcast_pipe_messages(
    platform::runtime::Receiver<PipeMessage> messages, PipeClients clients, StatusLines lines) {
  // A spawn from a worker may start the task inline, on the spawner's stack; the blocking
  // receive below would then hold the spawner too. Move to a turn of our own first.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto leaving = boost::asio::post(executor, boost::asio::use_awaitable);
  co_await std::move(leaving);
  while (std::optional<PipeMessage> message = messages.recv_blocking()) {
    const std::string line = message_line(*message);
    lines.out("lensdeck sending message: " + line + "\n");
    auto guard = co_await clients->mutex.lock();
    std::vector<std::size_t> failed;
    for (std::size_t i = 0; i < clients->entries.size(); ++i) {
      auto written = co_await clients->entries[i].write_half.write_all(line);
      if (!written) failed.push_back(i);
    }
    // From the back, so that the positions still ahead stay valid.
    for (auto it = failed.rbegin(); it != failed.rend(); ++it) {
      clients->entries.erase(clients->entries.begin() + static_cast<std::ptrdiff_t>(*it));
    }
  }
}

}  // namespace detail

boost::asio::awaitable<void> read_pipe_client(platform::webapp::App app,
                                              std::shared_ptr<platform::webapp::App> shared_app,
                                              PipeClients clients,
                                              platform::pipe::Stream connection) {
  detail::ReaderContext context{
      .embedded_port = [app] { return app.state<IpcState>().embedded_port->get(); },
      .handle_command = [shared_app](std::string text) -> boost::asio::awaitable<void> {
        return handle_pipe_command(*shared_app, std::move(text));
      },
      .lines = StatusLines::standard(),
  };
  auto reading =
      detail::read_pipe_client(std::move(context), std::move(clients), std::move(connection));
  co_await std::move(reading);
}

boost::asio::awaitable<void> broadcast_pipe_messages(
    platform::runtime::Receiver<PipeMessage> messages, PipeClients clients) {
  auto broadcasting = detail::broadcast_pipe_messages(std::move(messages), std::move(clients),
                                                      StatusLines::standard());
  co_await std::move(broadcasting);
}

}  // namespace lensdeck
