// A successful install from outside: the probe program downloads a signed installer from a
// local HTTPS feed, starts it and ends with status 0. The Windows Installer under $SYSTEMROOT
// is a script that records its argument list.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>

#include "platform/plugins/updater/testing/support.hpp"
#include "platform/plugins/updater/updater.hpp"

namespace platform::updater {
namespace {

namespace t = platform::updater::testing;

// The probe program's path, as host_file gives it for the name fixed at build time.
std::string probe() { return t::host_file(LENSDECK_UPDATER_PROBE).string(); }

// What the probe's environment changes: the feed's authority, the Windows folder and the
// temporary folder.
std::map<std::string, std::optional<std::string>> probe_env(const t::SignedFeed& world,
                                                            const std::filesystem::path& tmp,
                                                            const std::filesystem::path& record) {
  // SSL_CERT_FILE makes the probe trust the feed's test authority; SYSTEMROOT points to the folder
  // holding the recording script in msiexec's place; the record variable names the file that
  // script writes.
  return {{"SSL_CERT_FILE", world.pki.ca_file.string()},
          {"SYSTEMROOT", (world.dir.path() / "windows").string()},
          {t::kTempFolderVariable, tmp.string()},
          {"LENSDECK_TEST_RECORD", record.string()}};
}

class InstallProcess : public ::testing::Test {
 protected:
  // One feed and key serve the whole suite; the script taking msiexec's place is installed once,
  // except on Windows builds.
  static void SetUpTestSuite() {
    world_ = std::make_unique<t::SignedFeed>();
#ifndef _WIN32
    t::install_fake_msiexec(world_->dir.path() / "windows");
#endif
  }
  static void TearDownTestSuite() { world_.reset(); }

  void SetUp() override { fresh_tmp(); }

  // Each test, and each round inside a test, gets a new numbered folder, so installers() sees only
  // that run's files; counter_ is static so numbers never repeat in the suite.
  void fresh_tmp() {
    tmp_ = world_->dir.path() / ("tmp-" + std::to_string(counter_++));
    std::filesystem::create_directories(tmp_);
    record_ = tmp_ / "record";
  }

  // Serves `bytes` as release 1.2.0 and runs the probe with `args` as its own arguments.
  t::Outcome update_with(const std::string& bytes, const std::vector<std::string>& args) {
    const auto file = tmp_ / "release.bin";
    t::write_file(file, bytes);
    // The signature covers exactly the bytes served, so the probe's verification passes.
    const std::string signature = world_->key.sign(file);
    world_->feed.route("/file", {200, bytes});
    boost::json::object record{
        {"version", "1.2.0"}, {"url", world_->feed.url("/file")}, {"signature", signature}};
    world_->feed.route("/feed", {200, boost::json::serialize(record)});
    // The probe takes the feed URL and public key first; `args` follow as its own arguments, which
    // must reach the installer.
    std::vector<std::string> argv = {probe(), world_->feed.url("/feed"),
                                     world_->key.pubkey_base64()};
    argv.insert(argv.end(), args.begin(), args.end());
    return t::run_process(argv, probe_env(*world_, tmp_, record_));
  }

  // The files the updater wrote under the probe's temporary folder.
  std::vector<std::filesystem::path> installers() const {
    std::vector<std::filesystem::path> found;
    // Searched recursively because an extracted installer sits one directory deeper than a written
    // one.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp_)) {
      const auto ext = entry.path().extension();
      if (entry.is_regular_file() && (ext == ".msi" || ext == ".exe"))
        found.push_back(entry.path());
    }
    return found;
  }

  static std::unique_ptr<t::SignedFeed> world_;
  static int counter_;
  std::filesystem::path tmp_;
  std::filesystem::path record_;
};

std::unique_ptr<t::SignedFeed> InstallProcess::world_;
int InstallProcess::counter_ = 0;

TEST_F(InstallProcess, PackageStartsMsiexecPassivelyAndTheProgramEnds) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine gives every process its own SystemRoot, so no stand-in can take the "
                  "Windows Installer's place; the Windows program's end-to-end test starts the "
                  "real one";
#endif
  const std::string package = t::msi_bytes("a package");
  // Once with a bare package and once with it inside an archive next to a text file; both must
  // produce the same msiexec call.
  for (const auto& bytes :
       {package, t::zip_bytes({{"notes.txt", "n"}, {"x/setup.msi", package}})}) {
    fresh_tmp();
    auto outcome = update_with(bytes, {"tidewarden-lensdeck://embedded", "two words"});
    EXPECT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out, "finished\nstarted\n");
    const auto written = installers();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(t::read_file(written[0]), package);
    // The recorded list shows the plain URL bare and "two words" quoted, then its quotes doubled,
    // inside LAUNCHAPPARGS.
    EXPECT_EQ(t::recorded_argv(record_),
              (std::vector<std::string>{
                  (world_->dir.path() / "windows" / "System32" / "msiexec.exe").string(), "/i",
                  written[0].string(), "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
                  "LAUNCHAPPARGS=\"tidewarden-lensdeck://embedded \"\"two words\"\"\""}));
  }
}

TEST_F(InstallProcess, EndsWithStatusZeroAlsoWhenTheInstallerCannotStart) {
  // An executable installer is started itself; here it is no program the system can run.
  const std::string executable = "MZ not really a program";
  auto outcome = update_with(executable, {});
  // Status 0 although the start failed, since start_and_exit ends the same way either way.
  EXPECT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
#ifdef _WIN32
  // The reason is the system's own text, with the file in place of its "%1".
  EXPECT_TRUE(outcome.out.starts_with("finished\nerror: failed to start the installer: "))
      << outcome.out;
  EXPECT_EQ(outcome.out.find("%1"), std::string::npos) << outcome.out;
#else
  // Elsewhere the reason is strerror's text for ENOEXEC.
  EXPECT_EQ(outcome.out, "finished\nerror: failed to start the installer: Exec format error\n");
#endif
  // The installer file stays: nothing removes it once it was written.
  const auto written = installers();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].extension(), ".exe");
  EXPECT_EQ(t::read_file(written[0]), executable);
}

TEST_F(InstallProcess, FailedVerificationStartsNothing) {
  // The signature covers other bytes than the package served, so the download must be refused.
  const auto file = tmp_ / "other.bin";
  t::write_file(file, "signed bytes");
  const std::string signature = world_->key.sign(file);
  world_->feed.route("/file", {200, t::msi_bytes("unsigned package")});
  boost::json::object record{
      {"version", "1.2.0"}, {"url", world_->feed.url("/file")}, {"signature", signature}};
  world_->feed.route("/feed", {200, boost::json::serialize(record)});
  auto outcome = t::run_process({probe(), world_->feed.url("/feed"), world_->key.pubkey_base64()},
                                probe_env(*world_, tmp_, record_));
  // Status 1, no installer file and no record: nothing was written or started.
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.out, "finished\nerror: The signature verification failed\n");
  EXPECT_TRUE(installers().empty());
  EXPECT_FALSE(std::filesystem::exists(record_));
}

}  // namespace
}  // namespace platform::updater
