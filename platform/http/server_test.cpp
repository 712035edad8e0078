/*
 * Tests the loopback HTTP server from outside, through real sockets. A hand-made client on plain
 * BSD or Winsock sockets sends requests that no ordinary HTTP client would, parses the answers
 * with Beast's response parser, and checks status, framing, persistence and closing. `Serving`
 * runs the server's `next_request` loop on a thread of its own and answers each request with a
 * handler (by default an echo of method and target), recording what it took so tests can compare
 * it with what was sent. Other tests drive the server directly, split taking and answering over
 * two threads, or starve or shut down the accept path. curl checks run only outside Windows, and
 * every wait is bounded so that a misbehaving server fails a test instead of hanging it.
 */
#include "platform/http/server.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::http::Error;
using platform::http::Limits;
using platform::http::Request;
using platform::http::Response;
using platform::http::Server;
using Clock = std::chrono::steady_clock;
namespace bhttp = boost::beast::http;
using ParsedResponse = bhttp::response<bhttp::string_body>;

// The few socket calls of the test peers, on BSD sockets or Winsock: the names and argument
// types differ, the calls are the same. Winsock itself is started by Asio.
#ifdef _WIN32
using Socket = SOCKET;
// Winsock has no MSG_NOSIGNAL and raises no SIGPIPE, so sends pass no flag there.
constexpr int kNoSignal = 0;

void close_socket(Socket s) { ::closesocket(s); }

// WSAPoll takes the same pollfd array as poll, with a ULONG count.
int poll_sockets(pollfd* polls, std::size_t count, int timeout_ms) {
  return ::WSAPoll(polls, static_cast<ULONG>(count), timeout_ms);
}

// Winsock reports socket errors through WSAGetLastError, not errno; would-block is the only error
// the poll loop treats as "try again".
bool would_block() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

// Non-blocking so that connect returns at once and many peers can progress together under one
// poll; Winsock sets the mode with FIONBIO after creation, having no socket-type flag for it.
Socket nonblocking_socket() {
  Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  u_long on = 1;
  if (s != INVALID_SOCKET) ::ioctlsocket(s, FIONBIO, &on);
  return s;
}

constexpr int kShutBoth = SD_BOTH;
#else
using Socket = int;
// MSG_NOSIGNAL keeps a send to a connection the server has reset from raising SIGPIPE, which would
// kill the test process; the send returns an error instead.
constexpr int kNoSignal = MSG_NOSIGNAL;

void close_socket(Socket s) { ::close(s); }

int poll_sockets(pollfd* polls, std::size_t count, int timeout_ms) {
  return ::poll(polls, static_cast<nfds_t>(count), timeout_ms);
}

// errno is read right after the failing send or recv; only EAGAIN means the call may be retried.
bool would_block() { return errno == EAGAIN; }

// SOCK_NONBLOCK sets the mode in the same call that creates the socket.
Socket nonblocking_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0); }

constexpr int kShutBoth = SHUT_RDWR;
#endif

// Returns the number of bytes sent, or a negative value on error; callers loop over partial sends.
long send_some(Socket s, std::string_view data) {
  return ::send(s, data.data(), static_cast<int>(data.size()), kNoSignal);
}

long receive_some(Socket s, char* buffer, std::size_t size) {
  return ::recv(s, buffer, static_cast<int>(size), 0);
}

// IPv4 loopback, with port and address in network byte order as sockaddr_in requires.
sockaddr_in loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A loopback client on plain sockets, so that tests can send what no HTTP client would. Every
// wait is bounded by poll.
class Client {
 public:
  // `receive_buffer` > 0 shrinks the receive window before connecting, so that a large answer
  // cannot be buffered by the kernel.
  explicit Client(unsigned short port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // SO_RCVBUF is set before connect, since the receive window is agreed during the handshake; a
    // small window makes the server's write of a large answer stall soon, which the write-deadline
    // and reset tests rely on.
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
                   sizeof receive_buffer);
    }
    const sockaddr_in address = loopback(port);
    // connect blocks here, the socket still being blocking; a failed connect leaves the object
    // usable but every send fails, so tests that need it check connected().
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { close_socket(fd_); }

  bool connected() const { return connected_; }

  // Sends all of `data`, waiting for writability before each partial send; false on timeout, on
  // error, or on a zero-byte send, which the read-deadline test takes as the server having closed
  // the connection.
  bool send(std::string_view data, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (!data.empty()) {
      if (!wait(POLLOUT, deadline)) return false;
      const long n = send_some(fd_, data);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one whole response; `head` when it answers a HEAD request (no body follows).
  std::optional<ParsedResponse> read_response(bool head = false,
                                              std::chrono::milliseconds timeout = 5s) {
    // No body limit and a 1 MiB header limit, so the client's parser never refuses what the server
    // sends and tests see the server's output whole.
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    // skip(true) tells the parser that an answer to HEAD has no body, even though its
    // Content-Length is non-zero.
    parser.skip(head);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // Bytes left over from an earlier receive may already hold the next pipelined answer, so
      // they are fed first; the parser consumes only what belongs to this message and the rest
      // stays in pending_ for the next call.
      while (!pending_.empty() && !parser.is_done()) {
        boost::beast::error_code ec;
        const auto used = parser.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        // need_more is not a failure: the parser wants more bytes, so the loop goes on to receive.
        if (ec == bhttp::error::need_more) break;
        if (ec) return std::nullopt;
      }
      if (parser.is_done()) return parser.release();
      // On timeout or end of stream the parser is told of EOF; an answer whose body ends with the
      // connection completes there, any other incomplete one yields nullopt.
      if (!receive(deadline)) {
        boost::beast::error_code ec;
        parser.put_eof(ec);  // A body delimited by the end of the connection.
        if (!ec && parser.is_done()) return parser.release();
        return std::nullopt;
      }
    }
  }

  // Reads exactly `n` bytes (such as an interim response), or what came before the timeout.
  std::string read_bytes(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (pending_.size() < n && receive(deadline)) {
    }
    // Fewer than `n` bytes come back when the deadline passed first, so callers compare the
    // content rather than trusting its length.
    std::string head = pending_.substr(0, n);
    pending_.erase(0, head.size());
    return head;
  }

  // True when the server ends the connection (end of stream or reset) within `timeout`;
  // anything it still sends is discarded.
  bool closed_within(std::chrono::milliseconds timeout) {
    // Data still arriving keeps the loop going until the deadline; a recv of zero (orderly close)
    // or negative (reset) counts as closed, while a poll timeout means the connection is still
    // open.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (!wait(POLLIN, deadline)) return false;
      char buffer[4096];
      if (receive_some(fd_, buffer, sizeof buffer) <= 0) return true;
    }
  }

 private:
  // Recomputes the time left on each pass so that retries never reach past the deadline; a
  // negative poll result loops again instead of failing.
  bool wait(short events, Clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      const int r = poll_sockets(&p, 1, static_cast<int>(left.count()));
      // A positive result also covers POLLERR and POLLHUP, so the send or recv that follows
      // reports the error itself.
      if (r > 0) return true;
      if (r == 0) return false;
    }
  }

  // One recv of up to 64 KiB per call; false on timeout, end of stream or error, which both
  // readers treat as "no more data".
  bool receive(Clock::time_point deadline) {
    if (!wait(POLLIN, deadline)) return false;
    char buffer[65536];
    const long n = receive_some(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  Socket fd_;
  bool connected_ = false;
  // Bytes received but not yet consumed; kept across calls so that pipelined answers arriving in
  // one recv are not lost.
  std::string pending_;
};

std::string get(std::string_view target, std::string_view extra = "") {
  return std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(extra) + "\r\n";
}

// Answers with "METHOD TARGET" as a text body.
void echo(Request& request) {
  // For GET /page the body is "GET /page", 9 bytes, which AddsDateServerAndContentLength checks as
  // the Content-Length.
  auto response =
      Response::from_bytes(std::string(request.method()) + " " + std::string(request.target()));
  response.add_header("Content-Type", "text/plain");
  (void)request.respond(std::move(response));
}

// A server whose requests are answered on a thread of the test by `handler`, as the embedded
// server loop answers them; records what it saw.
class Serving {
 public:
  using Handler = std::function<void(Request&)>;

  // server_ starts in the initialiser list, so a failed start throws before any thread exists; the
  // thread starts in the body, after every member it uses has been constructed.
  explicit Serving(Limits limits = {}, Handler handler = echo)
      : server_(start(limits)), handler_(std::move(handler)) {
    thread_ = std::thread([this] {
      // The loop ends only when next_request returns nullopt, which close() in the destructor
      // causes; since the handler runs on this thread, later requests are taken only after it
      // returns.
      while (auto request = server_.next_request()) {
        {
          std::lock_guard lock(mutex_);
          // Recorded before the handler runs, so seen() lists every request taken, even one whose
          // handler never answers.
          seen_.push_back(std::string(request->method()) + " " + std::string(request->target()));
        }
        handler_(*request);
        {
          std::lock_guard lock(mutex_);
          // Counts handler returns, not successful answers; tests read their results vectors only
          // after wait_handled, and the mutex orders those reads after the handler's writes.
          ++handled_;
        }
        changed_.notify_all();
      }
    });
  }

  ~Serving() {
    // close() makes the thread's next_request return nullopt, so the join cannot wait for ever.
    server_.close();
    thread_.join();
  }

  // Read from the server, since port 0 lets the system choose it.
  unsigned short port() const { return server_.local_address().port(); }
  // Lets tests query failure() while the thread keeps serving.
  Server& server() { return server_; }

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Waits until `n` requests have been handled.
  bool wait_handled(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wake-ups; false means fewer than `n` handlers returned
    // within the timeout.
    return changed_.wait_for(lock, timeout, [&] { return handled_ >= n; });
  }

 private:
  // Throws because a constructor cannot return the expected; gtest reports the uncaught exception
  // as a failure of the test.
  static Server start(const Limits& limits) {
    auto server = Server::start("127.0.0.1:0", limits);
    if (!server) throw std::runtime_error(server.error().message);
    return std::move(*server);
  }

  Server server_;
  Handler handler_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
  std::size_t handled_ = 0;
};

#ifndef _WIN32
// Runs a shell command and returns its standard output.
std::string run(const std::string& command) {
  std::string output;
  // Reads the command's standard output until end of stream; an empty string means popen failed or
  // the command printed nothing.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

std::string curl(unsigned short port, const std::string& options, std::string_view target) {
  // --path-as-is keeps curl from collapsing "/a/../b/./c", --noproxy '*' keeps a proxy from the
  // environment out of loopback traffic, and 2>&1 puts -v's trace and errors into the result. The
  // target sits inside single quotes, so no test target may contain one.
  return run("curl -sS --noproxy '*' --max-time 10 --path-as-is " + options +
             " 'http://127.0.0.1:" + std::to_string(port) + std::string(target) + "' 2>&1");
}
#endif

TEST(HttpServerCurl, HandsOverMethodAndTargetExactlyAsSent) {
#ifdef _WIN32
  GTEST_SKIP() << "curl is a tool of the Linux build";
#else
  Serving serving;
  struct Case {
    std::string method;
    std::string target;
  };
  // Targets include dot segments, percent-escapes valid and invalid, and a method HTTP does not
  // define; each must reach the handler byte for byte.
  const std::vector<Case> cases = {
      {"GET", "/"},
      {"GET", "/a/b?x=1&y=%20z"},
      {"GET", "/icons/new%2Dtab.svg"},
      {"POST", "/dash/127.0.0.1/3000/console?tab=%E2%82%AC"},
      {"PUT", "/a/../b/./c"},
      {"DELETE", "/x?"},
      {"BREW", "/pot%zz"},
  };
  for (const auto& c : cases) {
    // -d makes curl send a body, which the server reads and discards; -X sends the method as
    // given.
    const std::string body = c.method == "POST" || c.method == "PUT" ? "-d field=1 " : "";
    EXPECT_EQ(curl(serving.port(), body + "-X " + c.method, c.target), c.method + " " + c.target);
  }
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.method + " " + c.target);
  // seen() must list the cases in the order sent, showing that each request reached the handler
  // once and in turn.
  EXPECT_EQ(serving.seen(), expected);
#endif
}

TEST(HttpServerCurl, ReusesOneConnectionForTwoRequests) {
#ifdef _WIN32
  GTEST_SKIP() << "curl is a tool of the Linux build";
#else
  Serving serving;
  // Two URLs in one curl run: when the first answer leaves the connection open, curl sends the
  // second on it, and -v says so in the trace searched below.
  const std::string output =
      curl(serving.port(), "-v 'http://127.0.0.1:" + std::to_string(serving.port()) + "/first'",
           "/second");
  EXPECT_THAT(output, testing::HasSubstr("GET /first"));
  EXPECT_THAT(output, testing::HasSubstr("GET /second"));
  EXPECT_THAT(output, testing::HasSubstr("Re-using existing connection"));
#endif
}

TEST(HttpServer, AddsDateServerAndContentLength) {
  Serving serving;
  Client client(serving.port());
  ASSERT_TRUE(client.send(get("/page")));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200u);
  EXPECT_EQ(response->body(), "GET /page");
  EXPECT_EQ((*response)[bhttp::field::content_length], "9");
  EXPECT_EQ((*response)[bhttp::field::content_type], "text/plain");
  EXPECT_FALSE((*response)[bhttp::field::server].empty());
  const std::string date((*response)[bhttp::field::date]);
  // The regex checks the shape of an HTTP date (weekday, two-digit day, month, four-digit year,
  // time, GMT), not its value.
  EXPECT_TRUE(std::regex_match(date, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                                                "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|"
                                                "Dec) 20[0-9]{2} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]"
                                                " GMT")))
      << date;
}

TEST(HttpServer, SendsLongPrintableHeaderValuesUnchanged) {
  // Builds a value of just over 16 KiB from every printable code 0x20 to 0x7e (i % 95 cycles
  // through all 95) with a tab at every seventh step, after "default-src"; being longer than the
  // default header_bytes shows that this limit bounds requests, not answers.
  std::string policy = "default-src";
  for (int i = 0; policy.size() < 16 * 1024; ++i) {
    policy += i % 7 == 0 ? '\t' : static_cast<char>(0x20 + i % 95);
  }
  policy += "'x'";  // A field value neither begins nor ends with white space.
  Serving serving({}, [&](Request& request) {
    auto response = Response::from_bytes("<!doctype html>");
    response.add_header("Content-Security-Policy", policy);
    (void)request.respond(std::move(response));
  });
  Client client(serving.port());
  ASSERT_TRUE(client.send(get("/")));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200u);
  // Compared with == so that a mismatch does not print both 16 KiB values.
  EXPECT_TRUE((*response)["Content-Security-Policy"] == policy);
}

TEST(HttpServer, HeadGetsTheHeadersOfGetWithoutBody) {
  const std::string page(1000, 'p');
  // The handler ignores the method, so the server itself must strip the body from the HEAD answer
  // while keeping its length.
  Serving serving({}, [&](Request& request) { (void)request.respond(Response::from_bytes(page)); });
  Client client(serving.port());
  // Pipelined: had the HEAD answer carried a body, the GET answer would not parse.
  ASSERT_TRUE(client.send(std::string("HEAD /p HTTP/1.1\r\nHost: x\r\n\r\n") + get("/p")));
  auto head = client.read_response(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 200u);
  EXPECT_EQ((*head)[bhttp::field::content_length], "1000");
  EXPECT_TRUE(head->body().empty());
  auto body = client.read_response();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->body(), page);
  EXPECT_EQ(serving.seen(), (std::vector<std::string>{"HEAD /p", "GET /p"}));
}

TEST(HttpServer, KeepsConnectionsAndAnswersPipelinedRequestsInOrder) {
  // The first answer shows that the connection stays open; three requests sent in one write must
  // then be answered in order on it.
  Serving serving;
  Client client(serving.port());
  ASSERT_TRUE(client.send(get("/one")));
  auto first = client.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body(), "GET /one");
  // An HTTP/1.1 answer is keep-alive unless it carries Connection: close, so this checks the
  // server added none.
  EXPECT_TRUE(first->keep_alive());

  ASSERT_TRUE(client.send(get("/two") + get("/three") + get("/four")));
  for (const char* expected : {"GET /two", "GET /three", "GET /four"}) {
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), expected);
  }
}

TEST(HttpServer, ClosesAfterTheAnswerWhenTheClientAsks) {
  // HTTP/1.0 without keep-alive and HTTP/1.1 with Connection: close must each end their connection
  // after one answer; an HTTP/1.0 request asking for keep-alive must get an answer marked so and a
  // connection that serves the next request.
  Serving serving;
  for (const std::string& request :
       {std::string("GET /old HTTP/1.0\r\n\r\n"), get("/close", "Connection: close\r\n")}) {
    Client client(serving.port());
    ASSERT_TRUE(client.send(request));
    auto response = client.read_response();
    ASSERT_TRUE(response) << request;
    EXPECT_EQ(response->result_int(), 200u);
    EXPECT_FALSE(response->keep_alive());
    EXPECT_TRUE(client.closed_within(10s)) << request;
  }
  Client persistent(serving.port());
  ASSERT_TRUE(
      persistent.send("GET /kept HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + get("/after")));
  auto kept = persistent.read_response();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->keep_alive());
  auto after = persistent.read_response();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body(), "GET /after");
}

// Three bodies the server must read past to find the next request on one connection: 100 KiB by
// Content-Length, within the default 1 MiB bound; a chunked body of 5 and 6 bytes ended by the
// zero chunk; and a body that the client sends only after the interim answer to Expect:
// 100-continue.
TEST(HttpServer, DiscardsBodiesWithinTheBoundAndKeepsTheConnection) {
  Serving serving;
  Client client(serving.port());
  const std::string body(100 * 1024, 'b');
  ASSERT_TRUE(client.send("POST /sized HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
  auto sized = client.read_response();
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->body(), "POST /sized");

  ASSERT_TRUE(
      client.send("POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  auto chunked = client.read_response();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body(), "POST /chunked");

  ASSERT_TRUE(client.send(
      "PUT /expect HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // 25 is the length of the interim answer: a 21-character status line and two CRLFs.
  EXPECT_EQ(client.read_bytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send("data"));
  auto expected = client.read_response();
  ASSERT_TRUE(expected);
  EXPECT_EQ(expected->body(), "PUT /expect");
}

TEST(HttpServer, AnswersMalformedRequestsWith400AndCloses) {
  Serving serving;
  // Each request gets its own connection, since a 400 closes it. They include a request line that
  // is not HTTP, a bad header line, a malformed or duplicated Content-Length, a broken chunk and
  // Transfer-Encoding lists that do not end in chunked; none must reach the handler, and a later
  // good connection must still be served.
  const std::vector<std::string> garbage = {
      "garbage\r\n\r\n",
      std::string("\x00\x01\x02\xff\r\n\r\n", 8),
      "GET / FTP/1.1\r\n\r\n",
      "GET /a b HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      // Transfer codings that do not end in chunked: the body must not be read as a request.
      "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 26\r\n\r\n"
      "GET /smuggled HTTP/1.1\r\n\r\n",
  };
  for (const auto& request : garbage) {
    Client client(serving.port());
    ASSERT_TRUE(client.send(request));
    auto response = client.read_response();
    ASSERT_TRUE(response) << testing::PrintToString(request);
    EXPECT_EQ(response->result_int(), 400u) << testing::PrintToString(request);
    EXPECT_FALSE(response->keep_alive());
    EXPECT_TRUE(client.closed_within(10s)) << testing::PrintToString(request);
  }
  EXPECT_TRUE(serving.seen().empty());

  Client good(serving.port());
  ASSERT_TRUE(good.send(get("/fine")));
  auto response = good.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "GET /fine");
}

TEST(HttpServer, RefusesOversizedHeadersAndBodies) {
  Limits limits;
  limits.header_bytes = 16 * 1024;
  limits.max_body = 64 * 1024;
  Serving serving(limits);
  struct Case {
    const char* what;
    std::string request;
    unsigned status;
  };
  // Each chunk carries 0x4000 = 16384 bytes, so five make 80 KiB: past the 64 KiB max_body as a
  // whole, though every single chunk is within it.
  const std::string chunk = "4000\r\n" + std::string(0x4000, 'c') + "\r\n";
  // A 1 MiB header field and a 32 KiB target pass the 16 KiB header_bytes; both 2 MiB declarations
  // must be refused from Content-Length alone, without the client sending any body, the second
  // instead of a 100 Continue.
  const std::vector<Case> cases = {
      {"a header of a megabyte", get("/", "X-Big: " + std::string(1 << 20, 'a') + "\r\n"), 431},
      {"a long target", get("/" + std::string(32 * 1024, 't')), 431},
      {"a declared body past the bound", "POST / HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n", 413},
      {"an announced body past the bound",
       "POST / HTTP/1.1\r\nContent-Length: 2097152\r\nExpect: 100-continue\r\n\r\n", 413},
      {"a chunked body past the bound",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk + chunk + chunk +
           chunk,
       413},
  };
  for (const auto& c : cases) {
    Client client(serving.port());
    ASSERT_TRUE(client.send(c.request)) << c.what;
    auto response = client.read_response();
    ASSERT_TRUE(response) << c.what;
    EXPECT_EQ(response->result_int(), c.status) << c.what;
    EXPECT_TRUE(client.closed_within(3s)) << c.what;

    // A fresh connection after each refusal shows that the refused client leaves the server
    // working.
    Client other(serving.port());
    ASSERT_TRUE(other.send(get("/other")));
    auto served = other.read_response();
    ASSERT_TRUE(served) << c.what;
    EXPECT_EQ(served->body(), "GET /other");
  }
  // Only the /other requests, one per case, reach the handler.
  EXPECT_EQ(serving.seen().size(), cases.size());
}

// The slow client drips one byte of an unfinished header per pass; meanwhile five quick clients
// must each be answered within 500 ms, and the slow one must be cut by the 1 s read deadline, well
// before 3 s.
TEST(HttpServer, SlowSenderDoesNotHoldOthersAndIsCutAtTheReadDeadline) {
  Limits limits;
  limits.read_deadline = 1s;
  Serving serving(limits);
  Client slow(serving.port());
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nX-Drip: "));
  const auto started = Clock::now();

  int served = 0;
  bool cut = false;
  while (!cut && Clock::now() - started < 5s) {
    // A failed send means the server has already closed the slow connection.
    if (!slow.send("a", 100ms)) {
      cut = true;
      break;
    }
    if (served < 5) {
      Client quick(serving.port());
      ASSERT_TRUE(quick.send(get("/quick")));
      auto response = quick.read_response(false, 500ms);
      ASSERT_TRUE(response);
      EXPECT_EQ(response->body(), "GET /quick");
      ++served;
    }
    // Waiting up to 100 ms paces the drip; since the read deadline counts from the moment the
    // connection became ready, the steady trickle of bytes does not extend it.
    cut = slow.closed_within(100ms);
  }
  EXPECT_EQ(served, 5);
  EXPECT_TRUE(cut);
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_EQ(serving.seen(), std::vector<std::string>(5, "GET /quick"));
}

// A 32 MiB answer cannot fit into the 4 KiB receive window plus the kernel's buffers, so respond
// is still writing when the client goes away; respond must fail, and the next connection must be
// served normally.
TEST(HttpServer, ClientGoneMidAnswerDoesNotDisturbTheNextRequest) {
  std::vector<std::expected<void, Error>> results;
  Serving serving({}, [&](Request& request) {
    const std::size_t size = request.target() == "/big" ? 32u << 20 : 5u;
    results.push_back(request.respond(Response::from_bytes(std::string(size, 'x'))));
  });
  {
    Client client(serving.port(), 4096);
    ASSERT_TRUE(client.send(get("/big")));
    // Four bytes read show that the answer had started before the client closed.
    EXPECT_EQ(client.read_bytes(4).size(), 4u);
  }  // Closed with the answer unread: the connection is reset.
  // The handler returns only after respond has given up, so results[0] is set once this wait
  // passes.
  ASSERT_TRUE(serving.wait_handled(1));

  Client next(serving.port());
  ASSERT_TRUE(next.send(get("/small")));
  auto response = next.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "xxxxx");
  ASSERT_TRUE(serving.wait_handled(2));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].has_value());
  EXPECT_TRUE(results[1].has_value());
}

// The stalled client keeps its socket open and reads nothing; respond must give up after the 500
// ms write deadline, close that connection, and leave the server free for the next client.
TEST(HttpServer, ClientThatNeverReadsHoldsRespondOnlyUntilTheWriteDeadline) {
  Limits limits;
  limits.write_deadline = 500ms;
  std::vector<std::expected<void, Error>> results;
  std::vector<Clock::duration> took;
  Serving serving(limits, [&](Request& request) {
    const std::size_t size = request.target() == "/big" ? 32u << 20 : 5u;
    const auto started = Clock::now();
    results.push_back(request.respond(Response::from_bytes(std::string(size, 'x'))));
    took.push_back(Clock::now() - started);
  });
  Client stalled(serving.port(), 4096);
  ASSERT_TRUE(stalled.send(get("/big")));
  // Passing within 5 s already shows that respond did not wait for the client for ever.
  ASSERT_TRUE(serving.wait_handled(1, 5s));

  Client next(serving.port());
  ASSERT_TRUE(next.send(get("/small")));
  auto response = next.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "xxxxx");
  ASSERT_TRUE(serving.wait_handled(2));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].has_value());
  EXPECT_LT(took[0], 5s);  // bounded by the deadline, with room for a loaded machine
  EXPECT_TRUE(stalled.closed_within(10s));
}

// A borrowed body larger than the socket takes at once: its write is finished from the
// borrowed bytes, by the answering thread itself or, when another thread waits in
// `next_request` meanwhile, by that thread.
TEST(HttpServer, SendsBorrowedBodiesWholeFromEitherThread) {
  // With period 23, which divides no power of two, any part of the body sent twice or skipped at a
  // buffer-sized boundary changes the bytes compared below.
  std::string big(8u << 20, 0);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  // The body is borrowed, so `big` must outlive every respond; it does, being declared before both
  // servers.
  const auto answer = [&big](Request& request) {
    const std::string_view body = request.target() == "/big" ? std::string_view(big) : "small";
    return request.respond(Response::from_borrowed(body));
  };
  const auto fetch = [&big](unsigned short port) {
    Client client(port, 4096);
    // Three pipelined requests to a client with a 4 KiB receive window: the 8 MiB answer cannot be
    // taken at once, so its write is finished later, and the HEAD and small answers must follow it
    // intact and in order.
    ASSERT_TRUE(client.send(get("/big") + "HEAD /big HTTP/1.1\r\n\r\n" + get("/small")));
    auto first = client.read_response(false, 10s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->body() == big);
    auto head = client.read_response(true);
    ASSERT_TRUE(head);
    EXPECT_EQ((*head)[bhttp::field::content_length], std::to_string(big.size()));
    auto last = client.read_response();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body(), "small");
  };

  {
    std::vector<std::expected<void, Error>> results;
    // The serving thread answers here, so respond itself finishes the stalled write.
    Serving serving({}, [&](Request& request) { results.push_back(answer(request)); });
    fetch(serving.port());
    ASSERT_TRUE(serving.wait_handled(3));
    for (const auto& result : results) EXPECT_TRUE(result.has_value()) << result.error().message;
  }
  {
    // Here one thread only takes requests and another answers them, so the taker waits in
    // next_request while respond runs; that thread then finishes the write.
    auto server = Server::start("127.0.0.1:0");
    ASSERT_TRUE(server);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Request> taken;
    std::thread taker([&] {
      while (auto request = server->next_request()) {
        std::lock_guard lock(mutex);
        taken.push_back(std::move(*request));
        changed.notify_all();
      }
    });
    std::vector<std::expected<void, Error>> results;
    std::thread answerer([&] {
      for (std::size_t i = 0; i < 3; ++i) {
        std::unique_lock lock(mutex);
        // Waits for the i-th request, giving up after 10 s so that a missing request cannot hang
        // the test; results then holds fewer than three entries, which the assertion below
        // reports.
        if (!changed.wait_for(lock, 10s, [&] { return taken.size() > i; })) return;
        // Moved out under the lock and answered without it, so the taker can keep pushing while
        // respond writes.
        Request request = std::move(taken[i]);
        lock.unlock();
        results.push_back(answer(request));
      }
    });
    fetch(server->local_address().port());
    // The answerer finishes first; close then ends the taker's loop, and every request in `taken`
    // is already answered.
    answerer.join();
    server->close();
    taker.join();
    ASSERT_EQ(results.size(), 3u);
    for (const auto& result : results) EXPECT_TRUE(result.has_value()) << result.error().message;
  }
}

TEST(HttpServer, ServesFiveHundredConnectionsAtOnce) {
  Limits limits;
  // The 500 peers are driven by one poll loop: each sends its request, then reads until the server
  // closes, as Connection: close asks.
  limits.max_connections = 64;  // Most of them wait in the backlog for a slot.
  Serving serving(limits);
  constexpr int kClients = 500;
  struct Peer {
    Socket fd;
    std::string request;
    std::size_t sent = 0;
    std::string received;
    bool done = false;
  };
  std::vector<Peer> peers(kClients);
  const sockaddr_in address = loopback(serving.port());
  for (int i = 0; i < kClients; ++i) {
    peers[i].fd = nonblocking_socket();
    ASSERT_NE(peers[i].fd, Socket(-1));
    ::connect(peers[i].fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    peers[i].request = get("/" + std::to_string(i), "Connection: close\r\n");
  }
  const auto deadline = Clock::now() + 20s;
  int remaining = kClients;
  while (remaining > 0 && Clock::now() < deadline) {
    std::vector<pollfd> polls;
    std::vector<int> index;
    for (int i = 0; i < kClients; ++i) {
      if (peers[i].done) continue;
      const bool sending = peers[i].sent < peers[i].request.size();
      // A peer waits for writability until its whole request is sent, and for readability after
      // that.
      polls.push_back({peers[i].fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0});
      index.push_back(i);
    }
    // The 100 ms timeout brings the loop back to check the 20 s deadline; readiness is read from
    // revents, not from the return value.
    poll_sockets(polls.data(), polls.size(), 100);
    for (std::size_t k = 0; k < polls.size(); ++k) {
      Peer& peer = peers[index[k]];
      if (polls[k].revents == 0) continue;
      if (peer.sent < peer.request.size()) {
        const long n = send_some(peer.fd, std::string_view(peer.request).substr(peer.sent));
        if (n > 0) peer.sent += static_cast<std::size_t>(n);
        // A send error other than would-block ends the peer, which then counts as failed.
        if (n < 0 && !would_block()) peer.done = true, --remaining;
        continue;
      }
      char buffer[4096];
      const long n = receive_some(peer.fd, buffer, sizeof buffer);
      if (n > 0) {
        peer.received.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || !would_block()) {
        ::shutdown(peer.fd, kShutBoth);  // Frees its slot now, not after the linger.
        peer.done = true;
        --remaining;
      }
    }
  }
  int ok = 0;
  for (int i = 0; i < kClients; ++i) {
    close_socket(peers[i].fd);
    // Success needs a 200 answer ending with the echo of that peer's own target, so answers
    // crossed between connections would fail.
    if (peers[i].received.starts_with("HTTP/1.1 200 OK\r\n") &&
        peers[i].received.ends_with("GET /" + std::to_string(i))) {
      ++ok;
    }
  }
  EXPECT_EQ(ok, kClients);
}

TEST(HttpServer, InvalidResponsesFailAndTheClientGets500) {
  struct Case {
    unsigned status;
    std::string body;
    std::string name;
    std::string value;
  };
  // Each case breaks one rule of Response: a status outside 200 to 599, a body with 204, a name
  // that is not a token or is empty, CR LF, non-ASCII or control bytes in a value, or a field that
  // belongs to the server.
  const std::vector<Case> cases = {
      {99, "", "", ""},
      {600, "", "", ""},
      {204, "x", "", ""},
      {200, "", "Bad Name", "v"},
      {200, "", "", "v"},
      {200, "", "X-Split", "a\r\nInjected: 1"},
      {200, "", "X-Text", "caf\xc3\xa9"},
      {200, "", "X-Long", std::string(21, 'a') + "\x7f" + std::string(21, 'a')},
      {200, "", "X-Long", std::string(17, 'a') + "\n" + std::string(30, 'a')},
      {200, "", "X-Long", std::string(40, 'a') + "\xff"},
      {200, "abc", "Content-Length", "1"},
      {200, "", "transfer-encoding", "chunked"},
      {200, "", "Connection", "close"},
  };
  const auto make = [&](const Case& c) {
    auto response = Response::from_bytes(c.body);
    response.set_status(c.status);
    // A header is added when either part is set, so the empty-name case still adds one.
    if (!c.name.empty() || !c.value.empty()) response.add_header(c.name, c.value);
    return response;
  };
  std::vector<std::expected<void, Error>> results;
  Serving serving({}, [&](Request& request) {
    // The target "/N" selects case N.
    const std::size_t n = std::stoul(std::string(request.target().substr(1)));
    results.push_back(request.respond(make(cases[n])));
  });
  Client client(serving.port());
  // All cases share one connection, so each 500 must leave it framed for the next request; the CR
  // LF case must not yield a field named Injected.
  for (std::size_t n = 0; n < cases.size(); ++n) {
    ASSERT_TRUE(client.send(get("/" + std::to_string(n))));
    auto response = client.read_response();
    ASSERT_TRUE(response) << n;
    EXPECT_EQ(response->result_int(), 500u) << n;
    EXPECT_TRUE(response->body().empty()) << n;
    EXPECT_EQ(response->count("Injected"), 0u);
  }
  ASSERT_TRUE(serving.wait_handled(cases.size()));
  for (const auto& result : results) EXPECT_FALSE(result.has_value());
}

TEST(HttpServer, AnswersOnceAndClosesTheConnectionOfADroppedRequest) {
  std::vector<std::expected<void, Error>> results;
  // /drop returns without answering, so the Request is destroyed and its connection closed; the
  // others are answered twice, and only the first call may succeed.
  Serving serving({}, [&](Request& request) {
    if (request.target() == "/drop") return;
    auto response = Response::from_bytes("ok");
    response.set_status(request.target() == "/missing" ? 404 : 200);
    results.push_back(request.respond(std::move(response)));
    results.push_back(request.respond(Response::from_bytes("again")));
  });
  Client dropped(serving.port());
  ASSERT_TRUE(dropped.send(get("/drop")));
  EXPECT_TRUE(dropped.closed_within(10s));

  Client client(serving.port());
  ASSERT_TRUE(client.send(get("/missing") + get("/found")));
  auto missing = client.read_response();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->result_int(), 404u);
  // The reason phrase comes from the server's table for the status, here the standard text for
  // 404.
  EXPECT_EQ(missing->reason(), "Not Found");
  auto found = client.read_response();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->body(), "ok");
  // Three handler calls (drop, missing, found); the two that answer push two results each.
  ASSERT_TRUE(serving.wait_handled(3));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0].has_value());
  EXPECT_FALSE(results[1].has_value());
  EXPECT_TRUE(results[2].has_value());
  EXPECT_FALSE(results[3].has_value());
}

// A request is taken and held, then close is called while another thread blocks in next_request.
// Afterwards next_request keeps returning nullopt, failure stays empty because close ended the
// stream, answering the held request fails within a second and closes its connection, and the port
// refuses new ones.
TEST(HttpServer, CloseEndsTheStreamOfRequests) {
  auto server = Server::start("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().message;
  const auto port = server->local_address().port();
  EXPECT_NE(port, 0);
  EXPECT_TRUE(server->local_address().address().is_loopback());

  Client client(port);
  ASSERT_TRUE(client.send(get("/taken")));
  auto taken = server->next_request();
  ASSERT_TRUE(taken);

  std::atomic<bool> ended = false;
  std::thread waiter([&] { ended = !server->next_request().has_value(); });
  // The pause lets the waiter enter next_request before close; the outcome is the same if it has
  // not, since next_request after close also returns nullopt.
  std::this_thread::sleep_for(50ms);
  server->close();
  waiter.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(server->next_request());
  EXPECT_FALSE(server->failure());

  const auto started = Clock::now();
  EXPECT_FALSE(taken->respond(Response::from_bytes("late")));
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_TRUE(client.closed_within(10s));
  EXPECT_FALSE(Client(port).connected());
}

TEST(HttpServer, StartFailsOnBadAddressesAndTakenPorts) {
  // Each string lacks something start needs: a port, a numeric port in range (99999 passes 65535),
  // an IP literal as host, or brackets only around IPv6.
  for (const char* address : {"", "nonsense", "127.0.0.1", "127.0.0.1:", "127.0.0.1:99999",
                              "127.0.0.1:80x", "localhost:0", "::1:0", "[127.0.0.1]:0"}) {
    auto server = Server::start(address);
    EXPECT_FALSE(server) << address;
  }
  auto first = Server::start("127.0.0.1:0");
  ASSERT_TRUE(first);
  // Binding a port that `first` holds must fail, and the message names the failed step.
  auto second = Server::start("127.0.0.1:" + std::to_string(first->local_address().port()));
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message, testing::HasSubstr("bind"));
}

#ifndef _WIN32
// The listening descriptor of `port`, found among the process's descriptors.
int listening_descriptor(unsigned short port) {
  // Scans descriptors 0 to 4095 for a listening IPv4 socket on `port`; getsockopt fails on closed
  // or non-socket descriptors, which skips them.
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in address{};
    socklen_t address_size = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}
#endif

// Shutting the listening socket down under the acceptor makes accepts fail with an error that
// retrying cannot cure; next_request must then return nullopt, and failure() must report the
// system's text, also after close.
TEST(HttpServer, FailedAcceptEndsTheStreamWithItsError) {
#ifdef _WIN32
  GTEST_SKIP() << "Winsock cannot make a listening socket fail its accepts without closing it "
                  "under the acceptor";
#else
  auto server = Server::start("127.0.0.1:0");
  ASSERT_TRUE(server);
  const int fd = listening_descriptor(server->local_address().port());
  ASSERT_GE(fd, 0);
  // A listening socket shut down under the acceptor fails every accept (EINVAL).
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  std::optional<Request> request;
  std::thread taker([&] { request = server->next_request(); });
  taker.join();
  EXPECT_FALSE(request);
  auto failure = server->failure();
  ASSERT_TRUE(failure);
  // The message must equal the system's own description of EINVAL.
  EXPECT_EQ(failure->message, std::error_code(EINVAL, std::system_category()).message());
  server->close();
  EXPECT_TRUE(server->failure());
#endif
}

// Exhausts descriptors so that the server's accept fails with EMFILE; the accept must be retried
// and the stream must not end, so once descriptors are freed the queued request is answered.
TEST(HttpServer, AcceptRetriesWhenDescriptorsRunOut) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no limit of open descriptors to run out of";
#else
  Serving serving;
  std::optional<Client> client;
  {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Only the soft limit is lowered, which needs no privilege, and restoring the saved value
    // later is within the unchanged hard limit.
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    // Opens until the first failure; errno then shows that the limit, not another error, stopped
    // the loop.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    ::close(fillers.back());  // The client's own descriptor; none is left for the server.
    fillers.pop_back();
    // The kernel completes the handshake into the listen backlog without an accept, so the client
    // connects while the server cannot accept it.
    client.emplace(serving.port());
    ASSERT_TRUE(client->connected());
    ASSERT_TRUE(client->send(get("/starved")));
    std::this_thread::sleep_for(300ms);  // Accepts fail with EMFILE meanwhile.
    // Nothing can be taken while every accept fails.
    EXPECT_TRUE(serving.seen().empty());
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  // EMFILE is transient, so no failure may be recorded for it.
  EXPECT_FALSE(serving.server().failure());
  auto response = client->read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "GET /starved");
#endif
}

}  // namespace
