#include "platform/plugins/updater/install.hpp"

#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/plugins/updater/install_system.hpp"

namespace platform::updater {

namespace {

constexpr std::string_view kInvalidFormat = "invalid updater binary format";
constexpr std::string_view kNotInArchive = "binary for the current target not found in the archive";

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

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

std::string_view extension_of(InstallerKind kind) {
  return kind == InstallerKind::exe ? ".exe" : ".msi";
}

std::expected<PreparedInstaller, std::string> write_installer(InstallerKind kind,
                                                              std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  const auto folder = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected("no temporary folder: " + ec.message());
  const std::string suffix(extension_of(kind));
  std::string name = (folder / ("lensdeck-update-XXXXXX" + suffix)).string();
  const int fd = detail::create_unique_file(name, static_cast<int>(suffix.size()), kind);
  if (fd < 0) return std::unexpected(errno_text("failed to create the installer file"));
  bool ok = write_all(fd, bytes.data(), bytes.size());
  std::string failure;
  if (!ok) failure = errno_text("failed to write the installer");
  if (::close(fd) != 0 && ok) {
    ok = false;
    failure = errno_text("failed to write the installer");
  }
  if (!ok) {
    std::filesystem::remove(std::filesystem::u8path(name), ec);
    return std::unexpected(std::move(failure));
  }
  return PreparedInstaller{kind, std::filesystem::u8path(name)};
}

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

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::expected<PreparedInstaller, std::string> extract_installer(
    std::span<const std::uint8_t> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text =
        "failed to read the update archive: " + std::string(zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    std::string text =
        "failed to read the update archive: " + std::string(zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  zip_error_fini(&error);

  // Only the installer is extracted, under its base name: no entry name can reach outside the
  // new directory, and nothing else of the archive lands on disk.
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    const char* raw_name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(index), 0);
    if (raw_name == nullptr) continue;
    std::string_view entry(raw_name);
    if (const auto slash = entry.find_last_of("/\\"); slash != std::string_view::npos) {
      entry.remove_prefix(slash + 1);
    }
    InstallerKind kind;
    if (entry.size() > 4 && iends_with(entry, ".exe")) {
      kind = InstallerKind::exe;
    } else if (entry.size() > 4 && iends_with(entry, ".msi")) {
      kind = InstallerKind::msi;
    } else {
      continue;
    }

    std::unique_ptr<zip_file_t, ZipFileCloser> file(
        zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!file) {
      return std::unexpected("failed to read the update archive: " +
                             std::string(zip_strerror(archive.get())));
    }
    std::error_code ec;
    const auto folder = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected("no temporary folder: " + ec.message());
    std::string directory = (folder / "lensdeck-update-XXXXXX").string();
    if (!detail::create_unique_directory(directory)) {
      return std::unexpected(errno_text("failed to create the installer folder"));
    }
    const auto path = std::filesystem::u8path(directory) / std::filesystem::u8path(entry);
    auto fail = [&](std::string text) -> std::expected<PreparedInstaller, std::string> {
      std::filesystem::remove_all(std::filesystem::u8path(directory), ec);
      return std::unexpected(std::move(text));
    };
    const int fd = detail::create_new_file(path, kind);
    if (fd < 0) return fail(errno_text("failed to create the installer file"));
    std::uint8_t buffer[64 * 1024];
    for (;;) {
      const zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
      if (got < 0) {
        ::close(fd);
        return fail("failed to read the update archive: " +
                    std::string(zip_file_strerror(file.get())));
      }
      if (got == 0) break;
      if (!write_all(fd, buffer, static_cast<std::size_t>(got))) {
        std::string text = errno_text("failed to write the installer");
        ::close(fd);
        return fail(std::move(text));
      }
    }
    if (::close(fd) != 0) return fail(errno_text("failed to write the installer"));
    return PreparedInstaller{kind, path};
  }
  return std::unexpected(std::string(kNotInArchive));
}

// Quotes one argument the way the Windows command-line splitter reads it back.
std::string quote_windows_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

}  // namespace

BinaryFormat recognize_format(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kCompoundFile[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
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
    case BinaryFormat::unknown:
      break;
  }
  return std::unexpected(std::string(kInvalidFormat));
}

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
    command = {installer.path.string(), "/P", "/R", "/UPDATE", "/ARGS"};
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }
#ifdef _WIN32
  constexpr std::string_view kMsiexec = "\\System32\\msiexec.exe";
#else
  constexpr std::string_view kMsiexec = "/System32/msiexec.exe";
#endif
  command.push_back(system_root ? *system_root + std::string(kMsiexec) : "msiexec.exe");
  command.insert(command.end(), {"/i", installer.path.string(), "/passive", "/promptrestart",
                                 "AUTOLAUNCHAPP=True"});
  command.push_back("LAUNCHAPPARGS=\"" + escape_launch_args(args) + "\"");
  return command;
}

}  // namespace platform::updater
