#include "platform/plugins/updater/testing/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace platform::updater::testing {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe failed");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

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

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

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
  if (rc != 0) fail("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "lensdeck-updater-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail("cannot read " + file.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::filesystem::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) fail("cannot write " + file.string());
}

Outcome run_process(const std::vector<std::string>& argv,
                    const std::map<std::string, std::optional<std::string>>& env,
                    std::chrono::milliseconds limit) {
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Pipe out, err;
  const pid_t pid = spawn(argv, merged_environment(env), null_in, out.write, err.write);
  ::close(null_in);
  ::close(out.write);
  ::close(err.write);
  out.write = err.write = -1;

  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Reads until both pipes end: a grandchild that keeps them open (an installer the program
  // started) is waited for as well.
  std::string* sinks[] = {&outcome.out, &outcome.err};
  pollfd fds[] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  int open_pipes = 2;
  while (open_pipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      fail(argv[0] + " did not finish in time; output so far: " + outcome.out + outcome.err);
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) fail("poll failed");
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

std::string run_tool(const std::vector<std::string>& argv) {
  Outcome outcome = run_process(argv);
  if (outcome.exit_status != 0) {
    fail(argv[0] + " failed (" + std::to_string(outcome.exit_status) + "): " + outcome.err);
  }
  return outcome.out;
}

Pki make_pki(const std::filesystem::path& folder) {
  Pki pki{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  const auto ca_key = (folder / "ca.key").string();
  const auto csr = (folder / "server.csr").string();
  const auto ext = folder / "server.ext";
  write_file(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  run_tool({"openssl",
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:P-256",
            "-nodes",
            "-keyout",
            ca_key,
            "-out",
            pki.ca_file.string(),
            "-days",
            "2",
            "-subj",
            "/CN=lensdeck updater test CA",
            "-addext",
            "basicConstraints=critical,CA:TRUE",
            "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"});
  run_tool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", pki.key_file.string(), "-out", csr, "-subj", "/CN=127.0.0.1"});
  run_tool({"openssl", "x509", "-req", "-in", csr, "-CA", pki.ca_file.string(), "-CAkey", ca_key,
            "-CAcreateserial", "-out", pki.cert_file.string(), "-days", "2", "-extfile",
            ext.string()});
  return pki;
}

SigningKey::SigningKey(const std::filesystem::path& folder)
    : public_key_(folder / "update.pub"), secret_key_(folder / "update.key") {
  run_tool({"minisign", "-G", "-W", "-f", "-p", public_key_.string(), "-s", secret_key_.string()});
}

std::string SigningKey::public_key_text() const { return read_file(public_key_); }

std::string SigningKey::pubkey_base64() const { return base64(public_key_text()); }

std::string SigningKey::sign(const std::filesystem::path& file, bool legacy,
                             const std::string& trusted_comment) const {
  const auto signature = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S",           "-s", secret_key_.string(),
                                   "-m",       file.string(),  "-x", signature,
                                   "-t",       trusted_comment};
  if (legacy) argv.push_back("-l");
  run_tool(argv);
  return base64(read_file(signature));
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string unbase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) fail("not Base64");
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      const int d = value(c);
      if (d < 0 || pad > 0) fail("not Base64");
      v = (v << 6) | static_cast<unsigned>(d);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

Feed::Feed(const Pki& pki, const std::filesystem::path& folder) : folder_(folder) {
  write_routes();
  write_file(folder_ / "requests.jsonl", "");
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Pipe out;
  pid_ =
      spawn({LENSDECK_PYTHON3, LENSDECK_FEED_SERVER, pki.cert_file.string(), pki.key_file.string(),
             (folder_ / "routes.json").string(), (folder_ / "requests.jsonl").string()},
            merged_environment({}), null_in, out.write, -1);
  ::close(null_in);
  ::close(out.write);
  out.write = -1;

  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{out.read, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      fail("the feed server did not start");
    }
    char buffer[64];
    const ssize_t got = ::read(out.read, buffer, sizeof buffer);
    if (got <= 0) fail("the feed server ended before it announced its port");
    line.append(buffer, static_cast<std::size_t>(got));
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line));
}

Feed::~Feed() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Feed::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void Feed::route(const std::string& path, FeedReply reply) {
  routes_[path] = std::move(reply);
  write_routes();
}

void Feed::clear() {
  routes_.clear();
  write_routes();
  write_file(folder_ / "requests.jsonl", "");
}

void Feed::write_routes() const {
  boost::json::object routes;
  std::size_t index = 0;
  for (const auto& [path, reply] : routes_) {
    const auto body_file = folder_ / ("body-" + std::to_string(index++));
    write_file(body_file, reply.body);
    routes[path] = {{"status", reply.status},
                    {"body_file", body_file.string()},
                    {"no_length", reply.no_length}};
  }
  // Replaced in one step, so that the server never reads half a file.
  const auto next = folder_ / "routes.json.next";
  write_file(next, boost::json::serialize(routes));
  std::filesystem::rename(next, folder_ / "routes.json");
}

std::vector<FeedRequest> Feed::requests() const {
  std::vector<FeedRequest> requests;
  std::istringstream lines(read_file(folder_ / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const auto json = boost::json::parse(line).as_object();
    auto text = [&](const char* key) {
      const auto& v = json.at(key);
      return v.is_string() ? std::string(v.get_string()) : std::string();
    };
    requests.push_back({text("path"), text("accept"), text("user_agent")});
  }
  return requests;
}

void install_fake_msiexec(const std::filesystem::path& system_root) {
  static constexpr std::string_view kRecorder = R"(#!/bin/sh
# Records the argument list, program first, each followed by a zero byte; the file appears
# complete or not at all.
{ printf '%s\0' "$0"; for arg in "$@"; do printf '%s\0' "$arg"; done; } > "$LENSDECK_TEST_RECORD.tmp"
mv "$LENSDECK_TEST_RECORD.tmp" "$LENSDECK_TEST_RECORD"
)";
  const auto system32 = system_root / "System32";
  std::filesystem::create_directories(system32);
  write_file(system32 / "msiexec.exe", kRecorder);
  std::filesystem::permissions(system32 / "msiexec.exe", std::filesystem::perms::owner_all);
}

std::optional<std::vector<std::string>> recorded_argv(const std::filesystem::path& record) {
  if (!std::filesystem::exists(record)) return std::nullopt;
  const std::string text = read_file(record);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  return parts;
}

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    fail("cannot bind a loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string msi_bytes(std::string_view rest) {
  std::string bytes = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  bytes += rest;
  return bytes;
}

std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir dir;
  const auto file = dir.path() / "archive.zip";
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) fail("zip_open failed");
  for (const auto& [name, content] : entries) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(source);
      zip_discard(archive);
      fail("zip_file_add failed");
    }
  }
  if (zip_close(archive) != 0) fail("zip_close failed");
  // An archive of no entry is not written at all; its whole content is the end record.
  if (!std::filesystem::exists(file)) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  return read_file(file);
}

namespace {

std::filesystem::path keys_folder(const TempDir& dir) {
  std::filesystem::create_directories(dir.path() / "keys");
  return dir.path() / "keys";
}

}  // namespace

SignedFeed::SignedFeed()
    : pki(make_pki(dir.path())), key(keys_folder(dir)), feed(pki, dir.path()) {}

}  // namespace platform::updater::testing
