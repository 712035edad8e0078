#include "platform/plugins/opener/opener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
constexpr std::array<std::string_view, 2> kDeny{R"({"url":"https://127.0.0.2/*"})", "not json"};
constexpr webapp::PluginScope kScope{"opener", kAllow, kDeny};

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
  EXPECT_FALSE(url_allowed(nullptr, "https://127.0.0.1/"));
}

/// A fake `xdg-open` first on PATH that records the arguments of each start in a file of its
/// own, NUL-separated, renamed into place once complete.
class FakeXdgOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("opener_test." + std::to_string(getpid()));
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "records");
    fs::create_directories(dir_ / "work");
    const fs::path fake = dir_ / "bin/xdg-open";
    std::ofstream(fake) << "#!/bin/sh\n"
                           "out=\"$LENSDECK_FAKE_XDG_DIR/record.$$\"\n"
                           "printf '%s\\0' \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
    fs::permissions(fake, fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    setenv("LENSDECK_FAKE_XDG_DIR", (dir_ / "records").c_str(), 1);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_ / "work");
  }

  void TearDown() override {
    fs::current_path(old_cwd_);
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("LENSDECK_FAKE_XDG_DIR");
    fs::remove_all(dir_);
  }

  std::vector<fs::path> records() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_ / "records")) {
      if (e.path().extension() != ".tmp") out.push_back(e.path());
    }
    return out;
  }

  /// The arguments of the first `count` starts, waiting at most five seconds for them.
  std::vector<std::vector<std::string>> wait_for_records(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (records().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::vector<std::string>> out;
    for (const auto& path : records()) {
      std::ifstream in(path, std::ios::binary);
      std::vector<std::string> argv;
      for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
      out.push_back(argv);
    }
    return out;
  }

  fs::path dir_;
  std::string old_path_;
  fs::path old_cwd_;
};

TEST_F(FakeXdgOpen, OpenUrlHandsTheAddressOverAsOneArgumentWithoutAShell) {
  // Shell syntax of every kind: a shell reading the address would create files in the
  // working directory.
  const std::string url =
      "https://127.0.0.1/p?q=';touch${IFS}pwned1;'&r=`touch${IFS}pwned2`|$(touch${IFS}pwned3)\"";
  for (const char* refused : {"file:///etc/passwd", "https://127.0.0.2/x", "https://127.0.0.1/a b",
                              "https://127.0.0.1/\n", "", "ftp://127.0.0.1/"}) {
    EXPECT_FALSE(open_url(&kScope, refused).has_value()) << refused;
  }
  EXPECT_FALSE(open_url(nullptr, "https://127.0.0.1/").has_value());

  auto opened = open_url(&kScope, url);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const auto got = wait_for_records(1);
  ASSERT_EQ(got.size(), 1u) << "exactly the permitted call starts the handler";
  EXPECT_EQ(got[0], std::vector<std::string>{url});
  for (const auto& e : fs::directory_iterator(dir_ / "work")) {
    ADD_FAILURE() << "the address was run by a shell: " << e.path();
  }
}

TEST_F(FakeXdgOpen, RevealItemInDirOpensTheParentFolder) {
  const fs::path item = dir_ / "work/report.txt";
  std::ofstream(item) << "x";
  EXPECT_FALSE(reveal_item_in_dir("work/report.txt").has_value());
  EXPECT_FALSE(reveal_item_in_dir((dir_ / "work/missing.txt").string()).has_value());
  ASSERT_TRUE(reveal_item_in_dir(item.string()).has_value());
  const auto got = wait_for_records(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::vector<std::string>{fs::canonical(dir_ / "work").string()});
  fs::remove(item);
}

TEST_F(FakeXdgOpen, PluginCommandsCheckTheirArguments) {
  OpenerPlugin plugin;
  webapp::App app(nullptr);  // the opener asks nothing of the application
  struct Case {
    const char* command;
    const char* args;
    bool ok;
  };
  const Case cases[] = {
      {"open_url", R"({"url": "https://127.0.0.1/from-page"})", true},
      {"open_url", R"({"url": "https://127.0.0.1/w", "with": null})", true},
      {"open_url", R"({"url": "https://127.0.0.1/w", "with": "firefox"})", false},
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
    const webapp::Invocation call{"opener", c.command, args, "main", "main", &kScope};
    std::optional<webapp::CommandResult> answer;
    EXPECT_TRUE(plugin.invoke(app, call, [&](webapp::CommandResult r) { answer = std::move(r); }));
    ASSERT_TRUE(answer.has_value()) << c.command << " " << c.args;
    EXPECT_EQ(answer->has_value(), c.ok) << c.command << " " << c.args;
    if (answer->has_value()) {
      EXPECT_TRUE(answer->value().is_null());
      ++started;
    }
  }
  EXPECT_EQ(wait_for_records(started).size(), started);

  const boost::json::value empty = boost::json::object();
  const webapp::Invocation unknown{"opener", "open_path", empty, "main", "main", &kScope};
  EXPECT_FALSE(plugin.invoke(app, unknown, [](webapp::CommandResult) {
    ADD_FAILURE() << "an unknown command must not answer";
  }));
}

TEST_F(FakeXdgOpen, FailsWhenNoHandlerIsInstalled) {
  setenv("PATH", (dir_ / "work").c_str(), 1);
  auto opened = open_url(&kScope, "https://127.0.0.1/");
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error(), HasSubstr("xdg-open"));
}

// The page script in a real browser engine: headless Chromium with a stand-in bridge that
// records invokes. The page then dispatches clicks and writes what the script did.
TEST(PageScript, SendsOnlyNewTabAndModifiedClicksOfTheFourProtocols) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  }
  const fs::path dir = fs::temp_directory_path() / ("opener_page." + std::to_string(getpid()));
  fs::create_directories(dir / "profile");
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
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) dom.append(buffer, n);
    pclose(pipe);
  }
  fs::remove_all(dir);
  const auto begin = dom.find("RESULT["), end = dom.find("]RESULT");
  ASSERT_NE(begin, std::string::npos) << dom;
  ASSERT_NE(end, std::string::npos);
  const std::string result = dom.substr(begin + 7, end - begin - 7);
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
