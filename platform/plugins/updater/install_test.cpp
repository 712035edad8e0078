/*
 * Runs the install helpers in-process: format detection by leading bytes, writing and extracting
 * installers, and the exact text of the launch arguments and install command lines. The
 * PrepareInstaller fixture points the temporary-folder variable at a fresh directory for each
 * test, so every file the code creates can be found and counted afterwards.
 */
#include "platform/plugins/updater/install.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/plugins/updater/testing/support.hpp"

namespace platform::updater {
namespace {

namespace t = platform::updater::testing;

// Views a string's bytes without copying; the string must outlive the span, which the loops keep
// by binding each case by reference.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(RecognizeFormat, ByTheFirstBytes) {
  // Edge cases: "MZ" alone is enough, seven bytes of the package signature are not, and PK
  // followed by 1 2 is not among the accepted pairs.
  const std::pair<std::string, BinaryFormat> cases[] = {
      {"MZ\x90\x00", BinaryFormat::exe},
      {"MZ", BinaryFormat::exe},
      {t::msi_bytes(""), BinaryFormat::msi},
      {t::msi_bytes("").substr(0, 7), BinaryFormat::unknown},
      {std::string("PK\x03\x04", 4), BinaryFormat::zip},
      {std::string("PK\x05\x06", 4), BinaryFormat::zip},
      {std::string("PK\x07\x08", 4), BinaryFormat::zip},
      {std::string("PK\x01\x02", 4), BinaryFormat::unknown},
      {"PK", BinaryFormat::unknown},
      {"M", BinaryFormat::unknown},
      {"", BinaryFormat::unknown},
      {"#!/bin/sh\n", BinaryFormat::unknown},
  };
  for (const auto& [bytes, format] : cases) {
    EXPECT_EQ(recognize_format(bytes_of(bytes)), format) << ::testing::PrintToString(bytes);
  }
}

// Every test writes under its own temporary folder and checks that nothing escapes it.
class PrepareInstaller : public ::testing::Test {
 protected:
  // The variable points at dir_ for the test; TearDown resets tmp_ so the old value is restored
  // before dir_ goes away.
  void SetUp() override { tmp_.emplace(t::kTempFolderVariable, dir_.path().string()); }
  void TearDown() override { tmp_.reset(); }

  // Counts every file and directory under dir_, at any depth.
  std::size_t entries_in_temp() const {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::recursive_directory_iterator(dir_.path()),
                      std::filesystem::recursive_directory_iterator()));
  }

  t::TempDir dir_;
  std::optional<t::ScopedEnv> tmp_;
};

TEST_F(PrepareInstaller, WritesExecutablesAndPackagesWithTheirExtension) {
  const std::pair<std::string, InstallerKind> cases[] = {
      {"MZ executable bytes", InstallerKind::exe},
      {t::msi_bytes("package bytes"), InstallerKind::msi},
  };
  for (const auto& [bytes, kind] : cases) {
    auto prepared = prepare_installer(bytes_of(bytes));
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->kind, kind);
    // A bare installer lands directly in the temporary folder, not in a subdirectory.
    EXPECT_EQ(prepared->path.parent_path(), dir_.path());
    EXPECT_EQ(prepared->path.extension(), kind == InstallerKind::exe ? ".exe" : ".msi");
    EXPECT_EQ(t::read_file(prepared->path), bytes);
#ifndef _WIN32
    // Windows keeps who may read a file in its security descriptor, not in mode bits.
    struct stat info {};
    ASSERT_EQ(::stat(prepared->path.c_str(), &info), 0);
    // No permission bits for group or others may be set.
    EXPECT_EQ(info.st_mode & 077, 0u) << "readable by others";
#endif
  }
}

TEST_F(PrepareInstaller, ExtractsTheFirstInstallerOfAnArchive) {
  // The readme and the directory entry are skipped; the mixed-case Setup.MSI is the first match
  // and wins over later.exe.
  const auto archive = t::zip_bytes({{"readme.txt", "text"},
                                     {"bin/", ""},
                                     {"bin/Setup.MSI", t::msi_bytes("inner package")},
                                     {"later.exe", "MZ later"}});
  auto prepared = prepare_installer(bytes_of(archive));
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->kind, InstallerKind::msi);
  EXPECT_EQ(prepared->path.filename(), "Setup.MSI");
  // An extracted file sits one level down, inside its own new directory.
  EXPECT_EQ(prepared->path.parent_path().parent_path(), dir_.path());
  EXPECT_EQ(t::read_file(prepared->path), t::msi_bytes("inner package"));
  // 2 is the new directory plus the one file in it.
  EXPECT_EQ(entries_in_temp(), 2u) << "only the installer is extracted";
}

TEST_F(PrepareInstaller, KeepsArchiveEntriesInsideTheirFolder) {
  // A name that climbs out with ".." keeps only its last part.
  const auto archive = t::zip_bytes({{"../../escape.exe", "MZ escaping"}});
  auto prepared = prepare_installer(bytes_of(archive));
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->kind, InstallerKind::exe);
  EXPECT_EQ(prepared->path.filename(), "escape.exe");
  EXPECT_EQ(prepared->path.parent_path().parent_path(), dir_.path());
}

TEST_F(PrepareInstaller, FailsWithExactTextsAndLeavesNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"#!/bin/sh\necho not an installer\n", "invalid updater binary format"},
      {"", "invalid updater binary format"},
      {t::zip_bytes({{"readme.txt", "text"}, {".exe", "MZ"}, {"setup.exe.txt", "MZ"}}),
       "binary for the current target not found in the archive"},
      {t::zip_bytes({}), "binary for the current target not found in the archive"},
  };
  for (const auto& [bytes, error] : cases) {
    auto prepared = prepare_installer(bytes_of(bytes));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), error);
  }
  // A valid zip start followed by garbage passes detection but fails in the archive reader.
  auto broken = prepare_installer(bytes_of(std::string("PK\x03\x04 broken", 11)));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("failed to read the update archive: ")) << broken.error();
  // No case, failed or broken, leaves anything under the folder.
  EXPECT_EQ(entries_in_temp(), 0u);
}

TEST(EscapeLaunchArgs, QuotesForTheCommandLineThenDoublesQuotes) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, ""},
      {{"plain"}, "plain"},
      {{"tidewarden-lensdeck://embedded", "second"}, "tidewarden-lensdeck://embedded second"},
      {{"two words"}, "\"\"two words\"\""},
      {{""}, "\"\"\"\""},
      {{"say \"hi\""}, "\"\"say \\\"\"hi\\\"\"\"\""},
      {{"C:\\dir with blank\\"}, "\"\"C:\\dir with blank\\\\\"\""},
      {{"C:\\no\\blank\\"}, "C:\\no\\blank\\"},
  };
  for (const auto& [args, escaped] : cases) {
    EXPECT_EQ(escape_launch_args(args), escaped) << ::testing::PrintToString(args);
  }
}

TEST(InstallCommand, PassiveModeCommandLines) {
  const std::vector<std::string> args = {"tidewarden-lensdeck://embedded", "a b"};
  // The paths are only strings here; nothing is written to disk.
  const PreparedInstaller exe{InstallerKind::exe, "/tmp/u/setup.exe"};
  EXPECT_EQ(install_command(exe, args, std::nullopt),
            (std::vector<std::string>{"/tmp/u/setup.exe", "/P", "/R", "/UPDATE", "/ARGS",
                                      "tidewarden-lensdeck://embedded", "a b"}));

  const PreparedInstaller msi{InstallerKind::msi, "/tmp/u/setup.msi"};
  const std::vector<std::string> tail = {
      "/i",
      "/tmp/u/setup.msi",
      "/passive",
      "/promptrestart",
      "AUTOLAUNCHAPP=True",
      "LAUNCHAPPARGS=\"tidewarden-lensdeck://embedded \"\"a b\"\"\""};
#ifdef _WIN32
  auto with_root = install_command(msi, args, std::string("D:\\Windows"));
  ASSERT_FALSE(with_root.empty());
  EXPECT_EQ(with_root.front(), "D:\\Windows\\System32\\msiexec.exe");
#else
  auto with_root = install_command(msi, args, std::string("/fake/windows"));
  ASSERT_FALSE(with_root.empty());
  EXPECT_EQ(with_root.front(), "/fake/windows/System32/msiexec.exe");
#endif
  EXPECT_EQ(std::vector<std::string>(with_root.begin() + 1, with_root.end()), tail);
  auto plain = install_command(msi, args, std::nullopt);
  EXPECT_EQ(plain.front(), "msiexec.exe");
  // No arguments still give the empty quoted value.
  EXPECT_EQ(install_command(msi, {}, std::nullopt).back(), "LAUNCHAPPARGS=\"\"");
}

}  // namespace
}  // namespace platform::updater
