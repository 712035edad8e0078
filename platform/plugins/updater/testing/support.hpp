#pragma once

// Test peers for the updater: real tools (openssl, minisign, python3) run as child processes,
// and a local HTTPS release feed on 127.0.0.1. Failures throw std::runtime_error, which a
// test reports as its failure.
//
// Under Wine the tools are the Linux host's: a Windows process cannot wait for a Linux one, so
// host_bridge.py, which starts the test binary, runs them on its behalf (LENSDECK_HOST_BRIDGE).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::updater::testing {

/// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, std::string_view content);

/// A file of the Linux host, named by its absolute path, as this program opens it: the path
/// itself on Linux, the path through Wine's mapping of the Unix file system under Wine.
std::filesystem::path host_file(std::string_view host_path);

/// The variable that names the temporary folder: TMPDIR on POSIX, TMP on Windows.
#ifdef _WIN32
inline constexpr const char* kTempFolderVariable = "TMP";
#else
inline constexpr const char* kTempFolderVariable = "TMPDIR";
#endif

/// Sets an environment variable of this process (nullopt removes it) for its lifetime, then
/// restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// What a finished child process left.
struct Outcome {
  int exit_status = -1;  // -1 when it did not exit normally
  int signal = 0;        // the signal that ended it, or 0
  std::string out;
  std::string err;
};

/** Runs `argv`, a program of this system (looked up on PATH), to its end with `env` changes
    applied to this process's environment (a value of nullopt removes the variable), standard
    input empty, and its standard output and error captured. Throws when it outlives `limit`
    (it is then killed) or cannot be started.
*/
Outcome run_process(const std::vector<std::string>& argv,
                    const std::map<std::string, std::optional<std::string>>& env = {},
                    std::chrono::milliseconds limit = std::chrono::seconds(30));

/// Runs a tool of the host ("openssl" or "minisign"; file arguments in the host's form, see
/// `host_path`) to its end; throws unless it exits with status 0. Returns its output.
std::string run_tool(const std::vector<std::string>& argv);

/// `file` as the host's tools name it: the path itself on Linux, its Unix path under Wine.
std::string host_path(const std::filesystem::path& file);

/// A test certificate authority and a server certificate for IP 127.0.0.1 and the name
/// localhost (Schannel under Wine matches names only), made with openssl.
struct Pki {
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};
Pki make_pki(const std::filesystem::path& folder);

/// A minisign key pair without password, made with the minisign tool.
class SigningKey {
 public:
  explicit SigningKey(const std::filesystem::path& folder);

  /// The public-key file's text, Base64-encoded: the form of the "pubkey" setting.
  std::string pubkey_base64() const;

  /// The public-key file's text.
  std::string public_key_text() const;

  /// Signs `file` with minisign (`legacy`: the "Ed" form, else prehashed "ED") and returns
  /// the signature file's text Base64-encoded, the form of a release's "signature". The text
  /// itself stays in `file` + ".minisig".
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:0\tfile:update") const;

 private:
  std::filesystem::path public_key_;
  std::filesystem::path secret_key_;
};

std::string base64(std::string_view bytes);
/// The inverse of `base64`; throws on anything that is not canonical Base64.
std::string unbase64(std::string_view text);

/// One request as the feed received it.
struct FeedRequest {
  std::string path;
  std::string accept;
  std::string user_agent;
};

/// How the feed answers one path.
struct FeedReply {
  int status = 200;
  std::string body = {};
  bool no_length = false;  // no Content-Length; the body ends with the connection
};

/** The release feed: feed_server.py under python3, over the test certificate, on 127.0.0.1.

    Routes may be changed at any time; each request reads them anew.
*/
class Feed {
 public:
  Feed(const Pki& pki, const std::filesystem::path& folder);
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;
  ~Feed();

  std::uint16_t port() const { return port_; }
  /// "https://127.0.0.1:<port>" + path; "https://localhost:<port>" + path on Windows.
  std::string url(std::string_view path) const;

  void route(const std::string& path, FeedReply reply);
  void clear();
  std::vector<FeedRequest> requests() const;

 private:
  void write_routes() const;

  std::filesystem::path folder_;
  std::map<std::string, FeedReply> routes_;
  std::int64_t server_ = -1;  // the process, as the system's half of the support knows it
  std::uint16_t port_ = 0;
};

/// What a suite of update tests shares, made once: a temporary folder, a test certificate
/// authority with a server certificate, a minisign key pair and the HTTPS feed over them.
struct SignedFeed {
  SignedFeed();

  TempDir dir;
  Pki pki;
  SigningKey key;
  Feed feed;
};

/// Puts a stand-in for the Windows Installer at `system_root`/System32/msiexec.exe: a script
/// that writes its argument list (program first) to the file named by $LENSDECK_TEST_RECORD.
/// POSIX only: Wine gives every process its own SystemRoot.
void install_fake_msiexec(const std::filesystem::path& system_root);

/// The argument list the stand-in recorded, or nothing when it never ran.
std::optional<std::vector<std::string>> recorded_argv(const std::filesystem::path& record);

/// A loopback port that nothing listens on (bound, then released).
std::uint16_t closed_port();

/// The compound-file signature that opens a Windows Installer package, followed by `rest`.
std::string msi_bytes(std::string_view rest = "package");

/// A zip archive of `entries` (name, content), made with libzip.
std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace platform::updater::testing
