#pragma once

// Installing a verified download: what kind of installer it is, where it is written, the
// command line of the passive install mode, and the start that ends this process.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::updater {

enum class InstallerKind { exe, msi };

/// What the first bytes of a download say it is.
enum class BinaryFormat { exe, msi, zip, unknown };

/// "MZ" is an executable, D0 CF 11 E0 A1 B1 1A E1 a Windows Installer package, "PK" followed by
/// a local-file, end-of-archive or spanning signature a zip archive.
BinaryFormat recognize_format(std::span<const std::uint8_t> bytes);

/// An installer written to disk, ready to be started.
struct PreparedInstaller {
  InstallerKind kind;
  std::filesystem::path path;
};

/** Writes the installer that `bytes` holds to a new file under the system's temporary folder.

    An executable goes to a ".exe" file, a package to a ".msi" file; of a zip archive the first
    entry (in archive order) whose name ends in ".exe" or ".msi", in any case, is extracted
    alone into a new temporary directory under its base name. Files are created exclusively,
    readable only by the user. Blocks on the file system.

    Fails with "invalid updater binary format" for anything else, with "binary for the current
    target not found in the archive" for an archive without such an entry, or with the file
    system's or the archive reader's error; nothing is left behind on failure.
*/
std::expected<PreparedInstaller, std::string> prepare_installer(
    std::span<const std::uint8_t> bytes);

/// The program's own arguments (`argv` without the program path) escaped for the property
/// value of LAUNCHAPPARGS: each quoted for a Windows command line where needed, then every
/// double quote doubled; joined by blanks.
std::string escape_launch_args(std::span<const std::string> args);

/** The passive install mode's command line, program first.

    An executable: the installer, "/P", "/R", "/UPDATE", "/ARGS", then `args`. A package:
    `system_root` + "/System32/msiexec.exe" (plain "msiexec.exe" without a system root), "/i",
    the package, "/passive", "/promptrestart", "AUTOLAUNCHAPP=True" and
    `LAUNCHAPPARGS="<escaped args>"`. `args` are the program's own arguments, without its path.
*/
std::vector<std::string> install_command(const PreparedInstaller& installer,
                                         std::span<const std::string> args,
                                         const std::optional<std::string>& system_root);

/// Told whether the installer was started (or why not), right before the process ends.
using OnStarted = std::function<void(const std::expected<void, std::string>& started)>;

/** Starts `command` without waiting for it, calls `on_started` (when set) with the outcome,
    then ends this process with status 0 whether or not the start succeeded.

    The program is looked up on PATH when it has no slash, and gets `command` as its argument
    list: no shell reads it. A failed start is "failed to start the installer: " and the
    system's reason. Standard C streams are flushed first and again after `on_started`; exit
    handlers, static destructors and the application's exit event do not run.
*/
[[noreturn]] void start_and_exit(const std::vector<std::string>& command,
                                 const OnStarted& on_started = {});

}  // namespace platform::updater
