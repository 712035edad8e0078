// The bridge's dispatch and the asset protocol's answers, driven without a webview: the
// requests carry what the engine would report (method, path, Origin, calling label, body).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webapp/app.hpp"
#include "platform/webapp/core/app_inner.hpp"
#include "platform/webapp/core/protocol.hpp"
#include "platform/webapp/core/test_support.hpp"
#include "platform/webapp/log.hpp"

namespace platform::webapp::detail {
namespace {

using ::testing::HasSubstr;

// The fixture builds an app from the test context with one ProbePlugin, and keeps the probe's
// report log so tests can check that nothing reached it.
class Bridge : public ::testing::Test {
 protected:
  Bridge() {
    Builder builder;
    auto probe = std::make_unique<testing::ProbePlugin>();
    // The log is taken before the plug-in is moved into the builder, so it stays reachable
    // afterwards.
    reports_ = probe->reports();
    builder.plugin(std::move(probe));
    auto built = builder.build(testing::make_test_context());
    // Throws so that no test runs against an app that was never built.
    if (!built) throw std::runtime_error(built.error().message);
    app_.emplace(std::move(*built));
  }

  /// Sends one request and waits (briefly) for its single answer.
  SchemeResponse call(IpcRequest request) {
    auto answer = std::make_shared<std::promise<SchemeResponse>>();
    // Counts the replies. Only the first sets the promise, since a second set_value would throw;
    // the count then reveals a double answer.
    auto calls = std::make_shared<std::atomic<int>>(0);
    handle_ipc(*app_->inner(), std::move(request), [answer, calls](SchemeResponse response) {
      if (calls->fetch_add(1) == 0) answer->set_value(std::move(response));
    });
    auto future = answer->get_future();
    // Five seconds bound a call that never answers, such as a responder that outlives the request
    // without replying.
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    SchemeResponse response = future.get();
    EXPECT_EQ(*calls, 1) << "answered more than once";
    return response;
  }

  // A POST from the local origin by window and webview "main", which the test table lets call its
  // commands locally; the path carries the command exactly as given, encoded or not.
  static IpcRequest local(std::string command, std::string body = "{}") {
    return IpcRequest{"POST", "/" + command, std::string(kLocalOrigin),
                      "main", "main",        std::move(body)};
  }

  static IpcRequest with_method(IpcRequest request, std::string method) {
    request.method = std::move(method);
    return request;
  }

  // Parses an answer body and fails the test when it is not JSON.
  static boost::json::value body_of(const SchemeResponse& response) {
    boost::system::error_code ec;
    auto value = boost::json::parse(response.body, ec);
    EXPECT_FALSE(ec) << response.body;
    return value;
  }

  // Gives "(none)" for a missing header, the same text the error cases compare a request without
  // origin against.
  static std::string header(const SchemeResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
      if (key == name) return value;
    }
    return "(none)";
  }

  std::optional<App> app_;
  std::shared_ptr<testing::ProbePlugin::Reports> reports_;
};

TEST_F(Bridge, AppCommandsAnswerFromTheContext) {
  // version and identifier come from the test config and name from the package name, not the
  // product name; bundle_type answers null.
  const std::pair<const char*, boost::json::value> cases[] = {
      {"plugin%3Aapp%7Cversion", "1.1.3"},
      {"plugin:app|version", "1.1.3"},  // an unencoded name is the same name
      {"plugin%3Aapp%7Cidentifier", "dev.example.fixture"},
      {"plugin%3Aapp%7Cname", "Fixture Package"},
      {"plugin%3Aapp%7Ctauri_version", "1.0.0"},
      {"plugin%3Aapp%7Cbundle_type", nullptr},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    // An empty body: the arguments default to an empty object.
    auto response = call(local(path, ""));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(body_of(response), (boost::json::object{{"ok", expected}}));
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "app://localhost");
  }
}

TEST_F(Bridge, RefusesAndFailsWithAnErrorNamingTheCommand) {
  struct Case {
    const char* what;
    IpcRequest request;
    int status;
    const char* message;
  };
  // Copies a request and applies one change to it.
  auto with = [](IpcRequest r, auto change) {
    change(r);
    return r;
  };
  const std::string version = "plugin%3Aapp%7Cversion";
  // The 403 cases show the permission check comes first. A wrong or unknown window, a missing or
  // non-local origin, a command outside the table and one in the refused list are all refused
  // before any plug-in is looked up. The last two groups check texts written by the plug-ins
  // themselves, which still start with the command name.
  const Case cases[] = {
      {"other window",
       with(local(version), [](auto& r) { r.window_label = r.webview_label = "other"; }), 403,
       "plugin:app|version is not permitted for window \"other\""},
      {"unknown webview",
       with(local(version), [](auto& r) { r.window_label = r.webview_label = ""; }), 403,
       "plugin:app|version is not permitted"},
      {"remote origin", with(local(version), [](auto& r) { r.origin = "http://127.0.0.1:3000"; }),
       403, "from origin \"http://127.0.0.1:3000\""},
      {"look-alike origin",
       with(local(version), [](auto& r) { r.origin = "app://localhost.evil"; }), 403,
       "plugin:app|version is not permitted"},
      {"no origin", with(local(version), [](auto& r) { r.origin.reset(); }), 403,
       "from origin \"none\""},
      {"not in the table", local("plugin%3Aprocess%7Cexit"), 403,
       "plugin:process|exit is not permitted"},
      {"refused in the table", local("plugin%3Aprobe%7Crefused"), 403,
       "plugin:probe|refused is not permitted"},
      {"no such plug-in", local("plugin%3Atray%7Cnew"), 404,
       "plugin:tray|new: no plug-in named \"tray\" is registered"},
      {"no such command", local("plugin%3Aprobe%7Cmissing"), 404,
       "plugin:probe|missing: the plug-in \"probe\" has no command \"missing\""},
      {"menu", local("plugin%3Amenu%7Cnew"), 400, "plugin:menu|new is not provided by this shell"},
      {"image", local("plugin%3Aimage%7Cnew"), 400,
       "plugin:image|new is not provided by this shell"},
      {"resources", local("plugin%3Aresources%7Cclose"), 400,
       "plugin:resources|close is not provided by this shell"},
      {"no JSON", local(version, "{\"a\":"), 400, "plugin:app|version: the arguments are no JSON"},
      {"not an object", local(version, "[1]"), 400,
       "plugin:app|version: the arguments must be a JSON object"},
      {"too large", local(version, std::string(kMaxIpcBody + 1, ' ')), 413,
       "plugin:app|version: the arguments are larger than 16 MiB"},
      {"GET", with(local(version), [](auto& r) { r.method = "GET"; }), 405,
       "plugin:app|version: the bridge takes POST requests only"},
      {"empty name", local(""), 400, "\"\" is not a command name"},
      {"invalid UTF-8 name", local("%FF%FE"), 400, "is not a command name"},
      {"threw", local("plugin%3Aprobe%7Cthrow"), 500,
       "plugin:probe|throw: the command failed: probe failure"},
      {"never answered", local("plugin%3Aprobe%7Cdrop"), 500,
       "plugin:probe|drop: the command ended without an answer"},
      {"bad event name", local("plugin%3Aevent%7Cemit", R"({"event":"a b"})"), 400,
       "plugin:event|emit: \"a b\" is not a valid event name"},
      {"missing argument", local("plugin%3Aevent%7Clisten", R"({"event":"e"})"), 400,
       "plugin:event|listen: the argument \"handler\" must be a callback id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every answer, refused or not, must echo the request's origin, or carry no header when the
    // request had none.
    const auto origin = c.request.origin;
    auto response = call(c.request);
    EXPECT_EQ(response.status, c.status);
    auto body = body_of(response);
    ASSERT_TRUE(body.is_object() && body.as_object().contains("error")) << response.body;
    EXPECT_THAT(std::string(body.at("error").as_string()), HasSubstr(c.message));
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), origin.value_or("(none)"));
  }
  // No case may have run the probe's report command.
  EXPECT_EQ(reports_->size(), 0u);
}

TEST_F(Bridge, CarriesThePathPlugin) {
  auto response = call(local("plugin%3Apath%7Cbasename", R"({"path":"/a/b.txt"})"));
  EXPECT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(body_of(response), boost::json::parse(R"({"ok":"b.txt"})"));
}

// echo hands back what the plug-in received. The labels come from the request, not from the
// "window" field in the body, and the scope is the probe's first allow entry from the test
// context.
TEST_F(Bridge, HandsThePluginTheCallAsTheEngineReportedIt) {
  // The body may say what it likes about its caller; the labels come from the request.
  auto response = call(local("plugin%3Aprobe%7Cecho", R"({"window":"main","x":[1,2]})"));
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(body_of(response).at("ok"), boost::json::parse(R"({
    "plugin": "probe", "command": "echo", "args": {"window": "main", "x": [1, 2]},
    "window": "main", "webview": "main", "scope": "{\"url\":\"https://*\"}"})"));
}

// later answers from a detached thread after invoke has already returned true; call still waits
// for that answer.
TEST_F(Bridge, AnswersFromAnotherThreadAndPreflights) {
  auto later = call(local("plugin%3Aprobe%7Clater"));
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(body_of(later).at("ok"), "later");

  // The preflight for a permitted command gets 204 with the CORS allow headers.
  auto preflight = call(with_method(local("plugin%3Aapp%7Cversion"), "OPTIONS"));
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(header(preflight, "Access-Control-Allow-Origin"), "app://localhost");
  EXPECT_EQ(header(preflight, "Access-Control-Allow-Methods"), "POST");
}

// emit, and emit_to with an App target, reach listeners registered through listen. Each payload
// arrives as serialized JSON, so the string is heard with its quotes and the number as "1".
TEST_F(Bridge, PageEmitsReachApplicationListeners) {
  std::vector<std::string> heard;
  app_->listen("state-changed", [&](std::string_view payload) { heard.emplace_back(payload); });
  auto emitted =
      call(local("plugin%3Aevent%7Cemit", R"({"event":"state-changed","payload":"connected"})"));
  EXPECT_EQ(emitted.status, 200) << emitted.body;
  auto to_app = call(local("plugin%3Aevent%7Cemit_to",
                           R"({"target":{"kind":"App"},"event":"state-changed","payload":1})"));
  EXPECT_EQ(to_app.status, 200) << to_app.body;
  // A page target does not reach the application's listeners.
  auto to_page = call(local("plugin%3Aevent%7Cemit_to",
                            R"({"target":"main","event":"state-changed","payload":2})"));
  EXPECT_EQ(to_page.status, 200) << to_page.body;
  EXPECT_THAT(heard, ::testing::ElementsAre(R"("connected")", "1"));

  // listen returns a page listener id. Removing it succeeds once, and a second removal reports
  // false.
  auto listened =
      call(local("plugin%3Aevent%7Clisten", R"({"event":"state-changed","handler":4})"));
  ASSERT_EQ(listened.status, 200) << listened.body;
  const auto id = body_of(listened).at("ok").to_number<std::uint64_t>();
  EXPECT_TRUE(app_->inner()->remove_page_listener("main", id));
  EXPECT_FALSE(app_->inner()->remove_page_listener("main", id));
}

TEST(AssetProtocol, AnswersFromTheTableWithItsPolicy) {
  auto app = Builder().build(testing::make_test_context());
  ASSERT_TRUE(app);
  struct Case {
    const char* uri;
    int status;
    const char* type;
    const char* body_part;
    bool has_policy;
  };
  const Case cases[] = {
      {"app://localhost/", 200, "text/html", "fixture start page", true},
      {"app://localhost/index.html?x=1#top", 200, "text/html", "fixture start page", true},
      {"app://localhost/main.js?v=2", 200, "text/javascript", "dataset.loaded", false},
      {"app://localhost/style.css", 200, "text/css", "margin", false},
      {"app://localhost/nested/page", 200, "text/html", "nested page", true},
      {"app://localhost/dash//127.0.0.1/3000", 200, "text/html", "fixture start page", true},
      {"app://elsewhere/index.html", 404, "text/plain", "not found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // bytes() covers both static and owned bodies.
    auto response = answer_asset_request(*app->inner(), c.uri);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.content_type, c.type);
    EXPECT_THAT(std::string(response.bytes()), HasSubstr(c.body_part));
    bool policy = false;
    for (const auto& [name, value] : response.headers) {
      if (name == "Content-Security-Policy") {
        policy = true;
        EXPECT_THAT(value, HasSubstr("connect-src 'self' ipc:"));
        EXPECT_THAT(value, HasSubstr("script-src 'self' 'sha256-"));  // the table's hashes
      }
    }
    EXPECT_EQ(policy, c.has_policy);
  }
}

// With no asset table, even the start page is a 404.
TEST(AssetProtocol, WithoutATableEveryRequestMisses) {
  Context context = testing::make_test_context();
  context.assets = nullptr;
  auto app = Builder().build(std::move(context));
  ASSERT_TRUE(app);
  EXPECT_EQ(answer_asset_request(*app->inner(), "app://localhost/index.html").status, 404);
}

// Only the miss made while the sink is installed is recorded. Misses before and after go to no
// sink, and the hit in between logs nothing.
TEST(AssetProtocol, AMissIsAnErrorRecordOfTheInstalledSink) {
  struct Record {
    LogLevel level;
    std::string target;
    std::string message;
  };
  // Static, so the sink lambda needs no captures.
  static std::mutex mutex;
  static std::vector<Record> records;
  auto app = Builder().build(testing::make_test_context());
  ASSERT_TRUE(app);
  (void)answer_asset_request(*app->inner(), "app://elsewhere/before");  // no sink: dropped
  set_log_sink([](LogLevel level, std::string_view target, std::string_view message) noexcept {
    std::lock_guard lock(mutex);
    records.push_back({level, std::string(target), std::string(message)});
  });
  (void)answer_asset_request(*app->inner(), "app://localhost/index.html");
  (void)answer_asset_request(*app->inner(), "app://elsewhere/x");
  set_log_sink(nullptr);
  (void)answer_asset_request(*app->inner(), "app://elsewhere/after");
  std::lock_guard lock(mutex);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Error);
  EXPECT_EQ(records[0].target, "platform::webapp::asset_protocol");
  EXPECT_EQ(records[0].message, "asset not found: app://elsewhere/x");
}

// A leading '/' is dropped, characters outside the path set are encoded, and '?', '#' and '%' are
// kept.
TEST(PageUrls, MapPagePathsIntoTheAssetOrigin) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "app://localhost/"},
      {"index.html", "app://localhost/index.html"},
      {"/index.html", "app://localhost/index.html"},
      {"dash//127.0.0.1/3000", "app://localhost/dash//127.0.0.1/3000"},
      {"a b\"<>`{}", "app://localhost/a%20b%22%3C%3E%60%7B%7D"},
      {"caf\xC3\xA9", "app://localhost/caf%C3%A9"},
      {"x?q=1#f", "app://localhost/x?q=1#f"},
      {"already%20encoded", "app://localhost/already%20encoded"},
  };
  for (const auto& [page, url] : cases) EXPECT_EQ(page_url(page), url) << page;

  // Own means scheme app with host localhost and no port; another port, host or scheme, or a
  // single slash after the scheme, is not own.
  const std::pair<const char*, bool> origins[] = {
      {"app://localhost/dash//127.0.0.1/4000?q=1#f", true},
      {"app://localhost", true},
      {"app://localhost:4000/", false},
      {"app://127.0.0.1/", false},
      {"http://localhost/", false},
      {"http://127.0.0.1:4000/dash", false},
      {"app:/localhost/", false},
      {"not a url", false},
  };
  for (const auto& [url, own] : origins) EXPECT_EQ(is_own_origin(url), own) << url;

  // The path stays percent-encoded; handle_ipc decodes it later.
  EXPECT_EQ(uri_path("ipc://localhost/plugin%3Aapp%7Cversion?x#y"), "/plugin%3Aapp%7Cversion");
  EXPECT_EQ(uri_path("app://localhost"), "/");
  // The port and the user info are stripped from the host.
  EXPECT_EQ(uri_host("app://localhost:8080/x"), "localhost");
  EXPECT_EQ(uri_host("app://user@localhost/x"), "localhost");
}

}  // namespace
}  // namespace platform::webapp::detail
