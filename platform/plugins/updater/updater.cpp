/*
 * Reads the updater's settings and turns them into an `Updater` whose immutable `Config` is shared
 * through a `shared_ptr` by every copy and every pool job. `check` asks the endpoints in turn on
 * the blocking pool and picks this platform's download from the first readable release record.
 * `download` streams the file into memory while feeding a minisign verifier, then checks the
 * signature. `install` prepares the installer on the pool and starts it, which ends the process.
 * `download_and_install` chains the last two, and each stage needs the result of the one before
 * it.
 */
#include "platform/plugins/updater/updater.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <exception>

#include "platform/plugins/log/log.hpp"
#include "platform/plugins/updater/http_client.hpp"
#include "platform/plugins/updater/install.hpp"
#include "platform/plugins/updater/large_pages.hpp"
#include "platform/plugins/updater/minisign.hpp"
#include "platform/plugins/updater/release.hpp"
#include "platform/url/url.hpp"

namespace platform::updater {

namespace {

constexpr std::string_view kLogTarget = "platform::updater";
constexpr std::string_view kUserAgent = "lensdeck-updater/1";
// The check returns this only when every endpoint answered but none with a 2xx status, because any
// transport or parse failure is kept in `remembered` and returned instead.
constexpr std::string_view kNoRelease = "Could not fetch a valid release JSON from the remote";

// The most reserved up front for a download whose length is announced. Up to it, the file
// lands in one allocation of its size and is never copied; the pages are touched only as the
// bytes arrive, so a false announcement costs address space, not memory. A larger
// announcement grows the buffer as bytes arrive instead of trusting the server that far.
constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 30;

// From this size on, the buffer asks for large pages: filling 100 MiB page by page costs
// tens of thousands of faults, which on a virtual machine take more time than the copying.
constexpr std::uint64_t kLargePagesFrom = std::uint64_t{8} << 20;

// Rethrows only to read the message. Each pool job turns whatever it throws into an `Error` value
// this way, so no exception leaves the blocking pool.
std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// `status` keeps the endpoint's answer even when it was refused; `body` stays empty then, because
// the accept callback stops the read.
struct Fetched {
  long status = 0;
  std::string body;
};

// Blocks until the endpoint has answered; the body is read only for a successful status.
std::expected<Fetched, std::string> fetch_release(const std::string& url,
                                                  const std::optional<std::string>& ca_file) {
  Fetched fetched;
  // The accept callback decides whether the body is read at all. The caller checks the status
  // again, since a refused answer still comes back here as a value.
  auto response = http_get(
      HttpRequest{url, "application/json", std::string(kUserAgent), ca_file},
      [](const HttpResponse& r) { return r.status >= 200 && r.status <= 299; },
      [&](std::span<const std::uint8_t> piece) {
        fetched.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      });
  if (!response) return std::unexpected(std::move(response.error()));
  fetched.status = response->status;
  return fetched;
}

}  // namespace

// Shared read-only by every copy of an `Updater` and by each job it spawns, so a job keeps it
// alive after the `Updater` that started it is gone.
struct Updater::Config {
  std::vector<std::string> endpoints;
  MinisignPublicKey key;
  Environment environment;
};

std::string Environment::default_target() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

// Chosen at compile time, so a build for 64-bit ARM reports "aarch64" whatever machine runs it; an
// unlisted processor gives "unknown".
std::string Environment::default_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "i686";
#elif defined(__arm__) || defined(_M_ARM)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::expected<Settings, Error> parse_settings(const boost::json::value* section) {
  Settings settings;
  // A missing or null section gives empty settings, which `Updater::create` then rejects for
  // having no endpoints.
  if (section == nullptr || section->is_null()) return settings;
  if (!section->is_object())
    return std::unexpected(Error{"the updater settings are not an object"});
  const auto& object = section->get_object();
  // A null `endpoints` counts as absent. Each endpoint is stored as the parser's `href`, not as
  // the text given.
  if (const auto* endpoints = object.if_contains("endpoints"); endpoints && !endpoints->is_null()) {
    if (!endpoints->is_array()) {
      return std::unexpected(Error{"the updater's `endpoints` is not a list"});
    }
    for (const auto& endpoint : endpoints->get_array()) {
      if (!endpoint.is_string()) {
        return std::unexpected(Error{"an updater endpoint is not a text"});
      }
      auto parsed = url::parse(endpoint.get_string());
      if (!parsed) {
        return std::unexpected(Error{"the updater endpoint `" + std::string(endpoint.get_string()) +
                                     "` is not a URL: " + parsed.error().message});
      }
      settings.endpoints.emplace_back(parsed->href());
    }
  }
  if (const auto* pubkey = object.if_contains("pubkey"); pubkey && !pubkey->is_null()) {
    if (!pubkey->is_string()) return std::unexpected(Error{"the updater's `pubkey` is not a text"});
    settings.pubkey = std::string(pubkey->get_string());
  }
  return settings;
}

std::expected<Updater, Error> Updater::create(const Settings& settings, Environment environment,
                                              runtime::Runtime& runtime) {
  if (settings.endpoints.empty()) {
    return std::unexpected(Error{"the updater has no endpoints"});
  }
  for (const auto& endpoint : settings.endpoints) {
    // Checked only as a prefix of the stored text; a plain "http:" endpoint fails the whole
    // creation, not just that one endpoint.
    if (!endpoint.starts_with("https:")) {
      return std::unexpected(Error{"the updater endpoint `" + endpoint + "` does not use HTTPS"});
    }
  }
  auto key = MinisignPublicKey::from_base64(settings.pubkey);
  if (!key) return std::unexpected(Error{"the updater's public key is unusable: " + key.error()});
  auto config = std::make_shared<Config>(Config{settings.endpoints, *key, std::move(environment)});
  return Updater(std::move(config), runtime);
}

namespace {

// The whole check, blocking on each endpoint in turn.
std::expected<std::optional<Update>, Error> check_blocking(
    const std::vector<std::string>& endpoints, const Environment& env) {
  // The same values fill the placeholders of every endpoint and later pick the platform's entry in
  // the release.
  const Placeholders values{env.current_version.to_string(), env.target, env.arch, env.bundle_type};
  // Holds the latest failure. For example, endpoint 1 fails to connect and endpoint 2 answers 404:
  // the connection error is returned. If endpoint 2 had given a valid record instead, the reset
  // below would clear it.
  std::optional<std::string> remembered;
  std::optional<ReleaseRecord> release;
  for (const auto& endpoint : endpoints) {
    auto url = url::parse(fill_endpoint(endpoint, values));
    if (!url) {
      log::error(kLogTarget, "failed to check for updates: " + url.error().message);
      remembered = url.error().message;
      continue;
    }
    auto fetched = fetch_release(std::string(url->href()), env.ca_file);
    if (!fetched) {
      log::error(kLogTarget, "failed to check for updates: " + fetched.error());
      remembered = std::move(fetched.error());
      continue;
    }
    // A non-2xx answer is logged but not remembered, so it does not hide an earlier failure and it
    // does not become the returned error.
    if (fetched->status < 200 || fetched->status > 299) {
      log::error(kLogTarget, "update endpoint did not respond with a successful status code");
      continue;
    }
    // Ends the check at once with no update, even when earlier endpoints failed.
    if (fetched->status == 204) return std::nullopt;

    boost::system::error_code ec;
    const boost::json::value json = boost::json::parse(fetched->body, ec);
    // Unlike the other failures, a reply that is not JSON stops the loop; later endpoints are not
    // asked.
    if (ec) return std::unexpected(Error{ec.message()});
    auto record = parse_release(json);
    if (!record) {
      log::error(kLogTarget, "failed to deserialize update response: " + record.error());
      remembered = std::move(record.error());
      continue;
    }
    remembered.reset();
    release = std::move(*record);
    break;
  }

  if (remembered) return std::unexpected(Error{std::move(*remembered)});
  if (!release) return std::unexpected(Error{std::string(kNoRelease)});
  // Only a strictly newer version counts: running 1.1.3 with a record of 1.1.3 gives no update.
  if (!(release->version > env.current_version)) return std::nullopt;

  auto download = choose_download(*release, platform_keys(values));
  // A newer release without an entry for this target and architecture is an error, not "no
  // update".
  if (!download) return std::unexpected(Error{std::move(download.error())});
  return Update{env.current_version,          std::move(release->version),
                std::move(release->pub_date), std::move(release->notes),
                std::move(download->url),     std::move(download->signature)};
}

}  // namespace

// Every job below is named before it is awaited: g++ 12 destroys a lambda written inside a
// `co_await` expression twice.

boost::asio::awaitable<std::expected<std::optional<Update>, Error>> Updater::check() const {
  // The `shared_ptr` is copied into the job, so the configuration outlives this coroutine while
  // the pool runs it.
  auto job = [config = config_]() -> std::expected<std::optional<Update>, Error> {
    try {
      return check_blocking(config->endpoints, config->environment);
    } catch (...) {
      return std::unexpected(Error{exception_text(std::current_exception())});
    }
  };
  // Suspends this task until a pool thread has run the job, so no worker blocks on the network.
  auto checked = co_await runtime_->spawn_blocking(job);
  co_return checked;
}

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>> Updater::download(
    Update update, OnChunk on_chunk, OnDownloadFinished on_finished) const {
  const std::shared_ptr<const Config> config = config_;
  auto job = [config, url = std::move(update.download_url), signature = std::move(update.signature),
              on_chunk = std::move(on_chunk),
              on_finished =
                  std::move(on_finished)]() -> std::expected<std::vector<std::uint8_t>, Error> {
    try {
      std::vector<std::uint8_t> buffer;
      // Hashed as it arrives, so that verifying costs little once the last piece is in.
      MinisignVerifier verifier(config->key, signature);
      std::optional<std::uint64_t> total;
      // Set for a non-2xx status. Returning false then skips the body, and the status becomes the
      // error after `http_get` returns.
      std::optional<long> refused;
      auto response = http_get(
          HttpRequest{url, "application/octet-stream", std::string(kUserAgent),
                      config->environment.ca_file},
          [&](const HttpResponse& r) {
            if (r.status < 200 || r.status > 299) {
              refused = r.status;
              return false;
            }
            if (auto length = r.header("Content-Length")) total = parse_content_length(*length);
            if (total) {
              // With an announced 200 MiB, 200 MiB is reserved and, being at least 8 MiB, large
              // pages are asked for. With 4 GiB, only 1 GiB is reserved and the vector grows past
              // it. With 2 MiB, no large pages are requested.
              buffer.reserve(static_cast<std::size_t>(std::min(*total, kMaxReserve)));
              if (buffer.capacity() >= kLargePagesFrom) {
                prefer_large_pages(buffer.data(), buffer.capacity());
              }
            }
            return true;
          },
          [&](std::span<const std::uint8_t> piece) {
            // Runs before the piece is stored; `total` is the same announced value on every call,
            // or none.
            if (on_chunk) on_chunk(piece.size(), total);
            buffer.insert(buffer.end(), piece.begin(), piece.end());
            verifier.update(piece);
          });
      // A transport failure takes precedence over a refused status.
      if (!response) return std::unexpected(Error{std::move(response.error())});
      if (refused) {
        return std::unexpected(
            Error{"Download request failed with status: " + status_text(*refused)});
      }
      // Called before verification, as the header promises, so it fires even for a file whose
      // signature then fails.
      if (on_finished) on_finished();
      if (auto verified = verifier.finish(buffer); !verified) {
        return std::unexpected(Error{std::move(verified.error())});
      }
      return buffer;
    } catch (...) {
      return std::unexpected(Error{exception_text(std::current_exception())});
    }
  };
  auto downloaded = co_await runtime_->spawn_blocking(job);
  co_return downloaded;
}

boost::asio::awaitable<std::expected<void, Error>> Updater::install(
    std::vector<std::uint8_t> bytes, OnInstallerStarted on_started) const {
  const std::shared_ptr<const Config> config = config_;
  // Shared, so that handing the job to the pool copies no file.
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  auto job = [shared]() -> std::expected<PreparedInstaller, std::string> {
    try {
      return prepare_installer(*shared);
    } catch (...) {
      return std::unexpected(exception_text(std::current_exception()));
    }
  };
  auto prepared = co_await runtime_->spawn_blocking(job);
  // Preparation failures return here, before anything is started, so `on_started` is never called
  // for them.
  if (!prepared) co_return std::unexpected(Error{std::move(prepared.error())});
  // Back on the worker that runs this task: the installer starts and the process ends here.
  start_and_exit(
      install_command(*prepared, config->environment.args, config->environment.system_root),
      [&](const std::expected<void, std::string>& started) {
        if (!on_started) return;
        if (started) {
          on_started({});
        } else {
          on_started(std::unexpected(Error{started.error()}));
        }
      });
}

boost::asio::awaitable<std::expected<void, Error>> Updater::download_and_install(
    Update update, OnChunk on_chunk, OnDownloadFinished on_finished,
    OnInstallerStarted on_started) const {
  auto downloading = download(std::move(update), std::move(on_chunk), std::move(on_finished));
  auto bytes = co_await std::move(downloading);
  // A failed or unverified download returns here, so `install` only ever receives bytes whose
  // signature matched.
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto installing = install(std::move(*bytes), std::move(on_started));
  auto installed = co_await std::move(installing);
  co_return installed;
}

}  // namespace platform::updater
