/*
 * Turns a downloaded update into an installer file on disk and then hands control to it.
 * prepare_installer looks at the first bytes: a bare executable or package is written whole to a
 * uniquely named file in the temporary folder, while a zip archive is opened through the network
 * module and its first entry ending in .exe or .msi is streamed into a new unique directory.
 * install_command builds the argument list for the passive install, quoting the program's own
 * arguments for the package's LAUNCHAPPARGS property. start_and_exit launches that list and ends
 * the process whatever the outcome. Once a file or directory has been made, a later failure
 * removes it before the error text is returned.
 */
#include "platform/plugins/updater/install.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/plugins/updater/install_system.hpp"
#include "platform/plugins/updater/net.hpp"

namespace platform::updater {

namespace {

constexpr std::string_view kInvalidFormat = "invalid updater binary format";
constexpr std::string_view kNotInArchive = "binary for the current target not found in the archive";

// Reads errno at the moment of the call, so it must run before anything else can change errno.
std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Loops because write may take fewer bytes than asked; a partial write advances the pointer and
// retries with the rest. A signal interruption (EINTR) is retried; any other error returns false
// with errno left for the caller. A size of zero returns true without writing.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Anything that is not exe is treated as a package; both suffixes are four characters, the length
// create_unique_file is told to keep after the six X's.
std::string_view extension_of(InstallerKind kind) {
  return kind == InstallerKind::exe ? ".exe" : ".msi";
}

std::expected<PreparedInstaller, std::string> write_installer(InstallerKind kind,
                                                              std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  const auto folder = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected("no temporary folder: " + ec.message());
  const std::string suffix(extension_of(kind));
  // The six X's sit right before the suffix so the unique part is filled in place;
  // create_unique_file rewrites `name`, which is why it is passed as a mutable string.
  std::string name = (folder / ("lensdeck-update-XXXXXX" + suffix)).string();
  const int fd = detail::create_unique_file(name, static_cast<int>(suffix.size()), kind);
  if (fd < 0) return std::unexpected(errno_text("failed to create the installer file"));
  bool ok = write_all(fd, bytes.data(), bytes.size());
  std::string failure;
  if (!ok) failure = errno_text("failed to write the installer");
  // close can also report a failed write, so it counts too, but only the first failure's text is
  // kept.
  if (::close(fd) != 0 && ok) {
    ok = false;
    failure = errno_text("failed to write the installer");
  }
  if (!ok) {
    // The partly written file is removed; the removal's own error is ignored so the caller sees
    // the write error.
    std::filesystem::remove(std::filesystem::u8path(name), ec);
    return std::unexpected(std::move(failure));
  }
  return PreparedInstaller{kind, std::filesystem::u8path(name)};
}

// Only the text side is lowered, so `suffix` must already be lower-case ASCII; for example
// "Setup.MSI" against ".msi" compares ".msi" with ".msi" and matches.
bool iends_with(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Lets unique_ptr close the archive through the same module that opened it, on every return out of
// extract_installer.
struct ArchiveCloser {
  const lensdeck_updater_net* net;
  void operator()(lensdeck_zip* archive) const { net->zip_close(archive); }
};

// Receives an entry's content from the module and writes it straight to the installer file.
struct FileSink {
  int fd;
  int error = 0;  // errno of a failed write
  // Has the shape the module's read expects: 0 to go on, nonzero to stop. The failed write's errno
  // is kept so extract_installer can restore it after closing the file.
  static int write(void* user, const std::uint8_t* data, std::size_t size) {
    auto& sink = *static_cast<FileSink*>(user);
    if (write_all(sink.fd, data, size)) return 0;
    sink.error = errno;
    return 1;
  }
};

std::expected<PreparedInstaller, std::string> extract_installer(
    std::span<const std::uint8_t> bytes) {
  auto net = net_module();
  if (!net) return std::unexpected(std::move(net.error()));
  char error[512] = {};
  std::unique_ptr<lensdeck_zip, ArchiveCloser> archive(
      (*net)->zip_open(bytes.data(), bytes.size(), error, sizeof error), ArchiveCloser{*net});
  if (!archive) return std::unexpected(std::string(error));

  // Only the installer is extracted, under its base name: no entry name can reach outside the
  // new directory, and nothing else of the archive lands on disk. It is decompressed straight
  // into its file, never held in memory as a whole.
  const std::uint64_t count = (*net)->zip_count(archive.get());
  for (std::uint64_t index = 0; index < count; ++index) {
    const char* raw_name = (*net)->zip_name(archive.get(), index);
    // An entry without a name is skipped, not treated as an error.
    if (raw_name == nullptr) continue;
    std::string_view entry(raw_name);
    // Both slash kinds are cut, so "../../escape.exe" or "x\setup.msi" keeps only its last part.
    if (const auto slash = entry.find_last_of("/\\"); slash != std::string_view::npos) {
      entry.remove_prefix(slash + 1);
    }
    InstallerKind kind;
    // size > 4 rejects an entry named just ".exe" or ".msi". The first match returns from the
    // loop, so later installers in the archive are ignored.
    if (entry.size() > 4 && iends_with(entry, ".exe")) {
      kind = InstallerKind::exe;
    } else if (entry.size() > 4 && iends_with(entry, ".msi")) {
      kind = InstallerKind::msi;
    } else {
      continue;
    }

    std::error_code ec;
    // The directory is made only once an installer entry is found, so an archive without one
    // leaves nothing on disk.
    const auto folder = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected("no temporary folder: " + ec.message());
    std::string directory = (folder / "lensdeck-update-XXXXXX").string();
    if (!detail::create_unique_directory(directory)) {
      return std::unexpected(errno_text("failed to create the installer folder"));
    }
    const auto path = std::filesystem::u8path(directory) / std::filesystem::u8path(entry);
    // Removes the whole new directory, including a partly written file, before returning the
    // error.
    auto fail = [&](std::string text) -> std::expected<PreparedInstaller, std::string> {
      std::filesystem::remove_all(std::filesystem::u8path(directory), ec);
      return std::unexpected(std::move(text));
    };
    FileSink sink{detail::create_new_file(path, kind)};
    if (sink.fd < 0) return fail(errno_text("failed to create the installer file"));
    const int read =
        (*net)->zip_read(archive.get(), index, &FileSink::write, &sink, error, sizeof error);
    if (read != LENSDECK_NET_OK) {
      ::close(sink.fd);
      // close above may overwrite errno, so the failed write's errno is put back for errno_text;
      // any other result carries the module's message in `error`.
      if (read == LENSDECK_NET_ABORTED) errno = sink.error;
      return fail(read == LENSDECK_NET_ABORTED ? errno_text("failed to write the installer")
                                               : std::string(error));
    }
    if (::close(sink.fd) != 0) return fail(errno_text("failed to write the installer"));
    return PreparedInstaller{kind, path};
  }
  // Reached for an empty archive or one whose entries all fail the name test.
  return std::unexpected(std::string(kNotInArchive));
}

// Quotes one argument the way the Windows command-line splitter reads it back.
std::string quote_windows_arg(std::string_view arg) {
  // An argument without blank, tab, newline, vertical tab or quote goes through unchanged; an
  // empty one is still quoted so it does not vanish.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    // Backslashes are counted rather than copied, because what they mean depends on the character
    // after them.
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Before a quote each pending backslash is doubled and one more escapes the quote: one
      // backslash then '"' becomes three backslashes then '"'.
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  // Trailing backslashes are doubled so the closing quote is not escaped: "C:\dir with blank\"
  // ends in two backslashes before the quote.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

}  // namespace

BinaryFormat recognize_format(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kCompoundFile[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  // Checks run in order and each needs its full length; a shorter input falls through, so "PK"
  // alone is unknown.
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') return BinaryFormat::exe;
  if (bytes.size() >= sizeof kCompoundFile &&
      std::memcmp(bytes.data(), kCompoundFile, sizeof kCompoundFile) == 0) {
    return BinaryFormat::msi;
  }
  if (bytes.size() >= 4 && bytes[0] == 'P' && bytes[1] == 'K' &&
      ((bytes[2] == 3 && bytes[3] == 4) || (bytes[2] == 5 && bytes[3] == 6) ||
       (bytes[2] == 7 && bytes[3] == 8))) {
    return BinaryFormat::zip;
  }
  return BinaryFormat::unknown;
}

std::expected<PreparedInstaller, std::string> prepare_installer(
    std::span<const std::uint8_t> bytes) {
  switch (recognize_format(bytes)) {
    case BinaryFormat::exe:
      return write_installer(InstallerKind::exe, bytes);
    case BinaryFormat::msi:
      return write_installer(InstallerKind::msi, bytes);
    case BinaryFormat::zip:
      return extract_installer(bytes);
    // unknown breaks out so the invalid-format error is the one return after the switch.
    case BinaryFormat::unknown:
      break;
  }
  return std::unexpected(std::string(kInvalidFormat));
}

// Two layers: each argument is first quoted as a Windows command line splits it, then every quote
// is doubled because the joined text sits inside LAUNCHAPPARGS="..."; "two words" becomes "two
// words" in quotes, then ""two words"".
std::string escape_launch_args(std::span<const std::string> args) {
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) joined += ' ';
    for (char c : quote_windows_arg(args[i])) {
      // Inside a quoted property value a double quote is written twice.
      if (c == '"') joined += '"';
      joined += c;
    }
  }
  return joined;
}

std::vector<std::string> install_command(const PreparedInstaller& installer,
                                         std::span<const std::string> args,
                                         const std::optional<std::string>& system_root) {
  std::vector<std::string> command;
  if (installer.kind == InstallerKind::exe) {
    // The program's own arguments follow /ARGS unchanged, each as its own entry.
    command = {installer.path.string(), "/P", "/R", "/UPDATE", "/ARGS"};
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }
#ifdef _WIN32
  constexpr std::string_view kMsiexec = "\\System32\\msiexec.exe";
#else
  constexpr std::string_view kMsiexec = "/System32/msiexec.exe";
#endif
  // The separator before System32 follows the build platform; without a system root the bare name
  // is left to the program lookup.
  command.push_back(system_root ? *system_root + std::string(kMsiexec) : "msiexec.exe");
  command.insert(command.end(), {"/i", installer.path.string(), "/passive", "/promptrestart",
                                 "AUTOLAUNCHAPP=True"});
  // One more pair of quotes wraps the escaped arguments; no arguments gives LAUNCHAPPARGS="".
  command.push_back("LAUNCHAPPARGS=\"" + escape_launch_args(args) + "\"");
  return command;
}

void start_and_exit(const std::vector<std::string>& command, const OnStarted& on_started) {
  // Buffered output is written out before the installer starts.
  std::fflush(nullptr);
  std::expected<void, std::string> started =
      command.empty() ? std::unexpected(std::string("failed to start the installer: no command"))
                      : detail::start_installer(command);
  // The outcome is told, but does not change what follows: the program ends either way.
  if (on_started) {
    // An exception from the callback is swallowed so nothing can keep end_process from running.
    try {
      on_started(started);
    } catch (...) {
    }
  }
  // Flushed again because on_started may print, and end_process skips the normal exit that would
  // flush.
  std::fflush(nullptr);
  detail::end_process();
}

}  // namespace platform::updater
