/*
 * Implements the "path" plug-in: lexical operations on '/'-separated UTF-8 path texts, the lookup
 * of base folders from XDG variables and the user-dirs.dirs file, and the JSON command dispatch
 * that calls them. Texts from the system pass through text_of, and each folder or resolved path
 * ends in normalize followed by without_trailing_separator. base_directory builds a raw folder
 * from home, xdg or user_dir under the DirectoryContext it is given, and resolve_directory appends
 * a relative path to it. PathPlugin::invoke reads JSON arguments, builds a context from the
 * process environment for each resolve_directory call, and answers each command it knows through
 * respond exactly once.
 */
#include "platform/webapp/builtin/path_plugin.hpp"

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace platform::webapp::builtin {

namespace path {

namespace fs = std::filesystem;

namespace {

using Failure = std::unexpected<std::string>;

// Drops every trailing '/' but keeps a lone root: "/a/b//" gives "/a/b", "///" gives "/", and ""
// stays "".
std::string_view strip_trailing_separators(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

/// `path` UTF-8 encoded, with '/' as its separator: a path of the system as the plug-in's
/// texts hold it. On POSIX systems this is the path's own text.
std::string text_of(const fs::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

/// The path that the UTF-8 text `text` names, for opening a file.
fs::path path_of(std::string_view text) {
  // Reinterpreting the bytes as char8_t makes fs::path read them as UTF-8 rather than in the
  // narrow system encoding.
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

/// `tail` appended to `head` as std::filesystem's operator/ does on POSIX systems: an absolute
/// `tail` replaces `head`, and a separator goes between unless `head` is empty or ends in one.
std::string append(std::string head, std::string_view tail) {
  // An absolute tail discards head: ("a", "/b") gives "/b"; ("a/", "b") and ("a", "b") both give
  // "a/b", and ("", "b") gives "b".
  if (is_absolute(tail)) return std::string(tail);
  if (!head.empty() && head.back() != '/') head += '/';
  head += tail;
  return head;
}

/// The environment variable `name` when it holds an absolute path.
std::optional<std::string> absolute_env(const DirectoryContext& c, std::string_view name) {
  // An empty lookup function counts as every variable being unset. A relative value such as
  // "not/absolute" is treated like an unset one, so callers fall back to their defaults.
  if (!c.env) return std::nullopt;
  auto value = c.env(name);
  if (!value || !is_absolute(*value)) return std::nullopt;
  return value;
}

std::expected<std::string, std::string> home(const DirectoryContext& c) {
  // Every HOME-derived folder goes through this, so an unset or relative HOME fails each lookup
  // that needs it with this one message.
  if (auto h = absolute_env(c, "HOME")) return *h;
  return Failure("$HOME is not set to an absolute path");
}

std::expected<std::string, std::string> xdg(const DirectoryContext& c, std::string_view var,
                                            std::string_view fallback) {
  // The variable when absolute, else `fallback` under HOME: with XDG_CACHE_HOME unset and
  // HOME=/home/u, ".cache" gives "/home/u/.cache". A failure of home is passed on unchanged.
  if (auto v = absolute_env(c, var)) return *v;
  auto h = home(c);
  if (!h) return h;
  return append(*h, fallback);
}

/// XDG_<key>_DIR of user-dirs.dirs, whose values are "$HOME/..." or absolute paths.
std::expected<std::string, std::string> user_dir(const DirectoryContext& c, std::string_view key) {
  auto config = xdg(c, "XDG_CONFIG_HOME", ".config");
  if (!config) return config;
  // Both the config folder and HOME must resolve before the file is read, so a missing HOME fails
  // even keys whose values are absolute.
  auto h = home(c);
  if (!h) return h;
  const std::string var = "XDG_" + std::string(key) + "_DIR";
  const std::string file = append(*config, "user-dirs.dirs");
  // A missing or unreadable file makes getline fail at once, so the loop is skipped and the key
  // counts as unset.
  std::ifstream in(path_of(file));
  for (std::string line; std::getline(in, line);) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    // Leading blanks are allowed, as in "  XDG_MUSIC_DIR=...". The name must be followed directly
    // by '=', so a longer name sharing the prefix does not match.
    if (!l.starts_with(var) || l.size() <= var.size() || l[var.size()] != '=') continue;
    std::string_view value = l.substr(var.size() + 1);
    // Values must be quoted; an unquoted or unrecognized value is skipped and later lines are
    // still searched, so the first usable line for the key wins.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value == "$HOME") return *h;
    // 6 is the length of "$HOME/": with HOME=/home/u, "$HOME/Downloads" gives append("/home/u",
    // "Downloads") = "/home/u/Downloads".
    if (value.starts_with("$HOME/")) return append(*h, value.substr(6));
    if (value.starts_with("/")) return std::string(value);
  }
  return Failure(var + " is not set in " + file);
}

// Only one '/' is removed, which suffices after normalize has folded repeated separators; "/"
// itself is kept.
std::string without_trailing_separator(std::string s) {
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

#ifdef _WIN32
/// The system's temporary folder: TMP, TEMP or USERPROFILE when set, else the Windows folder.
std::string temp_dir(const DirectoryContext&) {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  const DWORD n = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  // GetTempPathW returns the length without the terminator when the buffer is big enough, and a
  // larger required size or 0 otherwise; both of those leave the text empty.
  buffer.resize(n < buffer.size() ? n : 0);
  // The folder comes with a trailing backslash, which text_of turns into '/' and base_directory
  // later removes: "C:\var\tmp\" ends as "C:/var/tmp".
  return text_of(fs::path(buffer));
}
#else
std::string temp_dir(const DirectoryContext& c) {
  // A relative TMPDIR, such as "relative", is ignored in favour of "/tmp".
  return absolute_env(c, "TMPDIR").value_or("/tmp");
}
#endif

}  // namespace

std::expected<std::string, std::string> basename(std::string_view p,
                                                 std::optional<std::string_view> ext) {
  // Trailing separators are trimmed first, so "/a/b/" gives "b"; without any '/' the whole text is
  // the name.
  const std::string_view trimmed = strip_trailing_separators(p);
  const auto slash = trimmed.rfind('/');
  std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  // A trimmed "/" leaves an empty name, so "", "/" and "///" fail here along with "." and "..".
  if (name.empty() || name == "." || name == "..") {
    return Failure("\"" + std::string(p) + "\" names no file");
  }
  // The suffix is removed only when the name is strictly longer, so ".txt" with ext ".txt" stays
  // ".txt"; an empty ext changes nothing. The match is plain text, so ext "txt" turns "b.txt" into
  // "b.".
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) {
    name.remove_suffix(ext->size());
  }
  return std::string(name);
}

std::expected<std::string, std::string> dirname(std::string_view p) {
  const std::string_view trimmed = strip_trailing_separators(p);
  // A trimmed "/" covers any run of separators, so "///" fails too.
  if (trimmed.empty() || trimmed == "/") return Failure("\"" + std::string(p) + "\" has no parent");
  const auto slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return std::string(".");
  // Separators before the last name are trimmed as well: "a//b" gives "a". An empty parent means
  // the slash was the root, so "/a" gives "/"; for "//a" the trim itself keeps the lone "/".
  const std::string_view parent = strip_trailing_separators(trimmed.substr(0, slash));
  return parent.empty() ? std::string("/") : std::string(parent);
}

std::expected<std::string, std::string> extname(std::string_view p) {
  // Failures of basename pass through with its message, so "/" fails as naming no file.
  auto name = basename(p);
  if (!name) return name;
  const auto dot = name->rfind('.');
  // A dot at position 0 marks a hidden name (".bashrc") and a final dot ("a.") has nothing after
  // it; both count as no extension. rfind takes the last dot, so "a.tar.gz" yields "gz".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name->size()) {
    return Failure("\"" + std::string(p) + "\" has no extension");
  }
  return name->substr(dot + 1);
}

// Only a leading '/' counts, so a Windows text such as "C:/x" is relative here.
bool is_absolute(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string join(std::span<const std::string> parts) {
  std::string joined;
  // With no parts, joined stays empty and normalize turns it into ".".
  for (const auto& part : parts) joined = append(std::move(joined), part);
  return normalize(joined);
}

// The lexical normal form of the C++ standard (lexically_normal) for POSIX paths, worked out on
// the text so that it is the same on every system.
std::string normalize(std::string_view p) {
  const bool absolute = is_absolute(p);
  std::vector<std::string_view> names;
  // Whether a separator follows the last name kept: one that ended the path, or one that came
  // before a "." or a "name/.." pair that was taken out.
  bool trailing = false;
  while (!p.empty()) {
    const auto slash = p.find('/');
    const std::string_view name = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
    // Empty names come from repeated, leading or trailing separators and are dropped before
    // `trailing` is updated, so "a/b//" still ends with a separator.
    if (name.empty()) {
      continue;
    }
    // A name followed by '/' leaves a trailing separator; the path's final name does not.
    trailing = slash != std::string_view::npos;
    if (name == ".") {
      trailing = true;
    } else if (name != "..") {
      names.push_back(name);
    } else if (!names.empty() && names.back() != "..") {
      names.pop_back();
      trailing = true;
    } else if (!absolute) {
      names.push_back(name);
    }
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += '/';
    out += names[i];
  }
  // Nothing kept: an absolute path stays "/" and a relative one becomes ".".
  if (names.empty()) return absolute ? out : ".";
  // No separator is added after "..", so "a/../.." gives ".." rather than "../".
  if (trailing && names.back() != "..") out += '/';
  return out;
}

std::string resolve(const fs::path& cwd, std::span<const std::string> parts) {
  // The working directory comes first, so relative parts are read against it and an absolute part
  // starts over: with cwd /home/u/w, ("..", "a") gives "/home/u/a".
  std::string joined = text_of(cwd);
  for (const auto& part : parts) joined = append(std::move(joined), part);
  return without_trailing_separator(normalize(joined));
}

std::expected<std::string, std::string> base_directory(int directory, const DirectoryContext& c) {
  using enum BaseDirectory;
  // Appends the application identifier to a successful base and passes a failure on unchanged.
  const auto app = [&](std::expected<std::string, std::string> base) {
    return base ? std::expected<std::string, std::string>(append(*base, c.identifier)) : base;
  };
  // Numbers matching no case below, such as 0, 24 or -1, fall through the switch and keep this
  // failure.
  std::expected<std::string, std::string> dir =
      Failure("unknown base directory " + std::to_string(directory));
  switch (static_cast<BaseDirectory>(directory)) {
    case Audio:
      dir = user_dir(c, "MUSIC");
      break;
    case Cache:
      dir = xdg(c, "XDG_CACHE_HOME", ".cache");
      break;
    case Config:
      dir = xdg(c, "XDG_CONFIG_HOME", ".config");
      break;
    case Data:
    case LocalData:
      dir = xdg(c, "XDG_DATA_HOME", ".local/share");
      break;
    case Document:
      dir = user_dir(c, "DOCUMENTS");
      break;
    case Download:
      dir = user_dir(c, "DOWNLOAD");
      break;
    case Picture:
      dir = user_dir(c, "PICTURES");
      break;
    case Public:
      dir = user_dir(c, "PUBLICSHARE");
      break;
    case Video:
      dir = user_dir(c, "VIDEOS");
      break;
    case Resource:
      // An empty executable_dir, which executable_dir() gives when it cannot find the executable,
      // has no root directory and fails here.
      if (c.executable_dir.has_root_directory()) {
        dir = text_of(c.executable_dir);
      } else {
        dir = Failure("the folder of the executable is not known");
      }
      break;
    case Temp:
      dir = temp_dir(c);
      break;
    case AppConfig:
      dir = app(xdg(c, "XDG_CONFIG_HOME", ".config"));
      break;
    case AppData:
    case AppLocalData:
      dir = app(xdg(c, "XDG_DATA_HOME", ".local/share"));
      break;
    case AppCache:
      dir = app(xdg(c, "XDG_CACHE_HOME", ".cache"));
      break;
    case AppLog: {
      dir = app(xdg(c, "XDG_DATA_HOME", ".local/share"));
      // With XDG_DATA_HOME=/home/u/data/ and identifier id this gives "/home/u/data/id/logs".
      if (dir) *dir = append(*dir, "logs");
      break;
    }
    case Desktop:
      dir = user_dir(c, "DESKTOP");
      // Any failure of user_dir (no file, no key, an unusable value or no HOME) falls back to
      // HOME/Desktop, which still fails without HOME.
      if (!dir) {
        dir = home(c);
        if (dir) *dir = append(*dir, "Desktop");
      }
      break;
    case Executable:
      dir = xdg(c, "XDG_BIN_HOME", ".local/bin");
      break;
    case Font: {
      dir = xdg(c, "XDG_DATA_HOME", ".local/share");
      if (dir) *dir = append(*dir, "fonts");
      break;
    }
    case Home:
      dir = home(c);
      break;
    case Template:
      dir = user_dir(c, "TEMPLATES");
      break;
    case Runtime:
      // Unlike the other XDG variables, this one has no fallback under HOME.
      if (auto r = absolute_env(c, "XDG_RUNTIME_DIR")) {
        dir = *r;
      } else {
        dir = Failure("$XDG_RUNTIME_DIR is not set to an absolute path");
      }
      break;
  }
  if (!dir) return Failure(dir.error());
  // Successes are normalized and lose a trailing '/', so "/home/u/data/" becomes "/home/u/data".
  return without_trailing_separator(normalize(*dir));
}

std::expected<std::string, std::string> resolve_directory(int directory,
                                                          std::optional<std::string_view> p,
                                                          const DirectoryContext& c) {
  auto base = base_directory(directory, c);
  // A failed base, or no path, is returned as is; a failed base is reported before an absolute
  // path is checked.
  if (!base || !p) return base;
  if (is_absolute(*p)) return Failure("\"" + std::string(*p) + "\" is not a relative path");
  // The path is normalized together with the base, so "logs/../state.json" under /home/u/data/id
  // gives "/home/u/data/id/state.json".
  return without_trailing_separator(normalize(append(*base, *p)));
}

}  // namespace path

namespace {

using Failure = std::unexpected<std::string>;

std::optional<std::string> text_member(const boost::json::object* args, std::string_view key) {
  // Yields nothing when `args` is null (arguments that are not a JSON object), the key is absent
  // or its value is not a string.
  if (args == nullptr) return std::nullopt;
  const auto* v = args->if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<std::vector<std::string>> text_list(const boost::json::object* args,
                                                  std::string_view key) {
  if (args == nullptr) return std::nullopt;
  const auto* v = args->if_contains(key);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v->get_array()) {
    // A single non-string item refuses the whole list; an empty array gives an empty list.
    if (!item.is_string()) return std::nullopt;
    out.emplace_back(item.get_string());
  }
  return out;
}

#ifdef _WIN32
std::filesystem::path executable_dir() {
  std::wstring module(MAX_PATH, L'\0');
  for (;;) {
    // GetModuleFileNameW returns 0 on failure and the buffer's size when the name was cut short,
    // so the buffer doubles until the returned length fits.
    const DWORD n = ::GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
    if (n == 0) return {};
    if (n < module.size()) {
      module.resize(n);
      return std::filesystem::path(module).parent_path();
    }
    module.resize(module.size() * 2);
  }
}
#else
std::filesystem::path executable_dir() {
  std::error_code ec;
  // The /proc/self/exe link names the running executable; when it cannot be read the empty path
  // results, which base_directory rejects for Resource.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}
#endif

// Turns a text result into a JSON string, keeping a failure's message.
CommandResult text_result(std::expected<std::string, std::string> r) {
  if (!r) return Failure(r.error());
  return boost::json::value(boost::json::string(*r));
}

}  // namespace

PathPlugin::PathPlugin(std::string identifier) : identifier_(std::move(identifier)) {}

// Returns false, without calling respond, for commands it does not know; every known command
// returns true after one call of respond.
bool PathPlugin::invoke(App& app, const Invocation& call, Responder respond) {
  (void)app;
  const boost::json::object* args = call.args.if_object();
  // Each error begins with "plugin:path|<command>", added through missing or named.
  const std::string full = "plugin:path|" + std::string(call.command);
  const auto missing = [&](std::string_view key, std::string_view what) {
    return Failure(full + ": the argument \"" + std::string(key) + "\" must be " +
                   std::string(what));
  };
  const auto named = [&](CommandResult r) -> CommandResult {
    if (!r) return Failure(full + ": " + r.error());
    return r;
  };
  const std::string_view command = call.command;

  if (command == "join" || command == "resolve") {
    auto parts = text_list(args, "paths");
    if (!parts) {
      respond(missing("paths", "a list of texts"));
    } else if (command == "join") {
      respond(boost::json::value(boost::json::string(path::join(*parts))));
    } else {
      std::error_code ec;
      const auto cwd = std::filesystem::current_path(ec);
      if (ec) {
        respond(Failure(full + ": the working directory is unknown: " + ec.message()));
      } else {
        respond(boost::json::value(boost::json::string(path::resolve(cwd, *parts))));
      }
    }
    return true;
  }
  if (command == "resolve_directory") {
    const auto* dir = args ? args->if_contains("directory") : nullptr;
    const auto* p = args ? args->if_contains("path") : nullptr;
    if (dir == nullptr || !dir->is_int64()) {
      respond(missing("directory", "an integer"));
    } else if (p != nullptr && !p->is_null() && !p->is_string()) {
      respond(missing("path", "a text"));
    } else {
      // The context is built on each call from the process environment, this plug-in's identifier
      // and a fresh lookup of the executable's folder.
      const path::DirectoryContext context{[](std::string_view name) -> std::optional<std::string> {
                                             const char* v = std::getenv(std::string(name).c_str());
                                             return v ? std::optional<std::string>(v)
                                                      : std::nullopt;
                                           },
                                           identifier_, executable_dir()};
      std::optional<std::string_view> relative;
      // The view points into call.args, which outlives the call to resolve_directory.
      if (p != nullptr && p->is_string()) relative = std::string_view(p->get_string());
      const auto number = dir->get_int64();
      // Clamping before the narrowing cast keeps out-of-range numbers unknown: 4294967299 would
      // otherwise become 3, Config.
      const int directory =
          number < 1 || number > 1000 ? 0 : static_cast<int>(number);  // 0 is unknown
      respond(named(text_result(path::resolve_directory(directory, relative, context))));
    }
    return true;
  }
  if (command == "basename" || command == "dirname" || command == "extname" ||
      command == "is_absolute" || command == "normalize") {
    const auto p = text_member(args, "path");
    if (!p) {
      respond(missing("path", "a text"));
    } else if (command == "basename") {
      // args cannot be null here, since text_member found "path" in it. A null "ext" is treated as
      // absent.
      const auto* ext = args->if_contains("ext");
      if (ext != nullptr && !ext->is_null() && !ext->is_string()) {
        respond(missing("ext", "a text"));
      } else {
        std::optional<std::string_view> suffix;
        if (ext != nullptr && ext->is_string()) suffix = std::string_view(ext->get_string());
        respond(named(text_result(path::basename(*p, suffix))));
      }
    } else if (command == "dirname") {
      respond(named(text_result(path::dirname(*p))));
    } else if (command == "extname") {
      respond(named(text_result(path::extname(*p))));
    } else if (command == "is_absolute") {
      // Answered as a JSON boolean, not a string.
      respond(boost::json::value(path::is_absolute(*p)));
    } else {
      respond(boost::json::value(boost::json::string(path::normalize(*p))));
    }
    return true;
  }
  return false;
}

}  // namespace platform::webapp::builtin
