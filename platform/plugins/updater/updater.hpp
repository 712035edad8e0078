#pragma once

// The self-updater: checks the release feed, downloads a newer release, verifies its minisign
// signature and starts its installer, which ends this process.
//
// Configuration, the "updater" section of the configuration's "plugins" map:
//
//   {"endpoints": ["https://example.com/update/{{target}}-{{arch}}/{{current_version}}"],
//    "pubkey": "<Base64 of a minisign public-key text>"}
//
// Every request goes over HTTPS with certificate and host-name verification and without an
// overall time limit (establishing a connection is bounded by libcurl's 300 s). When the
// environment variable SSL_CERT_FILE names a file, its certificate authorities are trusted instead
// of the system's store (the OpenSSL convention); tests use it to trust a feed of their own.
//
// Page commands of the "updater" plug-in (arguments and answers are JSON):
//
//   check                 {}    -> null, or {"rid": n, "currentVersion": "1.1.3",
//                                  "version": "1.2.0", "date": "..." | null,
//                                  "body": "..." | null}
//   download              {"rid": n} -> null once the file is received and verified; it is
//                                       kept with the update for "install"
//   install               {"rid": n} -> does not answer on success: the program ends
//   download_and_install  {"rid": n} -> likewise; answers only with an error
//
// "rid" names an update that "check" returned. Failures answer with the error's text.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/webapp/config/semver.hpp"
#include "platform/webapp/plugin.hpp"

namespace platform::webapp {
class App;
}

namespace platform::updater {

/// A failure meant for people.
struct Error {
  std::string message;
};

/// The updater's configuration section as read at start-up.
struct Settings {
  std::vector<std::string> endpoints;  // each a serialized URL, placeholders still in place
  std::string pubkey;                  // Base64 of a minisign public-key text; empty when absent
};

/** Reads the "updater" section (`nullptr` when there is none, which gives empty settings).

    Fails when the section is not of the shape above: not an object, "endpoints" not a list of
    texts or one of them not a URL, "pubkey" not a text. Whether the settings suffice is
    decided later, by `Updater::create`.
*/
std::expected<Settings, Error> parse_settings(const boost::json::value* section);

/// What the running program tells the updater about itself.
struct Environment {
  webapp::SemVer current_version;
  /// The program's own command-line arguments, without its path; handed on to the installer.
  std::vector<std::string> args;
  /// A PEM file of trusted authorities instead of the system's store; see SSL_CERT_FILE.
  std::optional<std::string> ca_file;
  std::string target = default_target();
  std::string arch = default_arch();
  /// "nsis", "msi", or "unknown" when the program does not know how it was packaged.
  std::string bundle_type = "unknown";
  /// Where the Windows Installer lives ($SYSTEMROOT); none for plain "msiexec.exe".
  std::optional<std::string> system_root;

  /// "windows" on Windows, "linux" elsewhere.
  static std::string default_target();
  /// The processor architecture this program was built for: "x86_64", "aarch64", ...
  static std::string default_arch();
};

/// A release newer than the running program.
struct Update {
  webapp::SemVer current_version;
  webapp::SemVer version;
  std::optional<std::string> date;  // the record's "pub_date", RFC 3339
  std::optional<std::string> body;  // the record's "notes"
  std::string download_url;
  std::string signature;  // Base64 of a minisign signature text
};

/// Called for each received piece of a download with its length and the announced total
/// (none when the server announced none). Runs on a thread of the blocking pool.
using OnChunk = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> total)>;

/// Called once when a download is complete, before it is verified. Runs on a thread of the
/// blocking pool.
using OnDownloadFinished = std::function<void()>;

/// Called once an installer has been started, or has failed to start (with the reason), right
/// before the process ends with status 0. Runs on the worker that runs the install. Never
/// called when the install fails before the start: that failure is the install's result.
using OnInstallerStarted = std::function<void(const std::expected<void, Error>& started)>;

/** Checks for, downloads and installs releases. Cheap to copy; any thread.

    Every network wait runs on the runtime's blocking pool: the calling task is suspended and
    no worker blocks.
*/
class Updater {
 public:
  /** An updater for `settings`.

      Fails when they cannot serve: no endpoint, an endpoint that is not HTTPS, or a public key
      that is not the Base64 encoding of a minisign public-key text.
  */
  static std::expected<Updater, Error> create(const Settings& settings, Environment environment,
                                              runtime::Runtime& runtime);

  /** Asks the endpoints, in order, for a release record.

      Returns none for a 204 answer or a release that is not newer than the running program;
      an error when no endpoint gave a readable record ("Could not fetch a valid release JSON
      from the remote" when none answered with success), when a reply is not JSON, or when the
      record offers nothing for this platform. Records failures in the log at error level.
  */
  boost::asio::awaitable<std::expected<std::optional<Update>, Error>> check() const;

  /** Downloads `update` into memory and verifies it against the configured key.

      Calls `on_chunk` for each piece and `on_finished` once the body is complete, before the
      verification. Fails with "Download request failed with status: " and the status, the
      transport's error, or the verifier's text.
  */
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>> download(
      Update update, OnChunk on_chunk, OnDownloadFinished on_finished) const;

  /** Writes the verified installer out, starts it in the passive install mode, calls
      `on_started` with the outcome of the start and ends the process with status 0.

      Returns only on failure, before anything was started: "invalid updater binary format",
      "binary for the current target not found in the archive", or a file system error.
  */
  boost::asio::awaitable<std::expected<void, Error>> install(
      std::vector<std::uint8_t> bytes, OnInstallerStarted on_started = {}) const;

  /// `download`, then `install`.
  boost::asio::awaitable<std::expected<void, Error>> download_and_install(
      Update update, OnChunk on_chunk, OnDownloadFinished on_finished,
      OnInstallerStarted on_started = {}) const;

 private:
  struct Config;
  Updater(std::shared_ptr<const Config> config, runtime::Runtime& runtime)
      : config_(std::move(config)), runtime_(&runtime) {}

  std::shared_ptr<const Config> config_;
  runtime::Runtime* runtime_;
};

/** The updater of a running application: its "updater" section, its package version, its
    arguments, SSL_CERT_FILE and SYSTEMROOT.

    Fails when the "updater" plug-in is not registered or `Updater::create` fails.
*/
std::expected<Updater, Error> updater_for(const webapp::App& app);

/// The "updater" plug-in: reads its section when the application is built (an invalid one
/// fails the build) and provides the page commands above.
class UpdaterPlugin : public webapp::Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  std::expected<void, std::string> initialize(webapp::App& app,
                                              const boost::json::value* config) override;
  bool invoke(webapp::App& app, const webapp::Invocation& call, webapp::Responder respond) override;
};

}  // namespace platform::updater
