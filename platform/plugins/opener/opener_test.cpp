/*
 * Tests the opener plug-in: url_allowed against a fixed scope, open_url and reveal_item_in_dir
 * against a fake handler that records each start, the plug-in's argument checks through invoke,
 * and its page script inside headless Chromium. The FakeHandler fixture creates a per-process
 * folder, points LENSDECK_FAKE_OPENER_DIR at its records folder, installs the handler and makes
 * the empty work folder the working directory. On POSIX the handler is a script placed first on
 * PATH; on Windows it is a registered scheme. Each test then reads back the recorded arguments
 * with wait_for_records, and TearDown undoes the setup in reverse so the next test starts clean.
 */
#include "platform/plugins/opener/opener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "platform/runtime/win/text.hpp"
#else
#include <unistd.h>
#endif

#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/webapp/app.hpp"

namespace platform::opener {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The scope of the shipped capability table, plus one refused value.
constexpr std::array<std::string_view, 5> kAllow{R"({"url":"mailto:*"})", R"({"url":"tel:*"})",
                                                 R"({"url":"http://*"})", R"({"url":"https://*"})",
                                                 R"({"nourl":"file:*"})"};
// The deny list also holds an entry that is not JSON, yet the cases below still expect allowed
// addresses to pass, so a malformed entry must not deny everything.
constexpr std::array<std::string_view, 2> kDeny{R"({"url":"https://127.0.0.2/*"})", "not json"};
constexpr webapp::PluginScope kScope{"opener", kAllow, kDeny};

#ifdef _WIN32
// The scope of the tests that open an address: the shipped one plus the test's own scheme.
constexpr std::array<std::string_view, 6> kOpenAllow{
    kAllow[0], kAllow[1], kAllow[2], kAllow[3], kAllow[4], R"({"url":"lensdeck-opener-test:*"})"};
// kOpened below uses this extra scheme, so an allowed open reaches the registered fake handler and
// not the system's browser.
constexpr webapp::PluginScope kOpenScope{"opener", kOpenAllow, kDeny};
constexpr std::string_view kOpened = "lensdeck-opener-test://127.0.0.1";

unsigned long process_id() { return ::GetCurrentProcessId(); }
// _putenv_s with an empty value removes the variable, which matches the POSIX set_env below;
// TearDown relies on this to clear LENSDECK_FAKE_OPENER_DIR.
void set_env(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
#else
// On POSIX the open tests use the shipped scope, because the fake xdg-open receives any allowed
// address, https included.
constexpr const webapp::PluginScope& kOpenScope = kScope;
constexpr std::string_view kOpened = "https://127.0.0.1";

unsigned long process_id() { return static_cast<unsigned long>(getpid()); }
void set_env(const char* name, const std::string& value) {
  // An empty value unsets the variable, so restoring a PATH that was unset at the start leaves it
  // unset again.
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
}
#endif

TEST(UrlAllowed, MatchesAllowPatternsOnTheWholeAddressUnlessDenied) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://127.0.0.1/", true},     {"https://127.0.0.1:8443/a/b?c=d#e", true},
      {"http://127.0.0.1:3000/", true}, {"mailto:someone@127.0.0.1", true},
      {"tel:+4930123456", true},        {"https://127.0.0.2/refused", false},
      {"file:///etc/passwd", false},    {"javascript:alert(1)", false},
      {"ftp://127.0.0.1/", false},      {"https:", false},
      {"https:/127.0.0.1/", false},     {"HTTPS://127.0.0.1/", false},
      {" https://127.0.0.1/", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_allowed(&kScope, c.url), c.allowed) << c.url;
  // A null scope allows nothing, even an address the shipped patterns accept.
  EXPECT_FALSE(url_allowed(nullptr, "https://127.0.0.1/"));
}

/// A stand-in for the system's handler of addresses, which records the arguments of each start
/// in a file of its own, NUL-separated, renamed into place once complete.
///
/// POSIX: a fake `xdg-open` first on PATH. Windows: a program registered for the current user
/// as the handler of a scheme of the test's own ("lensdeck-opener-test:"), which the system's
/// "open" action starts; an http address would reach the system's browser instead.
class FakeHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named by process id, so test binaries running at once on one machine do not
    // share records.
    dir_ = fs::temp_directory_path() / ("opener_test." + std::to_string(process_id()));
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "records");
    // At the end of SetUp, work becomes the working directory; a shell that ran the address would
    // create its files there.
    fs::create_directories(dir_ / "work");
    set_env("LENSDECK_FAKE_OPENER_DIR", (dir_ / "records").string());
#ifdef _WIN32
    // The path is resolved before the working directory changes below, so a relative build path
    // still names the same program inside the registered command.
    register_handler(fs::absolute(LENSDECK_OPENER_STAND_IN).make_preferred());
#else
    const fs::path fake = dir_ / "bin/xdg-open";
    // The script writes each argument followed by NUL to record.<its pid>.tmp and renames the file
    // only once it is written, so records() never reads a half-written record. The temporary
    // ofstream is closed at the end of the statement, before the permissions change.
    std::ofstream(fake) << "#!/bin/sh\n"
                           "out=\"$LENSDECK_FAKE_OPENER_DIR/record.$$\"\n"
                           "printf '%s\\0' \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
    // owner_all includes the execute bit, which the spawn needs to start the script.
    fs::permissions(fake, fs::perms::owner_all);
    // An unset PATH is saved as empty, and TearDown's set_env turns that back into unset.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The bin folder is prepended, so this xdg-open is found before any installed one.
    set_env("PATH", (dir_ / "bin").string() + ":" + old_path_);
#endif
    old_cwd_ = fs::current_path();
    fs::current_path(dir_ / "work");
  }

  void TearDown() override {
    // The process leaves the work folder before remove_all, because on Windows a process's working
    // folder cannot be deleted.
    fs::current_path(old_cwd_);
#ifdef _WIN32
    unregister_handler();
#else
    set_env("PATH", old_path_);
#endif
    // The empty value removes the variable on both platforms.
    set_env("LENSDECK_FAKE_OPENER_DIR", "");
    fs::remove_all(dir_);
  }

#ifdef _WIN32
  static constexpr const wchar_t* kScheme = L"lensdeck-opener-test";
  static constexpr const wchar_t* kUserClasses = L"Software\\Classes\\";

  static void set_value(HKEY root, const std::wstring& key, const wchar_t* name,
                        const std::wstring& value) {
    HKEY handle = nullptr;
    // A fatal assertion here returns only from set_value, so a failed create skips the write and
    // the close but does not stop SetUp.
    ASSERT_EQ(::RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle,
                                nullptr),
              ERROR_SUCCESS)
        << runtime::win::narrow(key);
    // REG_SZ data is counted in bytes, including the terminating NUL: "ab" gives (2 + 1) * 2 = 6.
    const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    EXPECT_EQ(::RegSetValueExW(handle, name, 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(value.c_str()), bytes),
              ERROR_SUCCESS);
    ::RegCloseKey(handle);
  }

  static void register_scheme(HKEY root, const std::wstring& key, const fs::path& program) {
    // A default value plus an empty "URL Protocol" value marks the key as an address scheme. The
    // command quotes %1, so the address arrives as a single argument.
    set_value(root, key, nullptr, L"URL:lensdeck opener test");
    set_value(root, key, L"URL Protocol", L"");
    set_value(root, key + L"\\shell\\open\\command", nullptr,
              L"\"" + program.wstring() + L"\" \"%1\"");
  }

  // For the current user, which needs no administrator. Wine 8 does not merge the user's
  // classes into HKEY_CLASSES_ROOT; there the scheme goes into the prefix's own classes.
  static void register_handler(const fs::path& program) {
    // The key is written under the user's classes first; if HKEY_CLASSES_ROOT then shows it, the
    // merge works and nothing more is written.
    register_scheme(HKEY_CURRENT_USER, std::wstring(kUserClasses) + kScheme, program);
    HKEY seen = nullptr;
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, kScheme, 0, KEY_READ, &seen) == ERROR_SUCCESS) {
      ::RegCloseKey(seen);
      return;
    }
    // Otherwise the key goes straight into HKEY_CLASSES_ROOT, which unregister_handler also
    // deletes.
    register_scheme(HKEY_CLASSES_ROOT, kScheme, program);
  }

  // Both deletions ignore their results, since either key may be absent;
  // FailsWhenNoHandlerIsInstalled calls this, and TearDown calls it a second time.
  static void unregister_handler() {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, (std::wstring(kUserClasses) + kScheme).c_str());
    ::RegDeleteTreeW(HKEY_CLASSES_ROOT, kScheme);
  }
#endif

  // Only complete records are returned, because a .tmp file is still being written. The order
  // follows the directory listing and is not sorted.
  std::vector<fs::path> records() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_ / "records")) {
      if (e.path().extension() != ".tmp") out.push_back(e.path());
    }
    return out;
  }

  /// The arguments of the first `count` starts, waiting at most five seconds for them.
  std::vector<std::vector<std::string>> wait_for_records(std::size_t count) const {
    // Polls every 10 ms until at least count records are complete or five seconds pass, then reads
    // every record that exists. The result can hold more or fewer than count, and a count of 0
    // returns at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (records().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::vector<std::string>> out;
    for (const auto& path : records()) {
      std::ifstream in(path, std::ios::binary);
      std::vector<std::string> argv;
      // Every argument ends in NUL, so getline with '\0' yields each one and leaves no trailing
      // empty entry.
      for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
      out.push_back(argv);
    }
    return out;
  }

  // The per-process root holding bin, records and work; TearDown removes it.
  fs::path dir_;
  // PATH as it was before SetUp, or empty when it was unset.
  std::string old_path_;
  fs::path old_cwd_;
};

TEST_F(FakeHandler, OpenUrlHandsTheAddressOverAsOneArgumentWithoutAShell) {
  // Shell syntax of every kind: a shell reading the address would create files in the
  // working directory.
  const std::string url =
      std::string(kOpened) +
      "/p?q=';touch${IFS}pwned1;'&r=`touch${IFS}pwned2`|$(touch${IFS}pwned3)%&echo>pwned4^\"";
  // None of these may start anything. An address with a space or a newline is refused even though
  // the https pattern alone would match it; the empty address and other schemes are refused too.
  for (const char* refused : {"file:///etc/passwd", "https://127.0.0.2/x", "https://127.0.0.1/a b",
                              "https://127.0.0.1/\n", "", "ftp://127.0.0.1/"}) {
    EXPECT_FALSE(open_url(&kOpenScope, refused).has_value()) << refused;
  }
  EXPECT_FALSE(open_url(nullptr, "https://127.0.0.1/").has_value());

  auto opened = open_url(&kOpenScope, url);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const auto got = wait_for_records(1);
  // A single record also shows that none of the refused calls started the handler, since every
  // start writes to the same records folder.
  ASSERT_EQ(got.size(), 1u) << "exactly the permitted call starts the handler";
  // The handler must receive the address unchanged as its only argument.
  EXPECT_EQ(got[0], std::vector<std::string>{url});
  // Any file in work means a shell ran part of the address.
  for (const auto& e : fs::directory_iterator(dir_ / "work")) {
    ADD_FAILURE() << "the address was run by a shell: " << e.path();
  }
}

TEST_F(FakeHandler, RevealItemInDirOpensTheParentFolder) {
  const fs::path item = dir_ / "work/report.txt";
  std::ofstream(item) << "x";
  // A relative path is expected to be refused, even though the file exists.
  EXPECT_FALSE(reveal_item_in_dir("work/report.txt").has_value());
  // A missing item is named in UTF-8, whatever the system's code page.
  const std::string missing = (dir_ / "work").string() + "/\xC3\xA9t\xC3\xA9.txt";
  const auto refused = reveal_item_in_dir(missing);
  ASSERT_FALSE(refused.has_value());
  // The error must carry the missing name's UTF-8 bytes unchanged.
  EXPECT_THAT(refused.error(), HasSubstr("\xC3\xA9t\xC3\xA9.txt"));
#ifdef _WIN32
  GTEST_SKIP() << "a folder is opened by the shell itself, with no registered command that a "
                  "test could stand in for; under Wine it would start Wine's file manager";
#else
  ASSERT_TRUE(reveal_item_in_dir(item.string()).has_value());
  const auto got = wait_for_records(1);
  ASSERT_EQ(got.size(), 1u);
  // The handler receives the item's parent folder. It is compared in canonical form, so a
  // temporary directory reached through a symbolic link still matches.
  EXPECT_EQ(got[0], std::vector<std::string>{fs::canonical(dir_ / "work").string()});
  fs::remove(item);
#endif
}

TEST_F(FakeHandler, PluginCommandsCheckTheirArguments) {
  OpenerPlugin plugin;
  webapp::App app(nullptr);  // the opener asks nothing of the application
  struct Case {
    const char* command;
    std::string args;
    bool ok;
  };
  const std::string opened(kOpened);
  // A "with" set to null is accepted, but naming a program is refused. A url that is not a string,
  // a missing url and arguments given as an array are all refused.
  const Case cases[] = {
      {"open_url", R"({"url": ")" + opened + R"(/from-page"})", true},
      {"open_url", R"({"url": ")" + opened + R"(/w", "with": null})", true},
      {"open_url", R"({"url": ")" + opened + R"(/w", "with": "firefox"})", false},
      {"open_url", R"({"url": "file:///etc/passwd"})", false},
      {"open_url", R"({"url": 5})", false},
      {"open_url", R"({})", false},
      {"open_url", R"([])", false},
      {"reveal_item_in_dir", R"({"path": 5})", false},
      {"reveal_item_in_dir", R"({"path": "relative"})", false},
  };
  std::size_t started = 0;
  for (const auto& c : cases) {
    const boost::json::value args = boost::json::parse(c.args);
    // Each call carries kOpenScope, so open_url is checked against the same patterns as in the
    // direct tests.
    const webapp::Invocation call{"opener", c.command, args, "main", "main", &kOpenScope};
    std::optional<webapp::CommandResult> answer;
    // invoke returns true for a command it knows, and the answer is expected before it returns, so
    // answer can be read right after.
    EXPECT_TRUE(plugin.invoke(app, call, [&](webapp::CommandResult r) { answer = std::move(r); }));
    ASSERT_TRUE(answer.has_value()) << c.command << " " << c.args;
    EXPECT_EQ(answer->has_value(), c.ok) << c.command << " " << c.args;
    // A successful command answers null; only those calls start the handler, and started counts
    // them.
    if (answer->has_value()) {
      EXPECT_TRUE(answer->value().is_null());
      ++started;
    }
  }
  // Each accepted open_url must have left a record.
  EXPECT_EQ(wait_for_records(started).size(), started);

  const boost::json::value empty = boost::json::object();
  const webapp::Invocation unknown{"opener", "open_path", empty, "main", "main", &kOpenScope};
  // An unknown command must return false and leave the responder uncalled.
  EXPECT_FALSE(plugin.invoke(app, unknown, [](webapp::CommandResult) {
    ADD_FAILURE() << "an unknown command must not answer";
  }));
}

TEST_F(FakeHandler, FailsWhenNoHandlerIsInstalled) {
  const std::string url = std::string(kOpened) + "/";
#ifdef _WIN32
  unregister_handler();
  const std::string named = "cannot open " + url;  // the system names no program
#else
  // PATH now holds only the empty work folder, so no xdg-open is found and the spawn error names
  // it; TearDown restores PATH.
  set_env("PATH", (dir_ / "work").string());
  const std::string named = "xdg-open";
#endif
  auto opened = open_url(&kOpenScope, url);
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error(), HasSubstr(named));
  // A count of 0 returns at once, so this checks that no handler ran before the failure was
  // reported.
  EXPECT_TRUE(wait_for_records(0).empty());
}

// The page script in a real browser engine: headless Chromium with a stand-in bridge that
// records invokes. The page then dispatches clicks and writes what the script did.
TEST(PageScript, SendsOnlyNewTabAndModifiedClicksOfTheFourProtocols) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test, so nothing below runs on Windows.
  GTEST_SKIP() << "the page script is checked in the Linux build, with headless Chromium";
#endif
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  }
  // A fresh profile folder per process keeps the browser away from any existing profile.
  const fs::path dir = fs::temp_directory_path() / ("opener_page." + std::to_string(process_id()));
  fs::create_directories(dir / "profile");
  // The page installs a recording bridge before the plug-in's script, then a window click listener
  // that notes whether the default was already prevented and prevents it itself, so no click
  // navigates. click() dispatches a synchronous, composed click, so calls is complete when it
  // returns and the event also leaves the shadow root. Each result is 'P' when the default was
  // prevented, or '-' when it was not, followed by the invokes made.
  const std::string page = R"html(<!doctype html><html><body>
<a id="blank" href="https://127.0.0.1/blank" target="_blank"><span id="blank-inner">x</span></a>
<a id="plain" href="https://127.0.0.1/plain">x</a>
<a id="mail" href="mailto:someone@127.0.0.1">x</a>
<a id="tel" href="tel:+4930123" target="_blank">x</a>
<a id="http" href="http://127.0.0.1:3000/" target="_blank">x</a>
<a id="ftp" href="ftp://127.0.0.1/f" target="_blank">x</a>
<a id="file" href="file:///etc/passwd" target="_blank">x</a>
<a id="nohref" target="_blank"><span id="nohref-inner">x</span></a>
<a id="cancelled" href="https://127.0.0.1/cancelled" target="_blank">x</a>
<div id="host"></div>
<pre id="result"></pre>
<script>
var calls = [];
window.__LENSDECK_INTERNALS__ = {
  invoke: function (cmd, args) { calls.push(cmd + ' ' + args.url); return Promise.resolve(null); }
};
</script>
<script>)html" + OpenerPlugin().page_script() +
                           R"html(</script>
<script>
var prevented = null;
window.addEventListener('click', function (e) { prevented = e.defaultPrevented; e.preventDefault(); });
document.getElementById('cancelled').addEventListener('click', function (e) { e.preventDefault(); });
var shadow = document.getElementById('host').attachShadow({ mode: 'open' });
shadow.innerHTML = '<a href="https://127.0.0.1/shadow" target="_blank"><b>in shadow</b></a>';
var outer = document.createElement('a');
outer.href = 'https://127.0.0.1/outer';
outer.target = '_blank';
var inner = document.createElement('a');
inner.target = '_blank';
inner.textContent = 'inner without href';
outer.appendChild(inner);
document.body.appendChild(outer);
function click(el, init) {
  calls = [];
  prevented = null;
  var opts = { bubbles: true, cancelable: true, composed: true, button: 0 };
  for (var k in init) opts[k] = init[k];
  el.dispatchEvent(new MouseEvent('click', opts));
  return (prevented ? 'P' : '-') + calls.join(',');
}
var $ = function (id) { return document.getElementById(id); };
var out = [
  'blank=' + click($('blank-inner'), {}),
  'plain=' + click($('plain'), {}),
  'plain-ctrl=' + click($('plain'), { ctrlKey: true }),
  'plain-shift=' + click($('plain'), { shiftKey: true }),
  'mail-ctrl=' + click($('mail'), { ctrlKey: true }),
  'tel=' + click($('tel'), {}),
  'http=' + click($('http'), {}),
  'ftp=' + click($('ftp'), {}),
  'file=' + click($('file'), {}),
  'meta=' + click($('blank'), { metaKey: true }),
  'alt=' + click($('blank'), { altKey: true }),
  'middle=' + click($('blank'), { button: 1 }),
  'nohref=' + click($('nohref-inner'), {}),
  'cancelled=' + click($('cancelled'), {}),
  'shadow=' + click(shadow.querySelector('b'), {}),
  'nested=' + click(inner, {}),
];
$('result').textContent = 'RESULT[' + out.join(';') + ']RESULT';
</script></body></html>)html";
  std::ofstream(dir / "page.html") << page;

  // Everything stays on this machine: no name resolves, and background services are off.
  const std::string command =
      "timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run "
      "--no-default-browser-check --disable-background-networking --disable-component-update "
      "--disable-sync --disable-extensions --disable-default-apps --no-pings "
      "--host-resolver-rules='MAP * ~NOTFOUND' --no-proxy-server --user-data-dir='" +
      (dir / "profile").string() + "' --dump-dom 'file://" + (dir / "page.html").string() +
      "' 2>/dev/null";
  std::string dom;
  // If popen fails, dom stays empty and the assertion below prints it.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) dom.append(buffer, n);
    pclose(pipe);
  }
  // The folder is removed before the assertions, which return early on failure.
  fs::remove_all(dir);
  const auto begin = dom.find("RESULT["), end = dom.find("]RESULT");
  ASSERT_NE(begin, std::string::npos) << dom;
  ASSERT_NE(end, std::string::npos);
  // 7 is the length of "RESULT[", so this takes exactly the text between the two markers.
  const std::string result = dom.substr(begin + 7, end - begin - 7);
  // On allowed schemes, target=_blank links and Ctrl or Shift clicks are sent and their default
  // prevented. A plain click, Meta, Alt, the middle button, ftp, file and a link without href are
  // left alone. A click the page already cancelled is prevented but not sent. A link inside a
  // shadow root is found, and an anchor without href inside one with href is not sent.
  EXPECT_EQ(result,
            "blank=Pplugin:opener|open_url https://127.0.0.1/blank;"
            "plain=-;"
            "plain-ctrl=Pplugin:opener|open_url https://127.0.0.1/plain;"
            "plain-shift=Pplugin:opener|open_url https://127.0.0.1/plain;"
            "mail-ctrl=Pplugin:opener|open_url mailto:someone@127.0.0.1;"
            "tel=Pplugin:opener|open_url tel:+4930123;"
            "http=Pplugin:opener|open_url http://127.0.0.1:3000/;"
            "ftp=-;file=-;meta=-;alt=-;middle=-;nohref=-;"
            "cancelled=P;"
            "shadow=Pplugin:opener|open_url https://127.0.0.1/shadow;"
            "nested=-");
}

}  // namespace
}  // namespace platform::opener
