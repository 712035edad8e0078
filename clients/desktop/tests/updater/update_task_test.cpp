// The update task's lines and exit, watched from outside: the harness runs
// `lensdeck::check_for_update` against a local HTTPS feed on 127.0.0.1 whose certificate
// authority it trusts through SSL_CERT_FILE.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <memory>

#include "platform/plugins/updater/testing/support.hpp"
#include "platform/plugins/updater/updater.hpp"

namespace {

namespace t = platform::updater::testing;
using platform::updater::Environment;

// Endpoint template with placeholders that the task fills in itself; `feed_path` spells out the
// expansion the task is expected to request, so routes registered there are the ones it hits.
constexpr std::string_view kTemplate =
    "/update/tidewarden/lensdeck-desktop/{{target}}-{{arch}}/{{current_version}}";

// Uses the platform defaults for target and arch, and 1.1.3 as the current version. The
// `same_version` case depends on 1.1.3 being what the harness reports: a release of 1.1.3 counts
// as no update.
std::string feed_path() {
  return "/update/tidewarden/lensdeck-desktop/" + Environment::default_target() + "-" +
         Environment::default_arch() + "/1.1.3";
}

// One release object with exactly the three keys version, url and signature. Each case varies one
// of them, or drops one by writing its JSON by hand.
std::string flat_release(std::string_view version, const std::string& url,
                         const std::string& signature) {
  return boost::json::serialize(
      boost::json::object{{"version", version}, {"url", url}, {"signature", signature}});
}

class UpdateTask : public ::testing::Test {
 protected:
  // One signed feed (directory, certificate authority, signing key, HTTPS feed) is shared by the
  // whole suite. The fake msiexec sits under `dir/windows`, which `run_task` passes as SYSTEMROOT,
  // so an install starts it instead of a real installer.
  static void SetUpTestSuite() {
    world_ = std::make_unique<t::SignedFeed>();
    t::install_fake_msiexec(world_->dir.path() / "windows");
  }
  static void TearDownTestSuite() { world_.reset(); }

  // Clearing the feed keeps one test's routes and recorded requests out of the next. `counter_`
  // gives each test a fresh directory (tmp-0, tmp-1, ...), which `run_task` uses for TMPDIR, the
  // record file and the logs.
  void SetUp() override {
    world_->feed.clear();
    tmp_ = world_->dir.path() / ("tmp-" + std::to_string(counter_++));
    std::filesystem::create_directories(tmp_);
  }

  // A config with a single endpoint and the suite key's public half, in the shape the task reads
  // as its "updater" section.
  static std::string section(std::string_view endpoint) {
    return boost::json::serialize(
        boost::json::object{{"endpoints", boost::json::array{boost::json::string(endpoint)}},
                            {"pubkey", world_->key.pubkey_base64()}});
  }

  // Runs the task once with `config` as the "updater" section (none for nullopt).
  t::Outcome run_task(std::optional<std::string> config,
                      const std::vector<std::string>& args = {"tidewarden-lensdeck://embedded"},
                      const std::string& harness = LENSDECK_UPDATE_TASK_HARNESS) {
    // The harness path becomes argv[0]. The default argument is the link that the install test
    // later finds quoted in LAUNCHAPPARGS.
    std::vector<std::string> argv = {harness};
    argv.insert(argv.end(), args.begin(), args.end());
    // SSL_CERT_FILE makes the harness trust the feed's local certificate authority. A nullopt
    // config is passed on as is, which `run_task` documents as meaning no section.
    return t::run_process(argv, {{"SSL_CERT_FILE", world_->pki.ca_file.string()},
                                 {"SYSTEMROOT", (world_->dir.path() / "windows").string()},
                                 {"TMPDIR", tmp_.string()},
                                 {"LENSDECK_TEST_RECORD", record().string()},
                                 {"LENSDECK_TEST_LOG_DIR", (tmp_ / "logs").string()},
                                 {"LENSDECK_TEST_UPDATER_CONFIG", std::move(config)}});
  }

  // Points the task at the shared feed through the template, so its request path should equal
  // `feed_path()`.
  t::Outcome run_task_on_feed() { return run_task(section(world_->feed.url(kTemplate))); }

 public:
  // Public and static so that the `FeedCase` lambdas, which only get an `UpdateTask&`, can route
  // the shared feed.
  static t::Feed& feed() { return world_->feed; }

  // Serves `bytes`, signed with the configured key, at `path`; returns the signature.
  std::string serve_signed(const std::string& path, const std::string& bytes) {
    const auto file = tmp_ / "signed.bin";
    t::write_file(file, bytes);
    world_->feed.route(path, {200, bytes});
    return world_->key.sign(file);
  }

 protected:
  // Returns an empty string when the task wrote no log, so a search in it fails with npos instead
  // of throwing.
  std::string log_text() const {
    const auto file = tmp_ / "logs" / "updater.log";
    return std::filesystem::exists(file) ? t::read_file(file) : std::string();
  }
  std::filesystem::path record() const { return tmp_ / "record"; }

  static std::unique_ptr<t::SignedFeed> world_;
  static int counter_;
  std::filesystem::path tmp_;
};

std::unique_ptr<t::SignedFeed> UpdateTask::world_;
int UpdateTask::counter_ = 0;

// The harness exits with 3 once the task has ended on its own.
constexpr int kTaskEnded = 3;

// Covers three configs: no section, an empty endpoint list, and a key that decodes but is not a
// minisign key. Each must end the task with the same single stdout line and empty stderr. The
// final check shows none of them reached the network.
TEST_F(UpdateTask, WithoutAUsableConfigurationSaysSoOnly) {
  const std::optional<std::string> configs[] = {
      std::nullopt,
      R"({"endpoints":[],"pubkey":"x"})",
      boost::json::serialize(boost::json::object{
          {"endpoints", boost::json::array{boost::json::string(world_->feed.url(kTemplate))}},
          {"pubkey", t::base64("not a minisign key")}}),
  };
  for (const auto& config : configs) {
    auto outcome = run_task(config);
    EXPECT_EQ(outcome.exit_status, kTaskEnded) << outcome.err;
    EXPECT_EQ(outcome.out, "updater not properly configured\n");
    EXPECT_EQ(outcome.err, "");
  }
  EXPECT_TRUE(world_->feed.requests().empty());
}

// One scenario for `UpdateTaskOutcomes`. `name` becomes the test's suffix and its printed
// parameter; `out` and `err` are matched exactly.
struct FeedCase {
  const char* name;
  // Routes the feed; gets the fixture to sign files with the configured key.
  std::function<void(UpdateTask&)> serve;
  const char* out;
  const char* err;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const FeedCase& c, std::ostream* out) { *out << c.name; }

class UpdateTaskOutcomes : public UpdateTask, public ::testing::WithParamInterface<FeedCase> {};

// Besides the exact lines, every case must leave no record file (no installer started), and its
// first request must be the expanded template path.
TEST_P(UpdateTaskOutcomes, PrintsExactlyTheseLines) {
  GetParam().serve(*this);
  auto outcome = run_task_on_feed();
  EXPECT_EQ(outcome.exit_status, kTaskEnded);
  EXPECT_EQ(outcome.out, GetParam().out);
  EXPECT_EQ(outcome.err, GetParam().err);
  EXPECT_FALSE(std::filesystem::exists(record())) << "an installer was started";
  const auto requests = world_->feed.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().path, feed_path());
}

INSTANTIATE_TEST_SUITE_P(
    Feed, UpdateTaskOutcomes,
    ::testing::Values(
        FeedCase{"no_content",
                 [](UpdateTask&) {
                   // 204 with an empty body is taken as no update.
                   UpdateTask::feed().route(feed_path(), {204, ""});
                 },
                 "lensdeck update not found\n", ""},
        FeedCase{"same_version",
                 [](UpdateTask&) {
                   auto& feed = UpdateTask::feed();
                   // The url is never served: a release no newer than the current one must not be
                   // downloaded.
                   feed.route(feed_path(), {200, flat_release("1.1.3", feed.url("/f"), "s")});
                 },
                 "lensdeck update not found\n", ""},
        FeedCase{"older_version",
                 [](UpdateTask&) {
                   auto& feed = UpdateTask::feed();
                   feed.route(feed_path(), {200, flat_release("1.0.0", feed.url("/f"), "s")});
                 },
                 "lensdeck update not found\n", ""},
        FeedCase{"endpoint_404", [](UpdateTask&) {}, "",
                 "failed to request lensdeck update: Could not fetch a valid release JSON from "
                 "the remote\n"},
        FeedCase{
            "reply_without_version",
            [](UpdateTask&) {
              auto& feed = UpdateTask::feed();
              // Valid JSON that lacks `version`; the parse error text is expected verbatim on
              // stderr.
              feed.route(feed_path(), {200, R"({"url":"https://127.0.0.1/","signature":"s"})"});
            },
            "", "failed to request lensdeck update: missing field `version`\n"},
        FeedCase{"download_404",
                 [](UpdateTask&) {
                   auto& feed = UpdateTask::feed();
                   // Nothing is routed at /gone, so the download itself fails while the release
                   // reply is fine.
                   feed.route(feed_path(), {200, flat_release("1.2.0", feed.url("/gone"), "s")});
                 },
                 "",
                 "failed to apply update: Download request failed with status: 404 Not Found\n"},
        FeedCase{
            "file_not_matching_its_signature",
            [](UpdateTask& fixture) {
              auto& feed = UpdateTask::feed();
              const std::string signature = fixture.serve_signed("/file", "signed");
              // Replaces the route signed a line earlier: the task downloads installer-looking
              // bytes that do not match the signature.
              feed.route("/file", {200, t::msi_bytes("replaced")});
              feed.route(feed_path(), {200, flat_release("1.2.0", feed.url("/file"), signature)});
            },
            "", "failed to apply update: The signature verification failed\n"},
        FeedCase{
            "file_that_is_no_installer",
            [](UpdateTask& fixture) {
              auto& feed = UpdateTask::feed();
              // The signature matches, so the failure can only come from the file not being an
              // installer format.
              const std::string signature = fixture.serve_signed("/file", "#!/bin/sh\nexit 0\n");
              feed.route(feed_path(), {200, flat_release("1.2.0", feed.url("/file"), signature)});
            },
            "", "failed to apply update: invalid updater binary format\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// No route is set, the same setup as the `endpoint_404` case; this checks the log under
// LENSDECK_TEST_LOG_DIR instead of the printed lines.
TEST_F(UpdateTask, EndpointAnswering404IsLogged) {
  auto outcome = run_task_on_feed();
  EXPECT_EQ(outcome.exit_status, kTaskEnded);
  EXPECT_NE(log_text().find("[ERROR] update endpoint did not respond with a successful status "
                            "code\n"),
            std::string::npos)
      << log_text();
}

TEST_F(UpdateTask, UnreachableEndpointGivesTheNetworkError) {
  // A port with nothing listening. The network error text varies by system, so only its form is
  // checked.
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(t::closed_port()) + "/u";
  auto outcome = run_task(section(endpoint));
  EXPECT_EQ(outcome.exit_status, kTaskEnded);
  EXPECT_EQ(outcome.out, "");
  const std::string prefix = "failed to request lensdeck update: ";
  ASSERT_TRUE(outcome.err.starts_with(prefix)) << outcome.err;
  ASSERT_TRUE(outcome.err.ends_with("\n"));
  // Longer than prefix plus newline, so some reason follows the prefix.
  EXPECT_GT(outcome.err.size(), prefix.size() + 1);
  // The first line feed is the last character: the error fits on one line.
  EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line";
}

TEST_F(UpdateTask, InstallStartsTheInstallerAndEndsWithStatusZero) {
  const std::string package = t::msi_bytes("release 1.2.0");
  const std::string signature = serve_signed("/releases/1.2.0.msi", package);
  world_->feed.route(
      feed_path(),
      {200, flat_release("1.2.0", world_->feed.url("/releases/1.2.0.msi"), signature)});

  auto outcome = run_task_on_feed();
  // A successful install ends with 0, not `kTaskEnded`.
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "lensdeck update installed\n");
  EXPECT_EQ(outcome.err, "");

  std::vector<std::filesystem::path> packages;
  // The package is downloaded into TMPDIR, which is `tmp_`. Exactly one `.msi` must be there,
  // holding the served bytes.
  for (const auto& entry : std::filesystem::directory_iterator(tmp_)) {
    if (entry.path().extension() == ".msi") packages.push_back(entry.path());
  }
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(t::read_file(packages[0]), package);
  // The fake msiexec recorded its own argv. The expected list is the System32 msiexec under
  // SYSTEMROOT, the downloaded package, the install flags, and the task's argument quoted inside
  // LAUNCHAPPARGS.
  EXPECT_EQ(t::recorded_argv(record()),
            (std::vector<std::string>{
                (world_->dir.path() / "windows" / "System32" / "msiexec.exe").string(), "/i",
                packages[0].string(), "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
                "LAUNCHAPPARGS=\"tidewarden-lensdeck://embedded\""}));
}

TEST_F(UpdateTask, InstallerThatCannotStartIsNotReportedInstalled) {
  // An executable installer is started itself; this one is no program the system can run.
  const std::string signature = serve_signed("/releases/1.2.0.exe", "MZ not a program");
  world_->feed.route(
      feed_path(),
      {200, flat_release("1.2.0", world_->feed.url("/releases/1.2.0.exe"), signature)});

  auto outcome = run_task_on_feed();
  // The task still ends as after an install, with 0, but reports the start failure on stderr
  // instead of "installed".
  EXPECT_EQ(outcome.exit_status, 0) << "an install ends the program either way";
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "failed to apply update: failed to start the installer: Exec format error\n");
}

// Where libcurl and libzip live in a module of their own, a program without it reports the
// failure through the task's own lines instead of crashing.
TEST_F(UpdateTask, MissingNetworkModuleFailsTheCheckWithItsReason) {
  // The macro is empty when the module is linked in, and then there is nothing to miss.
  if (std::string_view(LENSDECK_UPDATER_NET_FILE).empty())
    GTEST_SKIP() << "the module is linked in";
  // A copy of the harness alone in a directory has no module file beside it. The expected error
  // names the path next to that copy.
  const auto alone = tmp_ / "alone";
  std::filesystem::create_directories(alone);
  std::filesystem::copy_file(LENSDECK_UPDATE_TASK_HARNESS, alone / "update_task_harness");
  // Routed only so that a request, if one were made, would get an answer. The last check expects
  // none at all.
  world_->feed.route(feed_path(), {204, ""});

  auto outcome = run_task(section(world_->feed.url(kTemplate)), {"tidewarden-lensdeck://embedded"},
                          (alone / "update_task_harness").string());
  EXPECT_EQ(outcome.exit_status, kTaskEnded) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "failed to request lensdeck update: the updater's network module cannot "
            "be loaded: " +
                (alone / LENSDECK_UPDATER_NET_FILE).string() +
                ": cannot open shared object file: No such file or directory\n");
  EXPECT_TRUE(world_->feed.requests().empty());
}

}  // namespace
