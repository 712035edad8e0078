#include "platform/http/server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/version.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_set>

namespace platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Pause before accepting again when an accept failed for lack of descriptors or memory: the
// pending connection stays in the backlog, so retrying at once would spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

// After an answer that ends its connection the server stops sending and discards what the
// client still sends for at most this long, so that the client reads the answer instead of a
// reset caused by unread data.
constexpr auto kLinger = std::chrono::seconds(1);

// How long past the write deadline `respond` waits for the server's thread to report the write.
constexpr auto kReportGrace = std::chrono::milliseconds(250);

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Request bodies are counted against the parser's body limit and dropped.
struct DiscardBody {
  struct value_type {};

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type&) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return net::buffer_size(buffers);
    }

    void finish(beast::error_code& ec) { ec = {}; }
  };
};

// IMF-fixdate, as the Date field requires; independent of the locale.
std::string http_date(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const weekday wd{day};
  const hh_mm_ss hms{floor<seconds>(now - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return text;
}

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool is_field_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }

// Policy values run to kilobytes and are checked for every answer, so eight bytes are tested
// at a time; only a word with a byte below 0x20 or above 0x7e (a tab, or a fault) is looked at
// byte by byte.
bool is_field_value(std::string_view value) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, value.data() + i, sizeof word);
    const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
    const std::uint64_t above_tilde = ((word + kOnes) | word) & kHighs;
    if ((below_space | above_tilde) != 0) {
      for (std::size_t k = i; k < i + 8; ++k) {
        if (!is_field_value_char(static_cast<unsigned char>(value[k]))) return false;
      }
    }
  }
  for (; i < value.size(); ++i) {
    if (!is_field_value_char(static_cast<unsigned char>(value[i]))) return false;
  }
  return true;
}

bool is_framing_field(std::string_view name) {
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
         beast::iequals(name, "Connection");
}

std::optional<Error> check(const Response& response) {
  const unsigned status = response.status();
  if (status < 200 || status > 599) {
    return Error{"invalid status " + std::to_string(status)};
  }
  if ((status == 204 || status == 304) && !response.body().empty()) {
    return Error{"status " + std::to_string(status) + " cannot carry a body"};
  }
  for (const auto& [name, value] : response.headers()) {
    if (!is_token(name)) return Error{"invalid header name \"" + name + "\""};
    if (is_framing_field(name)) return Error{"header " + name + " is set by the server"};
    if (!is_field_value(value)) return Error{"invalid value for header " + name};
  }
  return std::nullopt;
}

void add_standard_fields(bhttp::fields& fields) {
  if (fields.find(bhttp::field::date) == fields.end()) {
    fields.set(bhttp::field::date, http_date(std::chrono::system_clock::now()));
  }
  if (fields.find(bhttp::field::server) == fields.end()) {
    fields.set(bhttp::field::server, BOOST_BEAST_VERSION_STRING);
  }
}

// The Date field's text for the current second, made once a second per thread.
std::string_view current_http_date() {
  thread_local std::chrono::system_clock::rep second = -1;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  const auto this_second = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (this_second != second) {
    text = http_date(now);
    second = this_second;
  }
  return text;
}

void append_decimal(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

bool has_field(const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view name) {
  for (const auto& field : headers) {
    if (beast::iequals(field.first, name)) return true;
  }
  return false;
}

// Frames an answer into `out` (whose capacity is kept from one answer to the next): the status
// line, the caller's fields, Date and Server unless given, the length, and Connection where
// persistence needs saying.
void write_head(std::string& out, unsigned status,
                const std::vector<std::pair<std::string, std::string>>& headers,
                std::size_t body_size, unsigned version, bool keep_alive) {
  out.clear();
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  append_decimal(out, status);
  out += ' ';
  const auto known = bhttp::int_to_status(status);
  if (known == bhttp::status::unknown) {
    out += "Unknown";
  } else {
    const auto reason = bhttp::obsolete_reason(known);
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!has_field(headers, "Date")) {
    out += "Date: ";
    out += current_http_date();
    out += "\r\n";
  }
  if (!has_field(headers, "Server")) out += "Server: " BOOST_BEAST_VERSION_STRING "\r\n";
  // 204 and 304 never have a body, so their framing needs no length.
  if (status != 204 && status != 304) {
    out += "Content-Length: ";
    append_decimal(out, body_size);
    out += "\r\n";
  }
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

// Accept failures after which accepting again can succeed. `pause` is set for those caused by
// a lack of resources, which leave the connection waiting in the backlog.
bool is_transient_accept_error(const beast::error_code& ec, bool& pause) {
  using boost::system::errc::errc_t;
  const auto is = [&ec](errc_t e) { return ec == boost::system::errc::make_error_condition(e); };
  pause = is(errc_t::too_many_files_open) || is(errc_t::too_many_files_open_in_system) ||
          is(errc_t::no_buffer_space) || is(errc_t::not_enough_memory);
  if (pause) return true;
  return is(errc_t::connection_aborted) || is(errc_t::connection_reset) ||
         is(errc_t::interrupted) || is(errc_t::resource_unavailable_try_again) ||
         is(errc_t::operation_would_block) || is(errc_t::protocol_error) ||
         is(errc_t::network_down) || is(errc_t::network_unreachable) ||
         is(errc_t::host_unreachable) || is(errc_t::timed_out) ||
         is(errc_t::operation_not_permitted) || is(errc_t::no_protocol_option);
}

std::expected<tcp::endpoint, Error> parse_address(std::string_view text) {
  const auto invalid = [text] {
    return std::unexpected(Error{"invalid address \"" + std::string(text) +
                                 "\": expected host:port with an IP address"});
  };
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto end = text.find(']');
    if (end == std::string_view::npos || end + 1 >= text.size() || text[end + 1] != ':') {
      return invalid();
    }
    host = text.substr(1, end - 1);
    port = text.substr(end + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return invalid();
  }
  unsigned short number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size()) return invalid();
  beast::error_code parse_error;
  const auto address = net::ip::make_address(std::string(host), parse_error);
  if (parse_error || (text.starts_with('[') && !address.is_v6())) return invalid();
  return tcp::endpoint(address, number);
}

}  // namespace

namespace detail {

// A complete request waiting in the queue for the caller.
struct Pending {
  std::shared_ptr<Session> session;
  std::string method;
  std::string target;
  unsigned version = 11;
  bool head = false;
  bool keep_alive = false;
};

// The shared state of one server. There is no thread of its own: whoever holds `drive_` runs
// the io_context (the caller, inside `next` and `respond`, or `shutdown`), and only that thread
// touches the acceptor, the sessions, the queue and the fields marked as the driver's. Other
// threads reach them only by posting to the io_context.
class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(const Limits& limits) : limits_(limits) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  ~Core() {
    shutdown();
    // Sessions that the io_context still owns are destroyed with it and must not start
    // accepting again.
    closing_ = true;
  }

  const Limits& limits() const { return limits_; }
  const tcp::endpoint& endpoint() const { return endpoint_; }
  std::mutex& drive_mutex() { return drive_; }

  std::expected<void, Error> open(const tcp::endpoint& endpoint) {
    beast::error_code ec;
    const auto fail = [&](const char* step) {
      return std::unexpected(Error{std::string(step) + " " + endpoint.address().to_string() + ":" +
                                   std::to_string(endpoint.port()) + ": " + ec.message()});
    };
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return fail("open");
#if defined(_WIN32)
    // Without it another process could bind the same port and take our connections.
    using exclusive_address_use =
        net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor_.set_option(exclusive_address_use(true), ec);
    if (ec) return fail("set exclusive use of");
#endif
    acceptor_.bind(endpoint, ec);
    if (ec) return fail("bind");
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen on");
    endpoint_ = acceptor_.local_endpoint(ec);
    if (ec) return fail("read the address of");
    accept();
    return {};
  }

  // Any thread. Runs the io_context until a request is complete or the stream has ended.
  std::optional<Request> next() {
    std::lock_guard drive(drive_);
    for (;;) {
      if (ending_.load(std::memory_order_acquire)) return std::nullopt;
      if (!queue_.empty()) break;
      run_one();
    }
    Pending pending = std::move(queue_.front());
    queue_.pop_front();
    return Request(shared_from_this(), std::move(pending.session), std::move(pending.method),
                   std::move(pending.target), pending.version, pending.head, pending.keep_alive);
  }

  // Driver. Runs handlers until `done()`; something in flight must make it true (every
  // asynchronous operation of a session is bounded by a deadline).
  template <class Done>
  void drive_until(Done&& done) {
    while (!done()) run_one();
  }

  std::optional<Error> failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  // Any thread. Idempotent; a second caller waits until the first has finished.
  void shutdown() {
    std::call_once(shutdown_once_, [this] {
      {
        std::lock_guard lock(mutex_);
        stopped_ = true;
      }
      ending_.store(true, std::memory_order_release);
      try {
        // Wakes a `next` that is waiting for I/O on another thread, so that it lets go.
        net::post(io_, [] {});
      } catch (...) {
      }
      std::lock_guard drive(drive_);
      stop_io();
      drop_queue();
      // Lets every operation end (aborted, or an answer's write within its deadline).
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
        }
      }
    });
  }

  // Any thread.
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  // Any thread but the driver. Gives a lent session back to the driver, which then runs
  // `then` on it. Once the server is closed nothing drives any more: the caller closes the
  // connection itself (the driver never touches a lent session) and false is returned.
  template <class Then>
  bool hand_back(std::shared_ptr<Session>&& session, Then&& then);

  // Any thread but the driver. Closes a session's connection and drops it on the driver.
  void release(std::shared_ptr<Session>&& session) noexcept {
    if (!session) return;
    try {
      net::post(io_, [session = std::move(session)] { close_returned(*session); });
    } catch (...) {
    }
  }

  // Driver.
  static void close_returned(Session& session) noexcept;

  // Driver. False when the stream has ended; `pending` is then left as it was.
  bool push(Pending& pending) {
    if (ending_.load(std::memory_order_relaxed)) return false;
    queue_.push_back(std::move(pending));
    return true;
  }

  // Driver.
  bool closing() const { return closing_; }
  void session_started(Session* session) { sessions_.insert(session); }
  void session_ended(Session* session) noexcept {
    sessions_.erase(session);
    if (accept_paused_ && !closing_) {
      accept_paused_ = false;
      try {
        accept();
      } catch (...) {
        accept_paused_ = true;  // Retried when the next session ends.
      }
    }
  }

 private:
  // Driver. A handler that throws (out of memory) loses its connection; the others go on.
  void run_one() {
    try {
      io_.run_one();
    } catch (...) {
    }
  }

  // Driver. Stops accepting while every connection slot is taken; `session_ended` resumes.
  void accept() {
    if (closing_) return;
    if (sessions_.size() >= limits_.max_connections) {
      accept_paused_ = true;
      return;
    }
    acceptor_.async_accept(
        [this](beast::error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
  }

  void on_accept(beast::error_code ec, tcp::socket socket);

  // Driver. Ends the stream of requests after a failed accept, dropping those still queued.
  void end_stream(Error failure) {
    {
      std::lock_guard lock(mutex_);
      if (!failure_ && !stopped_) failure_ = std::move(failure);
    }
    ending_.store(true, std::memory_order_release);
    drop_queue();
  }

  // Driver.
  void drop_queue() noexcept {
    std::deque<Pending> dropped;
    dropped.swap(queue_);
    for (auto& pending : dropped) close_returned(*pending.session);
  }

  // Driver.
  void stop_io();

  const Limits limits_;
  tcp::endpoint endpoint_;

  mutable std::mutex mutex_;
  bool stopped_ = false;  // Closed: nothing drives the io_context any more.
  std::optional<Error> failure_;
  std::atomic<bool> ending_ = false;  // No further request is delivered.
  std::once_flag shutdown_once_;
  std::mutex drive_;

  // The driver's; declared before the io_context because the sessions it destroys on its
  // destruction deregister here.
  std::deque<Pending> queue_;
  std::unordered_set<Session*> sessions_;
  bool accept_paused_ = false;
  bool closing_ = false;

  net::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  net::steady_timer retry_{io_};
  net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
};

// One connection, driven by the holder of the drive lock: it reads one request, waits (owned
// by the queue or lent to the caller's Request) for its answer, writes it and reads the next.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Core& core, tcp::socket&& socket) : core_(core), stream_(std::move(socket)) {
    core_.session_started(this);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { core_.session_ended(this); }

  void start() {
    beast::error_code ec;
    // Answers go out in one gathered write; waiting for acknowledgements would only delay the
    // last segment of a large one.
    stream_.socket().set_option(tcp::no_delay(true), ec);
    // A first attempt to write an answer must never wait (asynchronous operations are not
    // affected).
    stream_.socket().non_blocking(true, ec);
    if (ec) return close();
    read_request();
  }

  // Holder of the Request, while lent. Frames `response` and writes as much of it as the
  // socket takes without waiting; would_block when the rest has to wait for the client.
  beast::error_code write_now(Response& response, unsigned version, bool head, bool keep_alive);

  // Holder of the Request, while lent and nothing drives any more.
  void close_lent() noexcept {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  // Driver, back from the caller: the answer is written (or failed with `ec`).
  void answered(beast::error_code ec, bool keep_alive) {
    lent_ = false;
    release_answer();
    if (ec) {
      close();
    } else if (keep_alive) {
      read_request();
    } else {
      finish();
    }
  }

  // Driver, back from the caller: writes the rest of the answer by `deadline`, then calls
  // `done` with the outcome.
  template <class Done>
  void write_rest(Clock::time_point deadline, bool keep_alive, Done&& done) {
    lent_ = false;
    stream_.expires_never();
    writing_ = true;
    cut_ = false;
    write_deadline_.expires_at(deadline);
    // The expiry may already be queued when the write completes: it then finds no write.
    write_deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->writing_) self->cut_off();
    });
    net::async_write(stream_, unwritten(),
                     [self = shared_from_this(), keep_alive, done = std::forward<Done>(done)](
                         beast::error_code ec, std::size_t) mutable {
                       self->writing_ = false;
                       self->write_deadline_.cancel();
                       if (ec && self->cut_) ec = beast::error::timeout;
                       done(ec);
                       self->answered(ec, keep_alive);
                     });
  }

  // Driver.
  bool lent() const { return lent_; }
  void returned() { lent_ = false; }

  void close() noexcept {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 private:
  // Driver. Ends an answer's write that passed its deadline: its operations are cancelled
  // before the socket is closed, since under Wine closing a socket leaves a send that waits for
  // the client pending until the client reads or goes.
  void cut_off() noexcept {
    cut_ = true;
    beast::error_code ec;
    stream_.socket().cancel(ec);
    close();
  }

  std::array<net::const_buffer, 2> unwritten() const {
    const std::size_t in_head = std::min(written_, head_.size());
    const std::size_t in_body = written_ - in_head;
    return {net::const_buffer(head_.data() + in_head, head_.size() - in_head),
            net::const_buffer(body_.data() + in_body, body_.size() - in_body)};
  }

  void release_answer() {
    body_ = {};
    written_ = 0;
    // A large body is not kept for the next answer; the framing buffer is.
    if (owned_body_.capacity() > 64 * 1024) {
      std::string().swap(owned_body_);
    } else {
      owned_body_.clear();
    }
  }

  void read_request() {
    if (core_.closing()) return close();
    const Limits& limits = core_.limits();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits.header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(limits.max_body);
    stream_.expires_after(limits.read_deadline);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec) return fail_read(ec);
    const auto& request = parser_->get();
    // RFC 9112 section 6.3: a request whose transfer codings do not end in chunked has no
    // length that the server can know, so where its body ends and the next request begins
    // cannot be told.
    if (!parser_->chunked() && request.find(bhttp::field::transfer_encoding) != request.end()) {
      return reply_error(bhttp::status::bad_request);
    }
    if (parser_->is_done()) return deliver();
    if (request.version() >= 11 && beast::iequals(request[bhttp::field::expect], "100-continue")) {
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->close();
                         self->read_body();
                       });
      return;
    }
    read_body();
  }

  void read_body() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->fail_read(ec);
                        self->deliver();
                      });
  }

  void deliver() {
    stream_.expires_never();
    const auto& request = parser_->get();
    Pending pending{
        shared_from_this(), std::string(request.method_string()),  std::string(request.target()),
        request.version(),  request.method() == bhttp::verb::head, request.keep_alive()};
    parser_.reset();
    lent_ = true;
    if (!core_.push(pending)) {
      lent_ = false;
      close();
    }
  }

  void fail_read(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      return reply_error(bhttp::status::request_header_fields_too_large);
    }
    if (ec == bhttp::error::body_limit) return reply_error(bhttp::status::payload_too_large);
    const bool parse_error =
        &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category();
    if (parse_error && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return reply_error(bhttp::status::bad_request);
    }
    close();  // The client went away, or its deadline passed.
  }

  void reply_error(bhttp::status status) {
    auto& answer = error_answer_.emplace(status, 11);
    add_standard_fields(answer);
    answer.content_length(0);
    answer.keep_alive(false);
    stream_.expires_after(core_.limits().write_deadline);
    bhttp::async_write(stream_, answer,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->close();
                         self->finish();
                       });
  }

  // Ends the connection after its last answer: no more sending, then discard until the client
  // closes or the linger time passes.
  void finish() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    stream_.expires_after(kLinger);
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  Core& core_;
  beast::tcp_stream stream_;
  // Bounds the write of an answer that the socket did not take at once, while `writing_`;
  // `cut_` once it has ended that write.
  net::steady_timer write_deadline_{stream_.get_executor()};
  bool writing_ = false;
  bool cut_ = false;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<DiscardBody>> parser_;
  // While lent, only the holder of the Request touches the socket and the answer.
  bool lent_ = false;
  // The answer being written: its framing, and its body, borrowed or held in `owned_body_`.
  std::string head_;
  std::string owned_body_;
  std::string_view body_;
  std::size_t written_ = 0;
  std::optional<bhttp::response<bhttp::empty_body>> error_answer_;
  std::array<char, 4096> scratch_{};
};

beast::error_code Session::write_now(Response& response, unsigned version, bool head,
                                     bool keep_alive) {
  if (response.owned_) {
    owned_body_ = std::move(response.body_);
    body_ = owned_body_;
  } else {
    body_ = response.borrowed_;
  }
  write_head(head_, response.status_, response.headers_, body_.size(), version, keep_alive);
  if (head) body_ = {};
  written_ = 0;
  const std::size_t total = head_.size() + body_.size();
  beast::error_code ec;
  while (written_ < total) {
    written_ += stream_.socket().write_some(unwritten(), ec);
    if (ec) break;
  }
  return ec;
}

template <class Then>
bool Core::hand_back(std::shared_ptr<Session>&& session, Then&& then) {
  {
    std::lock_guard lock(mutex_);
    // Under the lock: what is posted before `stopped_` is set runs in `shutdown`.
    if (!stopped_) {
      net::post(io_, [session = std::move(session), then = std::forward<Then>(then)]() mutable {
        then(*session);
      });
      return true;
    }
  }
  session->close_lent();
  release(std::move(session));
  return false;
}

void Core::close_returned(Session& session) noexcept {
  session.returned();
  session.close();
}

void Core::on_accept(beast::error_code ec, tcp::socket socket) {
  if (closing_) return;
  if (!ec) {
    try {
      std::make_shared<Session>(*this, std::move(socket))->start();
    } catch (...) {
      // Out of memory: this connection is dropped, accepting goes on.
    }
    accept();
    return;
  }
  bool pause = false;
  if (is_transient_accept_error(ec, pause)) {
    if (!pause) return accept();
    retry_.expires_after(kAcceptPause);
    retry_.async_wait([this](beast::error_code wait_error) {
      if (!wait_error) accept();
    });
    return;
  }
  end_stream(Error{ec.message()});
}

void Core::stop_io() {
  closing_ = true;
  beast::error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
  // Lent sessions are closed by the holder of their Request.
  for (Session* session : sessions_) {
    if (!session->lent()) session->close();
  }
  work_.reset();
}

}  // namespace detail

Response Response::from_bytes(std::string body) {
  Response response;
  response.body_ = std::move(body);
  return response;
}

Response Response::from_borrowed(std::string_view body) {
  Response response;
  response.borrowed_ = body;
  response.owned_ = false;
  return response;
}

void Response::set_status(unsigned status) { status_ = status; }

void Response::add_header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
}

void Response::own_body() {
  if (owned_) return;
  body_.assign(borrowed_);
  borrowed_ = {};
  owned_ = true;
}

Request::Request(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::Session> session,
                 std::string method, std::string target, unsigned version, bool head,
                 bool keep_alive)
    : core_(std::move(core)),
      session_(std::move(session)),
      method_(std::move(method)),
      target_(std::move(target)),
      version_(version),
      head_(head),
      keep_alive_(keep_alive) {}

Request& Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    abandon();
    session_ = std::move(other.session_);
    core_ = std::move(other.core_);
    method_ = std::move(other.method_);
    target_ = std::move(other.target_);
    version_ = other.version_;
    head_ = other.head_;
    keep_alive_ = other.keep_alive_;
  }
  return *this;
}

Request::~Request() { abandon(); }

void Request::abandon() noexcept {
  if (!session_) return;
  std::unique_lock drive(core_->drive_mutex(), std::try_to_lock);
  if (drive.owns_lock()) {
    detail::Core::close_returned(*session_);
    session_.reset();
    return;
  }
  // Once closed, nothing may ever run the release.
  if (core_->stopped()) session_->close_lent();
  core_->release(std::move(session_));
}

std::expected<void, Error> Request::respond(Response&& response) {
  if (!session_) return std::unexpected(Error{"the request has already been answered"});
  try {
    const auto deadline = Clock::now() + core_->limits().write_deadline;
    if (core_->stopped()) {
      session_->close_lent();
      abandon();
      return std::unexpected(Error{"the server is closed"});
    }
    const std::optional<Error> invalid = check(response);
    if (invalid) {
      response = Response();
      response.set_status(500);
    }
    const auto outcome = [&](beast::error_code result) -> std::expected<void, Error> {
      if (result) return std::unexpected(Error{"failed to write the answer: " + result.message()});
      if (invalid) return std::unexpected(*invalid);
      return {};
    };
    const bool keep_alive = keep_alive_;
    const auto waits = [](beast::error_code ec) {
      return ec == net::error::would_block || ec == net::error::try_again;
    };

    std::unique_lock drive(core_->drive_mutex(), std::try_to_lock);
    if (drive.owns_lock()) {
      // The usual case: the caller's own thread drives the server, so the answer is written
      // and the connection goes on reading here, without waking another thread.
      if (core_->stopped()) {
        detail::Core::close_returned(*session_);
        session_.reset();
        return std::unexpected(Error{"the server is closed"});
      }
      const beast::error_code ec = session_->write_now(response, version_, head_, keep_alive);
      auto session = std::move(session_);
      if (!waits(ec)) {
        session->answered(ec, keep_alive);
        return outcome(ec);
      }
      std::optional<beast::error_code> written;
      session->write_rest(deadline, keep_alive, [&written](beast::error_code e) { written = e; });
      session.reset();
      core_->drive_until([&written] { return written.has_value(); });
      return outcome(*written);
    }

    // Another thread drives (it waits in `next_request`): it finishes the answer. The body is
    // copied first, since the write may outlast this call when its report comes too late.
    response.own_body();
    const beast::error_code ec = session_->write_now(response, version_, head_, keep_alive);
    if (!waits(ec)) {
      core_->hand_back(std::move(session_),
                       [ec, keep_alive](detail::Session& s) { s.answered(ec, keep_alive); });
      return outcome(ec);
    }
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto written = done->get_future();
    if (!core_->hand_back(std::move(session_), [deadline, keep_alive, done](detail::Session& s) {
          s.write_rest(deadline, keep_alive, [done](beast::error_code e) { done->set_value(e); });
        })) {
      return std::unexpected(Error{"the server is closed"});
    }
    const auto ready = [&written] {
      return written.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    // The other thread may stop driving before the write is done; whoever then holds the
    // drive lock finishes it.
    while (!ready() && Clock::now() < deadline + kReportGrace) {
      if (std::unique_lock late(core_->drive_mutex(), std::try_to_lock); late.owns_lock()) {
        core_->drive_until(ready);
        break;
      }
      written.wait_for(std::chrono::milliseconds(2));
    }
    if (!ready()) return std::unexpected(Error{"the answer was not written before its deadline"});
    return outcome(written.get());
  } catch (const std::exception& e) {
    abandon();
    return std::unexpected(Error{std::string("failed to answer: ") + e.what()});
  }
}

std::expected<Server, Error> Server::start(std::string_view address, Limits limits) {
  try {
    auto endpoint = parse_address(address);
    if (!endpoint) return std::unexpected(endpoint.error());
    if (limits.header_bytes == 0 || limits.max_connections == 0) {
      return std::unexpected(Error{"header_bytes and max_connections must be positive"});
    }
    auto core = std::make_shared<detail::Core>(limits);
    if (auto opened = core->open(*endpoint); !opened) return std::unexpected(opened.error());
    return Server(std::move(core));
  } catch (const std::exception& e) {
    return std::unexpected(Error{std::string("failed to start the server: ") + e.what()});
  }
}

Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

Server::~Server() { close(); }

boost::asio::ip::tcp::endpoint Server::local_address() const {
  return core_ ? core_->endpoint() : tcp::endpoint{};
}

std::optional<Request> Server::next_request() {
  if (!core_) return std::nullopt;
  return core_->next();
}

std::optional<Error> Server::failure() const { return core_ ? core_->failure() : std::nullopt; }

void Server::close() {
  if (core_) core_->shutdown();
}

}  // namespace platform::http
