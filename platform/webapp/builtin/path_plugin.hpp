#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/webapp/plugin.hpp"

namespace platform::webapp::builtin {

/// Lexical operations on POSIX paths (UTF-8 text, '/' as the separator), the same on every
/// system, and the base folders of the user and the application. Paths that come from the
/// system (the executable's folder, the working directory, Windows' temporary folder) are
/// given in that form too, with '/' between their parts. Nothing here touches the file system
/// except `base_directory` and `resolve_directory`, which read the XDG user-dirs file. Every
/// function returns its result or a message; none throws.
namespace path {

/// The last component, trailing separators ignored; with `ext`, that suffix is taken off when
/// the name ends with it and is longer than it. Fails on "", "/", "." and "..", which name no
/// file.
std::expected<std::string, std::string> basename(std::string_view path,
                                                 std::optional<std::string_view> ext = {});

/// Everything before the last component, trailing separators ignored: "/a/b/" gives "/a", "/a"
/// gives "/", "a" gives ".". Fails on "" and "/", which have no parent.
std::expected<std::string, std::string> dirname(std::string_view path);

/// The last component's extension without its dot: "a.tar.gz" gives "gz". Fails when there is
/// none, as for "Makefile", ".bashrc" and "a.".
std::expected<std::string, std::string> extname(std::string_view path);

bool is_absolute(std::string_view path);

/// The parts appended one after another, where an absolute part starts over (as
/// std::filesystem's operator/ does), then normalized: ("a", "b/../c") gives "a/c", ("a",
/// "/b") gives "/b", no part gives ".".
std::string join(std::span<const std::string> parts);

/// "." and ".." removed lexically and repeated separators folded (lexically_normal); a
/// trailing separator stays; the empty path gives ".".
std::string normalize(std::string_view path);

/// `join` of `cwd` and the parts, always absolute and without a trailing separator (except for
/// "/" itself). `cwd` must be absolute.
std::string resolve(const std::filesystem::path& cwd, std::span<const std::string> parts);

/// The framework's numbers of base folders.
enum class BaseDirectory {
  Audio = 1,
  Cache = 2,
  Config = 3,
  Data = 4,
  LocalData = 5,
  Document = 6,
  Download = 7,
  Picture = 8,
  Public = 9,
  Video = 10,
  Resource = 11,
  Temp = 12,
  AppConfig = 13,
  AppData = 14,
  AppLocalData = 15,
  AppCache = 16,
  AppLog = 17,
  Desktop = 18,
  Executable = 19,
  Font = 20,
  Home = 21,
  Runtime = 22,
  Template = 23,
};

/// What base folders are made of: an environment lookup (nothing for an unset variable), the
/// application identifier, and the folder of the running executable.
struct DirectoryContext {
  std::function<std::optional<std::string>(std::string_view)> env;
  std::string identifier;
  std::filesystem::path executable_dir;
};

/// The folder for `directory` on this platform, after the XDG Base Directory and user-dirs
/// conventions:
///
/// - 1 Audio, 6 Document, 7 Download, 8 Picture, 9 Public, 10 Video, 18 Desktop, 23 Template:
///   XDG_MUSIC_DIR, XDG_DOCUMENTS_DIR, XDG_DOWNLOAD_DIR, XDG_PICTURES_DIR,
///   XDG_PUBLICSHARE_DIR, XDG_VIDEOS_DIR, XDG_DESKTOP_DIR and XDG_TEMPLATES_DIR of
///   <Config>/user-dirs.dirs; Desktop falls back to $HOME/Desktop, the others fail when unset
/// - 2 Cache: $XDG_CACHE_HOME, else $HOME/.cache
/// - 3 Config: $XDG_CONFIG_HOME, else $HOME/.config
/// - 4 Data and 5 LocalData: $XDG_DATA_HOME, else $HOME/.local/share
/// - 11 Resource: the folder of the executable
/// - 12 Temp: $TMPDIR, else /tmp; on Windows the system's temporary folder (GetTempPathW:
///   TMP, TEMP or USERPROFILE, else the Windows folder)
/// - 13 AppConfig, 14 AppData, 15 AppLocalData, 16 AppCache: Config, Data, LocalData and Cache
///   with the identifier appended
/// - 17 AppLog: <LocalData>/<identifier>/logs
/// - 19 Executable: $XDG_BIN_HOME, else $HOME/.local/bin
/// - 20 Font: <Data>/fonts
/// - 21 Home: $HOME
/// - 22 Runtime: $XDG_RUNTIME_DIR; fails when unset
///
/// A variable counts only when it holds an absolute path. Fails when $HOME is needed and is not
/// an absolute path, and for a number outside the list.
std::expected<std::string, std::string> base_directory(int directory,
                                                       const DirectoryContext& context);

/// `base_directory`, with the relative `path` appended and normalized when given. Fails on an
/// absolute `path` as well.
std::expected<std::string, std::string> resolve_directory(int directory,
                                                          std::optional<std::string_view> path,
                                                          const DirectoryContext& context);

}  // namespace path

/// The built-in "path" plug-in. Commands (arguments and results as JSON):
///
/// - "basename" {"path": text, "ext": text?} -> text
/// - "dirname" {"path": text} -> text
/// - "extname" {"path": text} -> text
/// - "is_absolute" {"path": text} -> boolean
/// - "join" {"paths": [text]} -> text
/// - "normalize" {"path": text} -> text
/// - "resolve" {"paths": [text]} -> text, against the current working directory
/// - "resolve_directory" {"directory": integer, "path": text?} -> text
///
/// Errors are answered as texts naming the command.
class PathPlugin : public Plugin {
 public:
  /// `identifier` is the application's, for the App* folders.
  explicit PathPlugin(std::string identifier);

  std::string_view name() const override { return "path"; }
  bool invoke(App& app, const Invocation& call, Responder respond) override;

 private:
  std::string identifier_;
};

}  // namespace platform::webapp::builtin
