// The updater against a real HTTPS feed on 127.0.0.1 (python3's http.server over a test
// certificate authority made with openssl), with files signed by the minisign tool.

#include "platform/plugins/updater/updater.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/plugins/log/log.hpp"
#include "platform/plugins/updater/minisign.hpp"
#include "platform/plugins/updater/testing/support.hpp"
#include "platform/webapp/app.hpp"

namespace platform::updater {
namespace {

namespace t = platform::updater::testing;
using namespace std::chrono_literals;

// Spawns the task on the runtime's io context and blocks the test thread on a future. The
// 30-second limit turns a hung updater into a thrown error instead of a stalled test run.
// future.get() returns the task's value or rethrows what the task threw.
template <class T>
T run(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(rt.io(), std::move(task), boost::asio::use_future);
  if (future.wait_for(30s) != std::future_status::ready) {
    throw std::runtime_error("the updater did not finish in time");
  }
  return future.get();
}

// The key the updater looks up under "platforms" in a release record, made of the default target
// and arch joined by a dash. A record that lacks this key is refused for this host.
std::string platform_key() {
  return Environment::default_target() + "-" + Environment::default_arch();
}

// Builds release JSON with a single platform entry, the one for this host. Notes and date are
// fixed, so the tests compare update.body and update.date with these same texts.
std::string release(std::string_view version, const std::string& url,
                    const std::string& signature) {
  boost::json::object record{
      {"version", version},
      {"notes", "fixes"},
      {"pub_date", "2024-05-01T08:00:00Z"},
      {"platforms", {{platform_key(), {{"url", url}, {"signature", signature}}}}}};
  return boost::json::serialize(record);
}

// A 200 reply carrying the given body; only status and body are given.
t::FeedReply ok_json(std::string body) { return {200, std::move(body)}; }

// Collects what the download callbacks report. Each callback takes the mutex, since it may run on
// a runtime worker. The tests read the fields and call received() only after run() has returned.
struct Progress {
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
  int finished = 0;
  // chunks.size() as it was when the finish callback ran. It equals the final count only if no
  // chunk arrived after the finish.
  std::size_t chunks_at_finish = 0;

  // The callbacks capture `this`, so this Progress must outlive the download that is given them.
  OnChunk on_chunk() {
    return [this](std::size_t length, std::optional<std::uint64_t> total) {
      std::lock_guard lock(mutex);
      chunks.emplace_back(length, total);
    };
  }
  OnDownloadFinished on_finished() {
    return [this] {
      std::lock_guard lock(mutex);
      ++finished;
      chunks_at_finish = chunks.size();
    };
  }
  // Sums the chunk lengths, e.g. chunks of 16384 and 83616 bytes give 100000, the size
  // expect_download compares against.
  std::size_t received() {
    std::size_t sum = 0;
    for (const auto& [length, total] : chunks) sum += length;
    return sum;
  }
};

// Builds an Update by hand instead of through a check, so the download tests can name any URL and
// signature. The versions match the 1.1.3 to 1.2.0 step used elsewhere.
Update update_for(const std::string& url, const std::string& signature) {
  Update update;
  update.current_version = *webapp::SemVer::parse("1.1.3");
  update.version = *webapp::SemVer::parse("1.2.0");
  update.download_url = url;
  update.signature = signature;
  return update;
}

// One feed server, signing key, test CA and runtime are shared by every test of the suite and its
// subclass. They are created once, while routes are reset before each test.
class UpdaterFeed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = std::make_unique<t::SignedFeed>();
    runtime_ = std::make_unique<runtime::Runtime>(2, 2);
    // The log goes into the feed's directory once for the whole suite. log_text() returns the
    // entire file, earlier tests' lines included, so the tests search it for their line instead of
    // comparing it whole.
    auto logged = log::install({world_->dir.path() / "logs", "updater.log"});
    if (!logged) throw std::runtime_error(logged.error().message);
  }
  static void TearDownTestSuite() {
    world_.reset();
    runtime_.reset();
  }
  // Clears the routes and the recorded requests; EndpointsAreTriedInOrder counts requests after a
  // clear. A path left unrouted, such as "/missing", then gets an unsuccessful status.
  void SetUp() override { world_->feed.clear(); }

  static std::string log_text() {
    return t::read_file(world_->dir.path() / "logs" / "updater.log");
  }

  // A signed file served at `path`; returns the signature.
  static std::string serve_signed(const std::string& path, const std::string& bytes,
                                  bool legacy = false, bool no_length = false) {
    // Each call overwrites the same file, and the signature covers that file's bytes. The route
    // serves the bytes from memory, so rerouting the path afterwards serves bytes the signature
    // does not match.
    const auto file = world_->dir.path() / "signed.bin";
    t::write_file(file, bytes);
    world_->feed.route(path, {200, bytes, no_length});
    return world_->key.sign(file, legacy);
  }

  // The endpoints go through parse_settings as a JSON section, the same way the application config
  // does, so settings validation runs in every test. The default ca_file is the test CA, and
  // std::nullopt leaves the system authorities. The default argument is evaluated at each call,
  // after SetUpTestSuite has made world_.
  static Updater make_updater(std::vector<std::string> endpoints,
                              std::string_view current = "1.1.3",
                              std::optional<std::string> ca_file = world_->pki.ca_file.string()) {
    boost::json::object section{{"pubkey", world_->key.pubkey_base64()}};
    boost::json::array list;
    for (auto& e : endpoints) list.push_back(boost::json::string(e));
    section["endpoints"] = std::move(list);
    const boost::json::value value(std::move(section));
    auto settings = parse_settings(&value);
    if (!settings) throw std::runtime_error(settings.error().message);
    Environment env;
    env.current_version = *webapp::SemVer::parse(current);
    env.ca_file = std::move(ca_file);
    auto updater = Updater::create(*settings, std::move(env), *runtime_);
    if (!updater) throw std::runtime_error(updater.error().message);
    return *updater;
  }

  // The value is std::nullopt when the feed offers nothing newer; the error holds the message the
  // updater reports.
  static std::expected<std::optional<Update>, Error> check(const Updater& updater) {
    return run(*runtime_, updater.check());
  }

  // Downloads a signed file of 100 kB, with or without Content-Length, and checks what the
  // callbacks saw.
  static void expect_download(const Updater& updater, const std::string& url, bool legacy,
                              bool no_length) {
    // Byte i is i*7 truncated to a char, e.g. i = 37 gives 259, stored as 3. The content varies
    // along the file, so a dropped or reordered chunk changes the result. At 100 kB the body
    // arrives in several chunks.
    std::string bytes(100000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    SCOPED_TRACE(::testing::Message() << "legacy " << legacy << ", no length " << no_length);
    const std::string signature = serve_signed("/file", bytes, legacy, no_length);
    Progress progress;
    auto downloaded = run(*runtime_, updater.download(update_for(url, signature),
                                                      progress.on_chunk(), progress.on_finished()));
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_EQ(std::string(downloaded->begin(), downloaded->end()), bytes);
    // More than one chunk shows that progress is reported while the body streams, not once at the
    // end.
    EXPECT_GT(progress.chunks.size(), 1u);
    EXPECT_EQ(progress.received(), bytes.size());
    for (const auto& [length, total] : progress.chunks) {
      // Every chunk carries the Content-Length as its total, or std::nullopt when the server sends
      // none.
      EXPECT_EQ(total, no_length ? std::nullopt : std::optional<std::uint64_t>(bytes.size()));
    }
    EXPECT_EQ(progress.finished, 1);
    // The finish callback ran once, after the last chunk.
    EXPECT_EQ(progress.chunks_at_finish, progress.chunks.size());
  }

  static std::unique_ptr<t::SignedFeed> world_;
  static std::unique_ptr<runtime::Runtime> runtime_;
};

// Static members of the fixture, filled in SetUpTestSuite and emptied in TearDownTestSuite.
std::unique_ptr<t::SignedFeed> UpdaterFeed::world_;
std::unique_ptr<runtime::Runtime> UpdaterFeed::runtime_;

TEST_F(UpdaterFeed, CheckFillsTheEndpointAndReadsTheRecord) {
  // The path the updater must produce by filling {{target}}, {{arch}} and {{current_version}} in
  // the endpoint below.
  const std::string path = "/update/p/" + platform_key() + "/1.1.3";
  world_->feed.route(path, ok_json(release("1.2.0", world_->feed.url("/file"), "c2ln")));
  auto updater =
      make_updater({world_->feed.url("/update/p/{{target}}-{{arch}}/{{current_version}}")});

  auto checked = check(updater);
  ASSERT_TRUE(checked) << checked.error().message;
  ASSERT_TRUE(*checked);
  const Update& update = **checked;
  EXPECT_EQ(update.version.to_string(), "1.2.0");
  EXPECT_EQ(update.current_version.to_string(), "1.1.3");
  EXPECT_EQ(update.download_url, world_->feed.url("/file"));
  EXPECT_EQ(update.signature, "c2ln");
  EXPECT_EQ(update.date, "2024-05-01T08:00:00Z");
  EXPECT_EQ(update.body, "fixes");

  // A single request shows that a check fetches only the record, not the file it names.
  const auto requests = world_->feed.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, path);
  EXPECT_EQ(requests[0].accept, "application/json");
  EXPECT_FALSE(requests[0].user_agent.empty());
}

TEST_F(UpdaterFeed, NoUpdateFor204AndForVersionsNotNewer) {
  world_->feed.route("/204", {204, ""});
  world_->feed.route("/same", ok_json(release("1.1.3", world_->feed.url("/f"), "s")));
  world_->feed.route("/older", ok_json(release("1.0.9", world_->feed.url("/f"), "s")));
  world_->feed.route("/pre", ok_json(release("1.1.3-rc.1", world_->feed.url("/f"), "s")));
  // Not newer, so its missing platform entry is never looked at.
  world_->feed.route(
      "/older-elsewhere",
      ok_json(R"({"version":"1.0.0","platforms":{"plan9-mips":{"url":"https://x.test/",
               "signature":"s"}}})"));
  // A fresh updater at 1.1.3 for each path. A 204 reply, an equal version, an older version and a
  // pre-release of 1.1.3 each give "no update", not an error.
  for (const char* path : {"/204", "/same", "/older", "/pre", "/older-elsewhere"}) {
    auto checked = check(make_updater({world_->feed.url(path)}));
    ASSERT_TRUE(checked) << path << ": " << checked.error().message;
    EXPECT_FALSE(*checked) << path;
  }
  // A release ranks above its pre-releases; build metadata, compared last, still counts.
  auto over_pre_release = check(make_updater({world_->feed.url("/same")}, "1.1.3-rc.1"));
  ASSERT_TRUE(over_pre_release);
  EXPECT_TRUE(*over_pre_release);
  // "1.1.3+build.2" is taken as newer than 1.1.3, because build metadata is compared.
  world_->feed.route("/build", ok_json(release("1.1.3+build.2", world_->feed.url("/f"), "s")));
  auto with_build = check(make_updater({world_->feed.url("/build")}));
  ASSERT_TRUE(with_build);
  EXPECT_TRUE(*with_build);
}

TEST_F(UpdaterFeed, UnsuccessfulStatusGivesNoReleaseErrorAndLogs) {
  // "/missing" has no route, so the feed answers with an unsuccessful status. The caller gets a
  // fixed text, and the log names the status problem.
  auto checked = check(make_updater({world_->feed.url("/missing")}));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "Could not fetch a valid release JSON from the remote");
  EXPECT_NE(
      log_text().find("[ERROR] update endpoint did not respond with a successful status code\n"),
      std::string::npos)
      << log_text();
}

TEST_F(UpdaterFeed, UnreachableEndpointGivesTheTransportError) {
  // closed_port() gives a port with nothing listening. The transport's message varies by platform,
  // so only its presence is checked, and the log line must end with that same text.
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(t::closed_port()) + "/u";
  auto checked = check(make_updater({endpoint}));
  ASSERT_FALSE(checked);
  EXPECT_FALSE(checked.error().message.empty());
  EXPECT_NE(log_text().find("[ERROR] failed to check for updates: " + checked.error().message),
            std::string::npos)
      << log_text();
}

TEST_F(UpdaterFeed, UnreadableRecordNamesTheReason) {
  world_->feed.route("/no-version", ok_json(R"({"url":"https://x.test/","signature":"s"})"));
  auto checked = check(make_updater({world_->feed.url("/no-version")}));
  ASSERT_FALSE(checked);
  // The error is the record parser's own message, and the log line adds it after its prefix.
  EXPECT_EQ(checked.error().message, "missing field `version`");
  EXPECT_NE(
      log_text().find("[ERROR] failed to deserialize update response: missing field `version`"),
      std::string::npos);

  // The version is newer, so the platforms object is searched, and this host's key is absent. The
  // error lists the keys tried, here only platform_key().
  world_->feed.route("/elsewhere", ok_json(R"({"version":"9.0.0","platforms":{"plan9-mips":
               {"url":"https://x.test/","signature":"s"}}})"));
  auto elsewhere = check(make_updater({world_->feed.url("/elsewhere")}));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message, "None of the fallback platforms `[\"" + platform_key() +
                                           "\"]` were found in the response `platforms` object");
}

// The endpoint rules: a transport or record error is remembered and the next endpoint tried;
// a success forgets it; a body that is no JSON ends the check at once.
TEST_F(UpdaterFeed, EndpointsAreTriedInOrder) {
  const std::string unreachable = "https://127.0.0.1:" + std::to_string(t::closed_port()) + "/u";
  world_->feed.route("/good", ok_json(release("2.0.0", world_->feed.url("/f"), "s")));
  world_->feed.route("/bad-record", ok_json(R"({"url":"https://x.test/","signature":"s"})"));
  world_->feed.route("/not-json", ok_json("<html>maintenance</html>"));
  world_->feed.route("/204", {204, ""});

  // The unreachable endpoint's error is dropped once the second endpoint succeeds.
  auto recovered = check(make_updater({unreachable, world_->feed.url("/good")}));
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_TRUE(*recovered);

  // The record error from the first endpoint outlasts the unsuccessful status of the second and is
  // what the caller sees.
  auto remembered =
      check(make_updater({world_->feed.url("/bad-record"), world_->feed.url("/missing")}));
  ASSERT_FALSE(remembered);
  EXPECT_EQ(remembered.error().message, "missing field `version`");

  // A 204 from the second endpoint counts as success with no update, so the first endpoint's
  // failure is forgotten.
  auto no_content = check(make_updater({world_->feed.url("/missing"), world_->feed.url("/204")}));
  ASSERT_TRUE(no_content);
  EXPECT_FALSE(*no_content);

  // Clears the requests recorded so far, so the count below covers only this last check.
  world_->feed.clear();
  world_->feed.route("/not-json", ok_json("<html>maintenance</html>"));
  world_->feed.route("/good", ok_json(release("2.0.0", world_->feed.url("/f"), "s")));
  auto not_json = check(make_updater({world_->feed.url("/not-json"), world_->feed.url("/good")}));
  ASSERT_FALSE(not_json);
  EXPECT_FALSE(not_json.error().message.empty());
  EXPECT_EQ(world_->feed.requests().size(), 1u)
      << "no endpoint is tried after a body that is no JSON";
}

// OpenSSL says "certificate", Schannel "CertGetCertificateChain".
bool names_a_certificate(std::string text) {
  // Lowercasing lets "CertGetCertificateChain" match "certificate".
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("certificate") != std::string::npos;
}

// Neither the system's authorities nor a bundle of them know the test CA.
TEST_F(UpdaterFeed, CertificatesAreVerifiedAgainstTheGivenAuthorities) {
  world_->feed.route("/good", ok_json(release("2.0.0", world_->feed.url("/f"), "s")));
  // A bundle of public authorities passed as ca_file; the test CA is not in it, so the handshake
  // must fail.
  const auto bundle = t::host_file("/etc/ssl/certs/ca-certificates.crt").string();
  auto checked = check(make_updater({world_->feed.url("/good")}, "1.1.3", bundle));
  ASSERT_FALSE(checked);
  EXPECT_TRUE(names_a_certificate(checked.error().message)) << checked.error().message;
}

TEST_F(UpdaterFeed, CertificatesAreVerifiedAgainstTheSystemAuthorities) {
#ifdef _WIN32
  GTEST_SKIP() << "Schannel under Wine accepts any certificate when it uses the system store";
#endif
  world_->feed.route("/good", ok_json(release("2.0.0", world_->feed.url("/f"), "s")));
  // std::nullopt gives no CA file, so verification uses only the system's authorities.
  auto checked = check(make_updater({world_->feed.url("/good")}, "1.1.3", std::nullopt));
  ASSERT_FALSE(checked);
  EXPECT_TRUE(names_a_certificate(checked.error().message)) << checked.error().message;
}

TEST_F(UpdaterFeed, CreateRefusesUnusableSettings) {
  Environment env;
  env.current_version = *webapp::SemVer::parse("1.1.3");
  // Each Settings is {endpoints, pubkey}, paired with a part of the expected message. The cases
  // are: no endpoints, plain HTTP, an empty key, and base64 text that is no key.
  const std::pair<Settings, std::string_view> cases[] = {
      {{{}, world_->key.pubkey_base64()}, "the updater has no endpoints"},
      {{{"http://127.0.0.1/u"}, world_->key.pubkey_base64()}, "does not use HTTPS"},
      {{{"https://127.0.0.1/u"}, ""}, "public key is unusable"},
      {{{"https://127.0.0.1/u"}, t::base64("untrusted comment: x\nnot a key\n")},
       "public key is unusable"},
  };
  for (const auto& [settings, error] : cases) {
    auto updater = Updater::create(settings, env, *runtime_);
    ASSERT_FALSE(updater) << error;
    EXPECT_NE(updater.error().message.find(error), std::string::npos) << updater.error().message;
  }
}

TEST_F(UpdaterFeed, ParseSettingsRefusesSectionsOfTheWrongShape) {
  // In order: a non-object section, endpoints given as a string, a non-string endpoint, an
  // unparseable URL and a non-string pubkey.
  const char* bad[] = {R"([])", R"({"endpoints":"https://a.test/"})", R"({"endpoints":[1]})",
                       R"({"endpoints":["not a url"]})", R"({"pubkey":5})"};
  for (const char* text : bad) {
    const auto value = boost::json::parse(text);
    EXPECT_FALSE(parse_settings(&value)) << text;
  }
  // A missing section is not an error and gives empty settings. Updater::create then refuses it
  // for having no endpoints.
  auto none = parse_settings(nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->endpoints.empty());
  const auto braces =
      boost::json::parse(R"({"endpoints":["https://a.test/{{target}}?v={{arch}}"]})");
  auto parsed = parse_settings(&braces);
  ASSERT_TRUE(parsed);
  // The stored endpoint is the URL parser's form. Braces in the path come back percent-encoded,
  // and those in the query stay as written.
  EXPECT_EQ(parsed->endpoints.front(), "https://a.test/%7B%7Btarget%7D%7D?v={{arch}}");
}

TEST_F(UpdaterFeed, DownloadsVerifiedFilesPieceByPiece) {
  auto updater = make_updater({world_->feed.url("/u")});
  // Both signature formats that the signing tool writes must verify.
  for (bool legacy : {false, true}) {
    expect_download(updater, world_->feed.url("/file"), legacy, /*no_length=*/false);
  }
  const auto requests = world_->feed.requests();
  ASSERT_FALSE(requests.empty());
  // Download requests ask for binary content, while checks ask for JSON.
  EXPECT_EQ(requests.back().accept, "application/octet-stream");
}

TEST_F(UpdaterFeed, DownloadsABodyThatEndsWithTheConnection) {
#ifdef _WIN32
  GTEST_SKIP() << "Schannel under Wine reports no TLS close_notify, so curl takes every body "
                  "that ends with the connection for a truncated one";
#endif
  auto updater = make_updater({world_->feed.url("/u")});
  for (bool legacy : {false, true}) {
    expect_download(updater, world_->feed.url("/file"), legacy, /*no_length=*/true);
  }
}

TEST_F(UpdaterFeed, DownloadFailuresCarryTheirTexts) {
  auto updater = make_updater({world_->feed.url("/u")});

  Progress refused;
  world_->feed.route("/gone", {404, "not here"});
  // A 404 fails before any body is handed on. No chunk is reported and the finish callback never
  // runs, and the message includes the reason phrase.
  auto missing = run(*runtime_, updater.download(update_for(world_->feed.url("/gone"), "s"),
                                                 refused.on_chunk(), refused.on_finished()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Download request failed with status: 404 Not Found");
  EXPECT_TRUE(refused.chunks.empty());
  EXPECT_EQ(refused.finished, 0);

  // Signed for other bytes: received in full, then refused by the verifier.
  const std::string signature = serve_signed("/file", "the signed bytes");
  // Replaces the route that serve_signed just set, so the served bytes differ from the signed
  // file.
  world_->feed.route("/file", {200, "other bytes"});
  Progress tampered;
  auto bad = run(*runtime_, updater.download(update_for(world_->feed.url("/file"), signature),
                                             tampered.on_chunk(), tampered.on_finished()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, kInvalidSignature);
  // The finish callback ran, so verification happens after the whole body has arrived.
  EXPECT_EQ(tampered.finished, 1);

  // Plain HTTP is refused before any connection is made.
  auto insecure = run(
      *runtime_, updater.download(
                     update_for("http://127.0.0.1:" + std::to_string(world_->feed.port()) + "/file",
                                signature),
                     {}, {}));
  ASSERT_FALSE(insecure);
  EXPECT_NE(insecure.error().message.find("http"), std::string::npos) << insecure.error().message;
}

TEST_F(UpdaterFeed, InstallRefusesWhatIsNoInstaller) {
  auto updater = make_updater({world_->feed.url("/u")});
  // Correctly signed, so the failure below comes from the installer check, not from verification.
  const std::string signature = serve_signed("/script", "#!/bin/sh\necho hi\n");
  Progress progress;
  auto installed = run(
      *runtime_, updater.download_and_install(update_for(world_->feed.url("/script"), signature),
                                              progress.on_chunk(), progress.on_finished()));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "invalid updater binary format");
  EXPECT_EQ(progress.finished, 1);
}

// The plug-in's commands through a real application (no window, so no display).
class UpdaterCommands : public UpdaterFeed {
 protected:
  void SetUp() override {
    UpdaterFeed::SetUp();
    webapp::Context context;
    // Both the config version and the package version are 1.1.3, the value the check answers as
    // "currentVersion".
    context.config.version = "1.1.3";
    context.package.version = *webapp::SemVer::parse("1.1.3");
    context.config.plugins["updater"] = boost::json::object{
        {"endpoints", boost::json::array{boost::json::string(world_->feed.url("/feed"))}},
        {"pubkey", world_->key.pubkey_base64()}};
    auto plugin = std::make_unique<UpdaterPlugin>();
    // The raw pointer is taken before ownership moves into the builder. It stays valid as long as
    // app_ holds the application.
    plugin_ = plugin.get();
    webapp::Builder builder;
    builder.plugin(std::move(plugin)).args({"/opt/lensdeck/program", "first"});
    auto app = builder.build(std::move(context));
    if (!app) throw std::runtime_error(app.error().message);
    app_.emplace(std::move(*app));
    // Set after the application is built and before any command runs. It names the test CA, as the
    // plugin is given no CA file of its own.
    ca_env_.emplace("SSL_CERT_FILE", world_->pki.ca_file.string());
  }

  // A command's task may still hold a handle for a moment after it answered. The last handle
  // must go here, on the thread that built the application: dropped on a worker, the
  // framework leaves the window backend to the process.
  void TearDown() override {
    // Polls every millisecond for up to 10 s until the fixture holds the only handle. After the
    // deadline it resets anyway.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (app_->inner().use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    app_.reset();
  }

  webapp::CommandResult call(std::string_view command, boost::json::value args) {
    // The callback holds its own copy of the shared promise, so a late answer after a timeout
    // still has a live promise to fill.
    auto promise = std::make_shared<std::promise<webapp::CommandResult>>();
    auto future = promise->get_future();
    const webapp::Invocation invocation{"updater", command, args, "main", "main", nullptr};
    const bool known = plugin_->invoke(*app_, invocation, [promise](webapp::CommandResult r) {
      promise->set_value(std::move(r));
    });
    // invoke() returns false for a command the plugin does not know, and then no answer will come.
    if (!known) return std::unexpected(std::string("unknown command"));
    if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("no answer");
    return future.get();
  }

  UpdaterPlugin* plugin_ = nullptr;
  std::optional<webapp::App> app_;
  std::optional<t::ScopedEnv> ca_env_;
};

TEST_F(UpdaterCommands, CheckAnswersNullOrTheUpdate) {
  world_->feed.route("/feed", {204, ""});
  // A 204 feed makes the command answer JSON null instead of an object.
  auto none = call("check", boost::json::object{});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());

  world_->feed.route("/feed", ok_json(release("1.4.0", world_->feed.url("/file"), "s")));
  auto found = call("check", boost::json::object{});
  ASSERT_TRUE(found) << found.error();
  const auto& answer = found->as_object();
  // "rid" is the resource id that the download and install commands take to find this update.
  EXPECT_TRUE(answer.at("rid").is_number());
  EXPECT_EQ(answer.at("version"), "1.4.0");
  EXPECT_EQ(answer.at("currentVersion"), "1.1.3");
  EXPECT_EQ(answer.at("date"), "2024-05-01T08:00:00Z");
  EXPECT_EQ(answer.at("body"), "fixes");

  world_->feed.route("/feed", {500, ""});
  auto failed = call("check", boost::json::object{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not fetch a valid release JSON from the remote");
  // Any other command name is refused.
  EXPECT_FALSE(call("no_such_command", boost::json::object{}));
}

TEST_F(UpdaterCommands, DownloadThenInstallByResourceId) {
  const std::string signature = serve_signed("/file", "not an installer");
  world_->feed.route("/feed", ok_json(release("1.4.0", world_->feed.url("/file"), signature)));
  auto found = call("check", boost::json::object{});
  ASSERT_TRUE(found && found->is_object()) << (found ? "" : found.error());
  const boost::json::value rid = found->as_object().at("rid");

  // Installing an update that was not downloaded first is refused with its own message.
  auto early = call("install", boost::json::object{{"rid", rid}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "the update has not been downloaded");

  auto downloaded = call("download", boost::json::object{{"rid", rid}});
  ASSERT_TRUE(downloaded) << downloaded.error();
  // The download succeeds with a null answer, and the install that follows fails on the file's
  // format.
  EXPECT_TRUE(downloaded->is_null());
  auto installed = call("install", boost::json::object{{"rid", rid}});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "invalid updater binary format");

  auto both = call("download_and_install", boost::json::object{{"rid", rid}});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "invalid updater binary format");

  // An unknown id, a negative number, a string and null are each refused as an rid.
  for (const boost::json::value& bad : {boost::json::value(999), boost::json::value(-1),
                                        boost::json::value("1"), boost::json::value(nullptr)}) {
    auto refused = call("download", boost::json::object{{"rid", bad}});
    EXPECT_FALSE(refused) << boost::json::serialize(bad);
  }
}

}  // namespace
}  // namespace platform::updater
