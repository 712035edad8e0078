/*
 * Builds the updater tests' peers from real tools and files in a temporary folder. Certificates
 * and minisign keys come from openssl and minisign runs through run_tool, which throws on any
 * non-zero exit. Feed keeps its routes in a map and rewrites routes.json after every change; the
 * python3 server gets that path and the request log's, and requests() parses the log line by line.
 * SignedFeed builds these in member order: folder, certificates, key pair, then the feed that
 * serves over the certificates. The remaining helpers encode and decode Base64 and produce
 * installer, zip and argument-record fixtures.
 */
#include "platform/plugins/updater/testing/support.hpp"

#include <zip.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/plugins/updater/testing/system.hpp"

namespace platform::updater::testing {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

// The folder exists before the body runs; the destructor removes it and ignores errors, so
// destruction never throws.
TempDir::TempDir() : path_(detail::make_temp_dir()) {}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Binary mode returns the bytes unchanged; a file that cannot be opened throws.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail("cannot read " + file.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::filesystem::path& file, std::string_view content) {
  // trunc drops earlier content; the state is checked after the write, so a failed open and a
  // failed write both throw.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) fail("cannot write " + file.string());
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // An unset variable leaves old_ empty, so the destructor removes the variable again instead of
  // setting it to an empty string.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  detail::set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { detail::set_env(name_, old_); }

std::string run_tool(const std::vector<std::string>& argv) {
  Outcome outcome = detail::run_host_tool(argv);
  // Only the exit status is checked; a tool ended by a signal has exit_status -1 and fails here
  // too, with its standard error in the message.
  if (outcome.exit_status != 0) {
    fail(argv[0] + " failed (" + std::to_string(outcome.exit_status) + "): " + outcome.err);
  }
  return outcome.out;
}

Pki make_pki(const std::filesystem::path& folder) {
  // The CA key, the signing request and the extension file stay in folder but are not returned.
  Pki pki{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  const auto ca_file = host_path(pki.ca_file);
  const auto ca_key = host_path(folder / "ca.key");
  const auto csr = host_path(folder / "server.csr");
  const auto ext = folder / "server.ext";
  // Gives the server certificate both an IP and a DNS name and marks it as no CA.
  write_file(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
#ifdef _WIN32
  // Wine's crypt32 takes an ECDSA signature whose r or s is shorter than the curve's size
  // (about one in 128) for a bad one; the CA's RSA signatures have a fixed length.
  const std::vector<std::string> ca_key_kind = {"-newkey", "rsa:2048"};
#else
  const std::vector<std::string> ca_key_kind = {"-newkey", "ec", "-pkeyopt",
                                                "ec_paramgen_curve:P-256"};
#endif
  // A self-signed CA valid two days, then an EC P-256 server key and request, then the CA signs
  // that request with the extension file; each step needs the files of the one before.
  std::vector<std::string> ca_command = {"openssl", "req", "-x509"};
  ca_command.insert(ca_command.end(), ca_key_kind.begin(), ca_key_kind.end());
  ca_command.insert(ca_command.end(),
                    {"-nodes", "-keyout", ca_key, "-out", ca_file, "-days", "2", "-subj",
                     "/CN=lensdeck updater test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  run_tool(ca_command);
  run_tool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", host_path(pki.key_file), "-out", csr, "-subj", "/CN=127.0.0.1"});
  run_tool({"openssl", "x509", "-req", "-in", csr, "-CA", ca_file, "-CAkey", ca_key,
            "-CAcreateserial", "-out", host_path(pki.cert_file), "-days", "2", "-extfile",
            host_path(ext)});
  return pki;
}

SigningKey::SigningKey(const std::filesystem::path& folder)
    : public_key_(folder / "update.pub"), secret_key_(folder / "update.key") {
  // -W makes a key without password and -f lets minisign overwrite key files already in the
  // folder.
  run_tool(
      {"minisign", "-G", "-W", "-f", "-p", host_path(public_key_), "-s", host_path(secret_key_)});
}

std::string SigningKey::public_key_text() const { return read_file(public_key_); }

std::string SigningKey::pubkey_base64() const { return base64(public_key_text()); }

std::string SigningKey::sign(const std::filesystem::path& file, bool legacy,
                             const std::string& trusted_comment) const {
  // The signature lands beside file with .minisig appended to the full name: update.msi gives
  // update.msi.minisig.
  const std::filesystem::path signature = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S",
                                   "-s",       host_path(secret_key_),
                                   "-m",       host_path(file),
                                   "-x",       host_path(signature),
                                   "-t",       trusted_comment};
  // -l selects the legacy "Ed" form; without it minisign signs the prehashed "ED" form.
  if (legacy) argv.push_back("-l");
  run_tool(argv);
  return base64(read_file(signature));
}

// Encodes each full group of three bytes as four characters, then pads the tail. Example: "Ma" is
// one pair, v = 0x4D6100, indices 19, 22 and 4, output "TWE=".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // i + 2 < size stops at the last full group, leaving i at 0, 1 or 2 bytes before the end.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte yields two characters and "==", two yield three characters and "=", none
  // adds nothing.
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

// Decodes each group of four characters into 24 bits and emits three, two or one bytes as the
// padding allows.
std::string unbase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Text whose length is not a multiple of four fails before any decoding.
  if (text.size() % 4 != 0) fail("not Base64");
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // "=" is accepted only at position 2 or 3 of the last group and still shifts v so the real
      // bits keep their place; a data character after it fails, so "AB=C" is refused.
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
    // Example: "TWE=" has pad 1, so the bytes 0x4D and 0x61 are kept and the zero third byte is
    // dropped.
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

// routes.json and an empty requests.jsonl exist before the server starts, since it is handed both
// paths.
Feed::Feed(const Pki& pki, const std::filesystem::path& folder) : folder_(folder) {
  write_routes();
  write_file(folder_ / "requests.jsonl", "");
  std::string line;
  server_ = detail::start_feed_server(
      {host_path(pki.cert_file), host_path(pki.key_file), host_path(folder_ / "routes.json"),
       host_path(folder_ / "requests.jsonl")},
      line);
  try {
    // stoi reads the leading digits of the first line and stops at the newline; a line without
    // them throws, and the server is stopped before failing.
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  } catch (const std::exception&) {
    detail::stop_feed_server(server_);
    fail("the feed server announced no port: " + line);
  }
}

Feed::~Feed() { detail::stop_feed_server(server_); }

std::string Feed::url(std::string_view path) const {
#ifdef _WIN32
  // Schannel under Wine matches the certificate's DNS name only, never an IP address.
  constexpr std::string_view kHost = "localhost";
#else
  constexpr std::string_view kHost = "127.0.0.1";
#endif
  return "https://" + std::string(kHost) + ":" + std::to_string(port_) + std::string(path);
}

void Feed::route(const std::string& path, FeedReply reply) {
  // A later route for the same path replaces the earlier one, and the file is rewritten at once.
  routes_[path] = std::move(reply);
  write_routes();
}

void Feed::clear() {
  routes_.clear();
  write_routes();
  // Emptying requests.jsonl forgets the requests logged so far as well as the routes.
  write_file(folder_ / "requests.jsonl", "");
}

void Feed::write_routes() const {
  boost::json::object routes;
  std::size_t index = 0;
  // Bodies go to files body-0, body-1 and on in map order, so a path's number can change between
  // rewrites; the JSON names each file by its full path.
  for (const auto& [path, reply] : routes_) {
    const auto body_file = folder_ / ("body-" + std::to_string(index++));
    write_file(body_file, reply.body);
    routes[path] = {{"status", reply.status},
                    {"body_file", host_path(body_file)},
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
    // Each non-empty line must be a JSON object with path, accept and user_agent keys; a missing
    // key makes at() throw, while a value that is not a string becomes empty.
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
  // Only the owner may read, write and run the script; the record path is read from the
  // environment each time the script runs.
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
  // Splits at each zero byte; text after the last zero byte is not returned, so a record cut short
  // loses only its last argument.
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  return parts;
}

std::uint16_t closed_port() {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port; the acceptor closes on return, leaving that port
  // unbound.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0},
                                          /*reuse_addr=*/false);
  return acceptor.local_endpoint().port();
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
  // The archive is built in a TempDir and read back, so no file remains after return.
  zip_t* archive = zip_open(file.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) fail("zip_open failed");
  for (const auto& [name, content] : entries) {
    // Flag 0 leaves the buffer with the caller; the strings in entries stay alive until zip_close
    // writes them.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      // The source is not yet owned by the archive here, so it is freed; zip_discard drops the
      // archive without writing it.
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

// Creates keys/ before SigningKey runs minisign with file names inside it.
std::filesystem::path keys_folder(const TempDir& dir) {
  std::filesystem::create_directories(dir.path() / "keys");
  return dir.path() / "keys";
}

}  // namespace

// Members are built in declaration order: dir must exist before make_pki and keys_folder use its
// path, and pki before feed reads it.
SignedFeed::SignedFeed()
    : pki(make_pki(dir.path())), key(keys_folder(dir)), feed(pki, dir.path()) {}

}  // namespace platform::updater::testing
