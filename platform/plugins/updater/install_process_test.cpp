// A successful install from outside: the probe program downloads a signed installer from a
// local HTTPS feed, starts it and ends with status 0. The Windows Installer under $SYSTEMROOT
// is a script that records its argument list.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>

#include "platform/plugins/updater/testing/support.hpp"
#include "platform/plugins/updater/updater.hpp"

namespace platform::updater {
namespace {

namespace t = platform::updater::testing;

class InstallProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<t::TempDir>();
    pki_ = std::make_unique<t::Pki>(t::make_pki(dir_->path()));
    std::filesystem::create_directories(dir_->path() / "keys");
    key_ = std::make_unique<t::SigningKey>(dir_->path() / "keys");
    feed_ = std::make_unique<t::Feed>(*pki_, dir_->path());
    t::install_fake_msiexec(dir_->path() / "windows");
  }
  static void TearDownTestSuite() {
    feed_.reset();
    key_.reset();
    pki_.reset();
    dir_.reset();
  }

  void SetUp() override { fresh_tmp(); }

  void fresh_tmp() {
    tmp_ = dir_->path() / ("tmp-" + std::to_string(counter_++));
    std::filesystem::create_directories(tmp_);
    record_ = tmp_ / "record";
  }

  // Serves `bytes` as release 1.2.0 and runs the probe with `args` as its own arguments.
  t::Outcome update_with(const std::string& bytes, const std::vector<std::string>& args) {
    const auto file = tmp_ / "release.bin";
    t::write_file(file, bytes);
    const std::string signature = key_->sign(file);
    feed_->route("/file", {200, bytes});
    boost::json::object record{
        {"version", "1.2.0"}, {"url", feed_->url("/file")}, {"signature", signature}};
    feed_->route("/feed", {200, boost::json::serialize(record)});
    std::vector<std::string> argv = {LENSDECK_UPDATER_PROBE, feed_->url("/feed"),
                                     key_->pubkey_base64()};
    argv.insert(argv.end(), args.begin(), args.end());
    return t::run_process(argv, {{"SSL_CERT_FILE", pki_->ca_file.string()},
                                 {"SYSTEMROOT", (dir_->path() / "windows").string()},
                                 {"TMPDIR", tmp_.string()},
                                 {"LENSDECK_TEST_RECORD", record_.string()}});
  }

  // The files the updater wrote under the probe's temporary folder.
  std::vector<std::filesystem::path> installers() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp_)) {
      const auto ext = entry.path().extension();
      if (entry.is_regular_file() && (ext == ".msi" || ext == ".exe"))
        found.push_back(entry.path());
    }
    return found;
  }

  static std::unique_ptr<t::TempDir> dir_;
  static std::unique_ptr<t::Pki> pki_;
  static std::unique_ptr<t::SigningKey> key_;
  static std::unique_ptr<t::Feed> feed_;
  static int counter_;
  std::filesystem::path tmp_;
  std::filesystem::path record_;
};

std::unique_ptr<t::TempDir> InstallProcess::dir_;
std::unique_ptr<t::Pki> InstallProcess::pki_;
std::unique_ptr<t::SigningKey> InstallProcess::key_;
std::unique_ptr<t::Feed> InstallProcess::feed_;
int InstallProcess::counter_ = 0;

TEST_F(InstallProcess, PackageStartsMsiexecPassivelyAndTheProgramEnds) {
  const std::string package = t::msi_bytes("a package");
  for (const auto& bytes :
       {package, t::zip_bytes({{"notes.txt", "n"}, {"x/setup.msi", package}})}) {
    fresh_tmp();
    auto outcome = update_with(bytes, {"tidewarden-lensdeck://embedded", "two words"});
    EXPECT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out, "finished\n");
    const auto written = installers();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(t::read_file(written[0]), package);
    EXPECT_EQ(t::recorded_argv(record_),
              (std::vector<std::string>{
                  (dir_->path() / "windows" / "System32" / "msiexec.exe").string(), "/i",
                  written[0].string(), "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
                  "LAUNCHAPPARGS=\"tidewarden-lensdeck://embedded \"\"two words\"\"\""}));
  }
}

TEST_F(InstallProcess, EndsWithStatusZeroAlsoWhenTheInstallerCannotStart) {
  // An executable installer is started itself; here it is no program the system can run.
  const std::string executable = "MZ not really a program";
  auto outcome = update_with(executable, {});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.out, "finished\n");
  const auto written = installers();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].extension(), ".exe");
  EXPECT_EQ(t::read_file(written[0]), executable);
}

TEST_F(InstallProcess, FailedVerificationStartsNothing) {
  const auto file = tmp_ / "other.bin";
  t::write_file(file, "signed bytes");
  const std::string signature = key_->sign(file);
  feed_->route("/file", {200, t::msi_bytes("unsigned package")});
  boost::json::object record{
      {"version", "1.2.0"}, {"url", feed_->url("/file")}, {"signature", signature}};
  feed_->route("/feed", {200, boost::json::serialize(record)});
  auto outcome =
      t::run_process({LENSDECK_UPDATER_PROBE, feed_->url("/feed"), key_->pubkey_base64()},
                     {{"SSL_CERT_FILE", pki_->ca_file.string()},
                      {"SYSTEMROOT", (dir_->path() / "windows").string()},
                      {"TMPDIR", tmp_.string()},
                      {"LENSDECK_TEST_RECORD", record_.string()}});
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.out, "finished\nerror: The signature verification failed\n");
  EXPECT_TRUE(installers().empty());
  EXPECT_FALSE(std::filesystem::exists(record_));
}

}  // namespace
}  // namespace platform::updater
