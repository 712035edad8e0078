/*
 * Tests the path plug-in at three levels: the lexical functions against fixed tables and, on
 * POSIX, against std::filesystem's lexically_normal; base_directory and resolve_directory against
 * a fixture that writes its own user-dirs.dirs and supplies a map as the environment; and
 * PathPlugin::invoke through JSON arguments. The folder tests pass a DirectoryContext built by the
 * test, while invoke reads the real process environment, so ScopedEnv sets the temporary folder's
 * variable while those checks run. The helper expect compares each result with a wanted text or
 * requires a failure with a message.
 */
#include "platform/webapp/builtin/path_plugin.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/webapp/app.hpp"

namespace platform::webapp::builtin {
namespace {

namespace fs = std::filesystem;

/// Sets a variable of this process's environment for the life of the object. On Windows this
/// is the environment that GetTempPathW reads, where TMP names the temporary folder.
class ScopedEnv {
 public:
  // The previous value is copied before set runs, so the destructor can restore it, or remove the
  // variable when there was none.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // Copying is refused so that exactly one object restores the variable.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }

 private:
  void set(const char* value) const {
#ifdef _WIN32
    _putenv_s(name_.c_str(), value ? value : "");  // an empty value removes it
#else
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }

  std::string name_;
  // Empty when the variable was unset at construction.
  std::optional<std::string> old_;
};

#ifdef _WIN32
// The temporary folder's variable, the value given to it and the folder that results.
constexpr const char* kTempVariable = "TMP";
// The value ends in a separator and the expected folder does not, which checks that the trailing
// separator is removed; on Windows the backslashes also become '/'.
constexpr const char* kTempValue = "C:\\var\\tmp\\";
constexpr const char* kTempFolder = "C:/var/tmp";
#else
constexpr const char* kTempVariable = "TMPDIR";
// The trailing '/' of this value must be absent from the folder the functions report.
constexpr const char* kTempValue = "/var/tmp/";
constexpr const char* kTempFolder = "/var/tmp";
#endif

// An expected result: a text, or nullopt for a failure.
using Want = std::optional<std::string>;

// ASSERT_TRUE returns only from this helper, so a missing result ends this one check and the
// calling loop goes on with the next case. A wanted failure must also carry a non-empty message.
void expect(const std::expected<std::string, std::string>& got, const Want& want,
            const std::string& what) {
  if (want) {
    ASSERT_TRUE(got.has_value()) << what << ": " << got.error();
    EXPECT_EQ(*got, *want) << what;
  } else {
    EXPECT_FALSE(got.has_value()) << what << " gave " << got.value_or("");
    if (!got) {
      EXPECT_FALSE(got.error().empty()) << what;
    }
  }
}

TEST(PathFunctions, LexicalOperations) {
  struct Case {
    const char* path;
    Want basename, dirname, extname;
  };
  // Each row gives the wanted basename, dirname and extname, nullopt wanting a failure. "a/.."
  // fails basename because its last name is "..", yet dirname gives "a"; "." has dirname "."
  // because it holds no '/'.
  const Case cases[] = {
      {"/a/b.txt", "b.txt", "/a", "txt"},
      {"/a/b/", "b", "/a", std::nullopt},
      {"a.tar.gz", "a.tar.gz", ".", "gz"},
      {"a/b", "b", "a", std::nullopt},
      {"a//b", "b", "a", std::nullopt},
      {"//a", "a", "/", std::nullopt},
      {"/a", "a", "/", std::nullopt},
      {"a.b/", "a.b", ".", "b"},
      {"/x.d/Makefile", "Makefile", "/x.d", std::nullopt},
      {".bashrc", ".bashrc", ".", std::nullopt},
      {"a.", "a.", ".", std::nullopt},
      {"/données/été.TXT", "été.TXT", "/données", "TXT"},
      {"/", std::nullopt, std::nullopt, std::nullopt},
      {"///", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {".", std::nullopt, ".", std::nullopt},
      {"a/..", std::nullopt, "a", std::nullopt},
  };
  for (const auto& c : cases) {
    expect(path::basename(c.path), c.basename, std::string("basename ") + c.path);
    expect(path::dirname(c.path), c.dirname, std::string("dirname ") + c.path);
    expect(path::extname(c.path), c.extname, std::string("extname ") + c.path);
  }
  // ext is matched as plain text, so "txt" leaves the dot in "b."; a name no longer than ext keeps
  // it whole.
  expect(path::basename("/a/b.txt", ".txt"), "b", "basename with ext");
  expect(path::basename("/a/b.txt", "txt"), "b.", "basename with ext without dot");
  expect(path::basename("/a/.txt", ".txt"), ".txt", "basename that is the ext");
  expect(path::basename("/a/b.txt", ".md"), "b.txt", "basename with another ext");

  EXPECT_TRUE(path::is_absolute("/"));
  EXPECT_TRUE(path::is_absolute("/a"));
  EXPECT_FALSE(path::is_absolute("a/b"));
  EXPECT_FALSE(path::is_absolute("./a"));
  EXPECT_FALSE(path::is_absolute(""));

  struct Normal {
    const char* in;
    const char* out;
  };
  // In "a//b/./c/.." the final ".." removes c, yet a separator stays after b.
  for (const auto& c : std::initializer_list<Normal>{{"", "."},
                                                     {".", "."},
                                                     {"a//b/./c/..", "a/b/"},
                                                     {"/../a", "/a"},
                                                     {"a/../..", ".."},
                                                     {"a/b/", "a/b/"},
                                                     {"//a///b", "/a/b"},
                                                     {"///", "/"}}) {
    EXPECT_EQ(path::normalize(c.in), c.out) << c.in;
  }

  struct Joined {
    std::vector<std::string> parts;
    const char* joined;
    const char* resolved;  // against /home/u/w
  };
  // ("/", "..") gives "/" because ".." stops at the root, and five ".." climb past the root of
  // /home/u/w to "/" while join keeps all five.
  const Joined joins[] = {
      {{}, ".", "/home/u/w"},
      {{"a", "b"}, "a/b", "/home/u/w/a/b"},
      {{"a", "b/../c"}, "a/c", "/home/u/w/a/c"},
      {{"a", "/b"}, "/b", "/b"},
      {{"a/", "b/"}, "a/b/", "/home/u/w/a/b"},
      {{"..", "a"}, "../a", "/home/u/a"},
      {{"/", ".."}, "/", "/"},
      {{"..", "..", "..", "..", ".."}, "../../../../..", "/"},
  };
  for (const auto& c : joins) {
    EXPECT_EQ(path::join(c.parts), c.joined) << c.joined;
    EXPECT_EQ(path::resolve("/home/u/w", c.parts), c.resolved) << c.resolved;
  }
}

// Where std::filesystem follows POSIX it is the reference for the lexical functions, on every
// path of up to four parts made of names, ".", ".." and empty parts (repeated separators).
TEST(PathFunctions, AgreeWithTheStandardLibraryOnPosixPaths) {
#ifdef _WIN32
  GTEST_SKIP() << "std::filesystem follows Windows' path grammar here";
#else
  // Paths of up to four parts are built level by level from the five pieces: 1 + 5 + 25 + 125 +
  // 625 = 781 texts, "" appearing twice.
  const std::string_view pieces[] = {"", "a", ".", "..", "b.c"};
  std::vector<std::string> paths = {""};
  for (std::size_t begin = 0, length = 0; length < 4; ++length) {
    const std::size_t end = paths.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (const auto piece : pieces) {
        // At the first level the piece stands alone; after that each text extends one from the
        // level before, so "a" yields "a/", "a/a", "a/.", "a/.." and "a/b.c".
        paths.push_back(paths[i].empty() && length == 0 ? std::string(piece)
                                                        : paths[i] + "/" + std::string(piece));
      }
    }
    begin = end;
  }
  for (const std::string& p : paths) {
    // Each path is checked both relative and with a leading '/'.
    for (const std::string& form : {p, "/" + p}) {
      // libstdc++ keeps a path of separators only as it is; the standard's rule, which
      // normalize follows, folds them into one (see LexicalOperations).
      if (!form.empty() && form.find_first_not_of('/') == std::string::npos) continue;
      const std::string normal = fs::path(form).lexically_normal().string();
      // lexically_normal gives "" for the empty path where normalize gives ".", so the reference
      // maps "" to ".".
      EXPECT_EQ(path::normalize(form), normal.empty() ? "." : normal) << form;
    }
  }
  // 36 pairs compare join of two parts with operator/ followed by lexically_normal, covering an
  // absolute second part, a trailing separator and "..".
  for (const std::string a : {"", "a", "a/", "/", "/a/b", ".."}) {
    for (const std::string b : {"", "b", "b/", "/c", "../d", "."}) {
      const std::string normal = (fs::path(a) / b).lexically_normal().string();
      EXPECT_EQ(path::join(std::vector<std::string>{a, b}), normal.empty() ? "." : normal)
          << a << " + " << b;
    }
  }
#endif
}

// Each test gets its own folder, named by process id so concurrent test processes do not collide;
// it holds a user-dirs.dirs and serves as XDG_CONFIG_HOME in a map-backed environment.
class BaseDirectories : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // XDG variables count only as absolute POSIX paths: a folder under the working folder,
    // named from the root of its drive, which Windows resolves on that drive.
    const fs::path folder = fs::current_path() / ("path_plugin_test." + std::to_string(getpid()));
    config_text_ = "/" + folder.relative_path().generic_string();
#else
    const fs::path folder =
        fs::temp_directory_path() / ("path_plugin_test." + std::to_string(getpid()));
    config_text_ = folder.string();
#endif
    config_ = folder;
    fs::create_directories(config_);
    // The lines exercise each parsing rule: a $HOME-relative value, an indented absolute value,
    // the bare "$HOME" and an unquoted value that is skipped; the comment line matches no key.
    std::ofstream(config_ / "user-dirs.dirs") << "# written by a test\n"
                                                 "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                                                 "  XDG_MUSIC_DIR=\"/srv/music\"\n"
                                                 "XDG_PICTURES_DIR=\"$HOME\"\n"
                                                 "XDG_VIDEOS_DIR=relative\n";
    // XDG_CACHE_HOME and TMPDIR are relative and so ignored; XDG_DATA_HOME ends in '/' to check
    // that the separator is removed.
    env_ = {{"HOME", "/home/u"},
            {"XDG_CONFIG_HOME", config_text_},
            {"XDG_RUNTIME_DIR", "/run/user/1000"},
            {"XDG_DATA_HOME", "/home/u/data/"},
            {"XDG_CACHE_HOME", "not/absolute"},
            {"TMPDIR", "relative"}};
  }
  // Removing the folder keeps one test's file out of the next.
  void TearDown() override { fs::remove_all(config_); }

  path::DirectoryContext context() const {
    // The lookup captures this and reads env_ on each call, so later edits of env_ change what a
    // new context sees.
    return {[this](std::string_view name) -> std::optional<std::string> {
              const auto it = env_.find(std::string(name));
              return it == env_.end() ? std::nullopt : std::optional(it->second);
            },
            "dev.tidewarden.lensdeck", "/opt/lensdeck/bin"};
  }

  fs::path config_;
  std::string config_text_;
  std::map<std::string, std::string> env_;
};

TEST_F(BaseDirectories, MapTheFrameworkNumbersToXdgFolders) {
  const std::string config = config_text_;
#ifdef _WIN32
  const ScopedEnv temp("TMP", "C:\\lensdeck-temp");
  const char* const default_temp = "C:/lensdeck-temp";  // TMP, whatever TMPDIR says
#else
  const char* const default_temp = "/tmp";  // TMPDIR is not absolute, so it does not count
#endif
  // Each row pairs a framework number with the wanted folder or a failure; 0, 24 and -1 name no
  // folder. Desktop, absent from the file, falls back to HOME, and 8 gives HOME itself from the
  // bare "$HOME".
  const std::pair<int, Want> cases[] = {
      {1, "/srv/music"},
      {2, "/home/u/.cache"},  // XDG_CACHE_HOME is not absolute, so it does not count
      {3, config},
      {4, "/home/u/data"},
      {5, "/home/u/data"},
      {6, std::nullopt},  // not in user-dirs.dirs
      {7, "/home/u/Downloads"},
      {8, "/home/u"},
      {9, std::nullopt},
      {10, std::nullopt},  // a value that is neither $HOME/... nor absolute
      {11, "/opt/lensdeck/bin"},
      {12, default_temp},
      {13, config + "/dev.tidewarden.lensdeck"},
      {14, "/home/u/data/dev.tidewarden.lensdeck"},
      {15, "/home/u/data/dev.tidewarden.lensdeck"},
      {16, "/home/u/.cache/dev.tidewarden.lensdeck"},
      {17, "/home/u/data/dev.tidewarden.lensdeck/logs"},
      {18, "/home/u/Desktop"},
      {19, "/home/u/.local/bin"},
      {20, "/home/u/data/fonts"},
      {21, "/home/u"},
      {22, "/run/user/1000"},
      {23, std::nullopt},
      {0, std::nullopt},
      {24, std::nullopt},
      {-1, std::nullopt},
  };
  for (const auto& [number, want] : cases) {
    expect(path::base_directory(number, context()), want, "directory " + std::to_string(number));
  }
  // The ".." in the path cancels "logs" once both are appended to the AppData folder.
  expect(path::resolve_directory(14, "logs/../state.json", context()),
         "/home/u/data/dev.tidewarden.lensdeck/state.json", "resolve_directory with a path");
  expect(path::resolve_directory(14, std::nullopt, context()),
         "/home/u/data/dev.tidewarden.lensdeck", "resolve_directory without a path");
  // An absolute path is refused even though its base resolves.
  expect(path::resolve_directory(14, "/etc/passwd", context()), std::nullopt,
         "resolve_directory with an absolute path");

  // With HOME and XDG_RUNTIME_DIR removed and TMPDIR made absolute, the checks below show which
  // folders need HOME.
  env_.erase("HOME");
  env_.erase("XDG_RUNTIME_DIR");
  env_["TMPDIR"] = "/var/tmp/";
#ifdef _WIN32
  const ScopedEnv temp_folder(kTempVariable, kTempValue);  // the system's, not the context's
#endif
  expect(path::base_directory(21, context()), std::nullopt, "home without HOME");
  expect(path::base_directory(2, context()), std::nullopt, "cache without HOME");
  // XDG_DATA_HOME is absolute, so Data needs no HOME; Cache does, because its variable is
  // relative.
  expect(path::base_directory(4, context()), "/home/u/data", "data set without HOME");
  expect(path::base_directory(22, context()), std::nullopt, "runtime unset");
  expect(path::base_directory(12, context()), kTempFolder, "temp from its variable");
}

TEST(PathPlugin, CommandsReadTheirArguments) {
  PathPlugin plugin("dev.tidewarden.lensdeck");
  App app(nullptr);  // the path plug-in asks nothing of the application
  struct Case {
    const char* command;
    const char* args;
    const char* result;  // JSON, or nullptr for an error
  };
  // {"directory": "12"} fails because a text is not an integer, and "[]" is not an object, so it
  // has no "path"; "resolve" starts at "/x", so the working directory does not reach its result.
  const Case cases[] = {
      {"basename", R"({"path": "/a/b.txt"})", R"("b.txt")"},
      {"basename", R"({"path": "/a/b.txt", "ext": ".txt"})", R"("b")"},
      {"basename", R"({"path": "/a/b.txt", "ext": null})", R"("b.txt")"},
      {"basename", R"({"path": "/a/b.txt", "ext": 1})", nullptr},
      {"basename", R"({"path": "/"})", nullptr},
      {"dirname", R"({"path": "/a/b"})", R"("/a")"},
      {"extname", R"({"path": "a.tar.gz"})", R"("gz")"},
      {"is_absolute", R"({"path": "/a"})", "true"},
      {"is_absolute", R"({"path": "a"})", "false"},
      {"normalize", R"({"path": "a/./b/../c"})", R"("a/c")"},
      {"join", R"({"paths": ["a", "b"]})", R"("a/b")"},
      {"join", R"({"paths": ["a", 1]})", nullptr},
      {"join", R"({"path": "a"})", nullptr},
      {"resolve", R"({"paths": ["/x", "../y"]})", R"("/y")"},
      {"resolve_directory", R"({"directory": 12, "path": "f"})", nullptr},  // depends on TMPDIR
      {"resolve_directory", R"({"directory": "12"})", nullptr},
      {"resolve_directory", R"({"directory": 99})", nullptr},
      {"resolve_directory", R"({"directory": 12, "path": 5})", nullptr},
      {"dirname", R"([])", nullptr},
      {"dirname", R"({})", nullptr},
  };
  // invoke reads getenv rather than a map, so the real temporary folder's variable is set for the
  // whole loop.
  const ScopedEnv temp(kTempVariable, kTempValue);
  for (const auto& c : cases) {
    const boost::json::value args = boost::json::parse(c.args);
    const Invocation call{"path", c.command, args, "main", "main", nullptr};
    std::optional<CommandResult> answer;
    ASSERT_TRUE(plugin.invoke(app, call, [&](CommandResult r) { answer = std::move(r); }));
    ASSERT_TRUE(answer.has_value()) << c.command << " " << c.args;
    // That row's nullptr result is overridden: it must succeed with "f" appended to the temporary
    // folder.
    const bool is_tmp = std::string_view(c.args) == R"({"directory": 12, "path": "f"})";
    if (is_tmp) {
      ASSERT_TRUE(answer->has_value()) << answer->error();
      EXPECT_EQ(answer->value(), boost::json::value(std::string(kTempFolder) + "/f"));
    } else if (c.result != nullptr) {
      ASSERT_TRUE(answer->has_value()) << c.command << " " << c.args << ": " << answer->error();
      EXPECT_EQ(answer->value(), boost::json::parse(c.result)) << c.command << " " << c.args;
    } else {
      ASSERT_FALSE(answer->has_value()) << c.command << " " << c.args;
      // Every error, whether from argument checks or from the path functions, must name the
      // command in the plug-in's prefixed form.
      EXPECT_NE(answer->error().find(std::string("plugin:path|") + c.command), std::string::npos)
          << answer->error();
    }
  }
  // The folder of the running executable: this test's own, in the build tree.
  const boost::json::value resource = boost::json::parse(R"({"directory": 11})");
  const Invocation call{"path", "resolve_directory", resource, "main", "main", nullptr};
  std::optional<CommandResult> answer;
  ASSERT_TRUE(plugin.invoke(app, call, [&](CommandResult r) { answer = std::move(r); }));
  ASSERT_TRUE(answer.has_value() && answer->has_value()) << (answer ? answer->error() : "");
  // Only the end of the answer is compared, since the leading part depends on where the test runs.
  EXPECT_TRUE(std::string_view(answer->value().as_string()).ends_with(LENSDECK_PATH_TEST_DIR))
      << answer->value();

  const boost::json::value empty = boost::json::object();
  const Invocation unknown{"path", "sep", empty, "main", "main", nullptr};
  // An unknown command must be declined with false and without any answer.
  EXPECT_FALSE(plugin.invoke(app, unknown, [](CommandResult) { ADD_FAILURE(); }));
}

}  // namespace
}  // namespace platform::webapp::builtin
