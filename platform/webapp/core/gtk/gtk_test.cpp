// Windows, the asset protocol and the page bridge on a real WebKitGTK, under an Xvfb that the
// test binary starts for itself. The main thread plays the event loop: it iterates the GLib
// main context while other threads call the framework.

#include <gtk/gtk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <latch>
#include <optional>
#include <thread>

#include "platform/webapp/app.hpp"
#include "platform/webapp/core/gtk/xvfb.hpp"
#include "platform/webapp/core/test_support.hpp"

namespace platform::webapp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Registered globally below, so one X server serves every test in this binary. SetUp runs before
// the first test, which lets Xvfb::start set DISPLAY before any window is made, and TearDown stops
// the server after the last test.
class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to wait for
    ASSERT_TRUE(xvfb_.start()) << "Xvfb did not start";
  }
  void TearDown() override { xvfb_.stop(); }

 private:
  testing::Xvfb xvfb_;
};

// Runs during static initialisation; gtest takes ownership of the environment, and the returned
// pointer exists only so the call can sit at namespace scope.
[[maybe_unused]] const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

/// Iterates the main context until `done` holds or `timeout` passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A ticking source, so that an iteration never sleeps past the deadline.
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // done is tested before the first iteration, so a condition that already holds returns without
  // running the loop.
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    // A blocking iteration waits until some source is ready; the 20 ms tick bounds that wait, so
    // the deadline is checked about every 20 ms even when nothing else happens.
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  // Removed on both the success and the timeout path, so no tick outlives the call and keeps
  // waking later iterations.
  g_source_remove(tick);
  return ok;
}

/// Runs `job` on a thread of its own while the main thread runs the loop; nothing when it
/// did not finish in time.
template <class F>
auto on_worker(F job) -> std::optional<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  struct Shared {
    std::optional<R> result;
    std::atomic<bool> done = false;
  };
  // Held in a shared_ptr rather than on the stack, so a worker that is detached after a timeout
  // still writes into live memory when it ends.
  auto shared = std::make_shared<Shared>();
  std::thread worker([shared, job]() mutable {
    // result is set before done, so once the flag reads true the value is there; the join below
    // orders it as well.
    shared->result.emplace(job());
    shared->done = true;
  });
  // This thread iterates the main context while it waits; a job that waits on that context, as
  // run_on_main_and_wait does from other threads, could otherwise never finish.
  if (!pump_until([&] { return shared->done.load(); })) {
    // Joining a stuck worker would hang the test binary; detaching leaves it running with its own
    // copy of shared.
    worker.detach();
    ADD_FAILURE() << "the worker did not finish";
    return std::nullopt;
  }
  worker.join();
  return std::move(shared->result);
}

// Shared by the page scripts: reports go to "plugin:probe|report".
constexpr std::string_view kPrelude = R"js(
var I = window.__LENSDECK_INTERNALS__;
function report(value) { return I.invoke('plugin:probe|report', value); }
function settle(p) {
  return p.then(function (ok) { return { ok: ok }; },
                function (e) { return { error: String(e) }; });
}
function onLoad(fn) { document.addEventListener('DOMContentLoaded', fn); }
)js";

class Gui : public ::testing::Test {
 protected:
  App make_app(std::string_view page_script = {},
               const std::function<void(Context&)>& configure = {}) {
    Builder builder;
    auto probe = std::make_unique<testing::ProbePlugin>(
        page_script.empty() ? std::string() : std::string(kPrelude) + std::string(page_script));
    // Taken before probe is moved into the builder, after which probe is empty.
    reports_ = probe->reports();
    builder.plugin(std::move(probe));
    Context context = testing::make_test_context();
    if (configure) configure(context);
    auto app = builder.build(std::move(context));
    // A build error becomes an exception, which gtest records as a failure of the test.
    if (!app) throw std::runtime_error(app.error().message);
    return *app;
  }

  // The title derives from the label, so label "main" gives "Title of main", the title
  // native_window searches for.
  static WindowConfig config(std::string label, std::string page = "index.html") {
    WindowConfig c;
    c.label = std::move(label);
    c.title = "Title of " + c.label;
    c.page = std::move(page);
    return c;
  }

  /// Runs the loop until `count` reports have arrived; returns them.
  std::vector<boost::json::value> reports(std::size_t count) {
    // Reports accumulate over the app's life: reports(3) after reports(2) waits for one more and
    // returns all three, so tests index into the whole list.
    EXPECT_TRUE(pump_until([&] { return reports_->size() >= count; }))
        << "only " << reports_->size() << " of " << count << " reports";
    std::lock_guard lock(reports_->mutex);
    return reports_->values;
  }

  static GtkWindow* native_window(std::string_view title) {
    // When several windows share the title, the last one in the list wins; only the list is freed
    // below, not the windows in it.
    GList* toplevels = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = toplevels; item != nullptr; item = item->next) {
      auto* window = GTK_WINDOW(item->data);
      const char* t = gtk_window_get_title(window);
      if (t != nullptr && title == t) found = window;
    }
    g_list_free(toplevels);
    return found;
  }

  // Points at the report store of the app made last; null until make_app runs.
  std::shared_ptr<testing::ProbePlugin::Reports> reports_;
};

TEST_F(Gui, WindowsAreMadeAndFoundByLabelFromAnyThread) {
  App app = make_app();
  // on_worker wraps the result once more: the outer optional is empty on timeout, and the inner
  // expected holds the framework's error.
  auto made = on_worker([&] { return app.create_window(config("main")); });
  ASSERT_TRUE(made && *made) << (made ? made->error().message : "timeout");

  auto found = on_worker([&] { return app.get_window("main"); });
  ASSERT_TRUE(found && *found);
  Window window = **found;
  EXPECT_EQ(on_worker([&] { return window.title(); }).value(), "Title of main");
  EXPECT_EQ(window.url(), "app://localhost/index.html");
  EXPECT_THAT(window.webview_labels().value(), ElementsAre("main"));
  EXPECT_EQ(app.get_webview("main")->window().label(), "main");
  EXPECT_FALSE(app.get_window("absent"));
  EXPECT_FALSE(app.get_webview("absent"));

  // 800 by 600 logical pixels inside, and the context's icon, for a window made without one.
  const double scale = window.scale_factor().value();
  // Compared in physical pixels, 800 by 600 times the scale, so 1600 by 1200 at scale 2. The size
  // is polled because it may arrive after the window is created.
  EXPECT_TRUE(pump_until([&] {
    auto size = window.inner_size();
    return size && size->width == 800 * scale && size->height == 600 * scale;
  })) << window.inner_size()->width
      << "x" << window.inner_size()->height;
  GtkWindow* native = native_window("Title of main");
  ASSERT_NE(native, nullptr);
  GdkPixbuf* icon = gtk_window_get_icon(native);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);

  // Closing removes the window; its handle then fails.
  ASSERT_TRUE(window.close());
  // Removal may land after close returns, so the lookup is polled while the loop runs.
  EXPECT_TRUE(pump_until([&] { return !app.get_window("main"); }));
  EXPECT_THAT(window.title().error().message, HasSubstr("window \"main\" not found"));
  EXPECT_TRUE(app.windows().empty());
}

TEST_F(Gui, ALabelHoldsOneWindow) {
  App app = make_app();
  ASSERT_TRUE(app.create_window(config("main")));
  auto again = app.create_window(config("main"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "a window labelled \"main\" already exists");
  auto invalid = app.create_window(config("two words"));
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error().message, HasSubstr("invalid window label"));

  // Two creations at once from two threads: exactly one wins.
  struct Race {
    // Both threads block here until both have arrived, so the two create_window calls start as
    // close together as possible.
    std::latch go{2};
    std::optional<std::expected<Window, Error>> results[2];
    std::atomic<int> done = 0;
  };
  auto race = std::make_shared<Race>();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([race, app, i] {
      race->go.arrive_and_wait();
      race->results[i].emplace(app.create_window(config("race")));
      ++race->done;
    });
  }
  // The main thread keeps the loop running while the threads create windows, and joins them only
  // once both results are in.
  ASSERT_TRUE(pump_until([&] { return race->done == 2; }));
  for (auto& thread : threads) thread.join();
  // Each bool adds as 0 or 1: one success gives 1, two would give 2 and none would give 0.
  EXPECT_EQ(race->results[0]->has_value() + race->results[1]->has_value(), 1);
  const auto& loser = race->results[0]->has_value() ? *race->results[1] : *race->results[0];
  EXPECT_THAT(loser.error().message, HasSubstr("already exists"));

  std::vector<std::string> labels;
  for (const auto& window : app.windows()) labels.push_back(window.label());
  EXPECT_THAT(labels, UnorderedElementsAre("main", "race"));
}

TEST_F(Gui, PagesLoadFromTheAssetProtocolUnderTheirPolicy) {
  App app = make_app(R"js(
onLoad(function () {
  document.addEventListener('securitypolicyviolation', function (e) {
    report({ violated: e.violatedDirective });
  });
  report({ href: location.href, title: document.title,
           module: document.documentElement.dataset.loaded || null,
           frozen: Object.isFrozen(Object.prototype) });
  var inline = document.createElement('script');
  inline.textContent = 'window.inlineRan = true;';
  document.head.appendChild(inline);
});
)js",
                     [](Context& context) { context.config.security.freeze_prototype = true; });
  auto window = app.create_window(config("main"));
  ASSERT_TRUE(window);
  // The load report comes first, then the violation raised by the inline script appended after it
  // under the page's script-src policy.
  auto first = reports(2);
  // The module script loaded from the asset scheme; the policy blocked the inline one.
  EXPECT_EQ(first[0], boost::json::parse(R"({"href":"app://localhost/index.html",
      "title":"fixture start page","module":"yes","frozen":true})"));
  EXPECT_THAT(std::string(first[1].at("violated").as_string()), HasSubstr("script-src"));

  const std::string target = "app://localhost/nested/page.html?q=1#f";
  ASSERT_TRUE(on_worker([&] { return window->navigate(target); }).value());
  EXPECT_EQ(window->url(), target);
  // The nested page runs the same script, so its load report is the third one, after the two from
  // index.html.
  auto after = reports(3);
  EXPECT_EQ(after[2].at("href"), boost::json::value(target));
  EXPECT_EQ(after[2].at("title"), "nested page");
}

TEST_F(Gui, PagesCallTheShellThroughTheBridge) {
  App app = make_app(R"js(
onLoad(async function () {
  var out = {};
  out.version = await settle(I.invoke('plugin:app|version'));
  out.echo = await settle(I.invoke('plugin:probe|echo', { n: 1 }));
  out.later = await settle(I.invoke('plugin:probe|later'));
  out.tray = await settle(I.invoke('plugin:tray|new', {}));
  out.big = await settle(I.invoke('plugin:probe|echo', { s: 'x'.repeat(16 * 1024 * 1024) }));
  out.menu = await settle(I.invoke('plugin:menu|new'));
  out.title = await settle(I.invoke('plugin:window|title'));
  out.size = await settle(I.invoke('plugin:window|inner_size', { label: 'main' }));
  out.visible = await settle(I.invoke('plugin:window|is_visible'));
  out.windows = await settle(I.invoke('plugin:window|get_all_windows'));
  out.webviews = await settle(I.invoke('plugin:webview|get_all_webviews'));
  out.monitors = await settle(I.invoke('plugin:window|available_monitors'));
  out.maximizable = await settle(I.invoke('plugin:window|is_maximizable'));
  out.devtools = await settle(I.invoke('plugin:webview|internal_toggle_devtools'));
  var handler = I.transformCallback(function (event) { report({ heard: event }); });
  out.listen = await settle(I.invoke('plugin:event|listen',
                                     { event: 'native-says', handler: handler }));
  out.emit = await settle(I.invoke('plugin:event|emit',
                                   { event: 'page-says', payload: { y: 2 } }));
  await report(out);
});
)js");
  std::vector<std::string> heard;
  // Registered before the window exists, so the page's emit already has a listener.
  app.listen("page-says", [&](std::string_view payload) { heard.emplace_back(payload); });
  ASSERT_TRUE(app.create_window(config("main")));

  // One report holds every call's outcome, each in settle's {ok} or {error} shape.
  auto out = reports(1).at(0).as_object();
  EXPECT_EQ(out.at("version"), boost::json::parse(R"({"ok":"1.1.3"})"));
  EXPECT_EQ(out.at("echo").at("ok").at("window"), "main");
  EXPECT_EQ(out.at("echo").at("ok").at("args"), boost::json::parse(R"({"n":1})"));
  EXPECT_EQ(out.at("later"), boost::json::parse(R"({"ok":"later"})"));
  EXPECT_EQ(out.at("tray").at("error"), "plugin:tray|new: no plug-in named \"tray\" is registered");
  // 'x'.repeat(16 * 1024 * 1024) is 16 MiB on its own, so with the quotes and the key the
  // arguments pass the limit.
  EXPECT_EQ(out.at("big").at("error"), "plugin:probe|echo: the arguments are larger than 16 MiB");
  EXPECT_EQ(out.at("menu").at("error"), "plugin:menu|new is not provided by this shell");
  EXPECT_EQ(out.at("title"), boost::json::parse(R"({"ok":"Title of main"})"));
  EXPECT_EQ(out.at("size").at("ok").at("width").to_number<double>(), 800);
  EXPECT_EQ(out.at("size").at("ok").at("height").to_number<double>(), 600);
  EXPECT_EQ(out.at("visible"), boost::json::parse(R"({"ok":true})"));
  EXPECT_EQ(out.at("windows"), boost::json::parse(R"({"ok":["main"]})"));
  EXPECT_EQ(out.at("webviews"),
            boost::json::parse(R"({"ok":[{"label":"main","windowLabel":"main"}]})"));
  ASSERT_TRUE(out.at("monitors").at("ok").is_array());
  // 1280 by 1024 is the screen size the Xvfb environment starts with.
  EXPECT_EQ(out.at("monitors").at("ok").as_array().at(0).at("size"),
            boost::json::parse(R"({"width":1280,"height":1024})"));
  EXPECT_THAT(std::string(out.at("maximizable").at("error").as_string()),
              HasSubstr("GTK cannot tell"));
#ifdef NDEBUG
  EXPECT_THAT(std::string(out.at("devtools").at("error").as_string()),
              HasSubstr("not available in release builds"));
#else
  EXPECT_EQ(out.at("devtools"), boost::json::parse(R"({"ok":null})"));
#endif
  EXPECT_EQ(out.at("emit"), boost::json::parse(R"({"ok":null})"));
  EXPECT_THAT(heard, ElementsAre(R"({"y":2})"));

  // A native emit reaches the page's listener with {event, id, payload}.
  ASSERT_TRUE(out.at("listen").as_object().contains("ok"));
  // The id that listen returned; the event delivered to the page must carry the same one.
  const auto id = out.at("listen").at("ok");
  // The job returns true only because on_worker needs a non-void result to hold in its optional.
  on_worker([&] {
    app.emit("native-says", R"({"x":1})");
    return true;
  });
  // The native event arrives as the second report, after the page's summary.
  auto event = reports(2).at(1);
  EXPECT_EQ(
      event.at("heard"),
      (boost::json::object{
          {"event", "native-says"}, {"id", id}, {"payload", boost::json::parse(R"({"x":1})")}}));
}

TEST_F(Gui, CallsFromOtherWindowsAndOriginsAreRefused) {
  App app = make_app(R"js(
onLoad(async function () {
  report({ href: location.href, version: await settle(I.invoke('plugin:app|version')) });
});
)js");
  ASSERT_TRUE(app.create_window(config("other")));
  auto other = reports(1).at(0);
  EXPECT_EQ(other.at("href"), "app://localhost/index.html");
  EXPECT_EQ(other.at("version").at("error"),
            "plugin:app|version is not permitted for window \"other\" from origin "
            "\"app://localhost\"");

  // The main window's label, but a page of another origin: the engine's Origin decides.
  auto main = app.create_window(config("main"));
  ASSERT_TRUE(main);
  // Reports are shared across windows, so main's load report is the second one overall.
  auto local = reports(2).at(1);
  EXPECT_EQ(local.at("version"), boost::json::parse(R"({"ok":"1.1.3"})"));
  ASSERT_TRUE(main->navigate("data:text/html,<title>elsewhere</title><p>x</p>"));
  auto remote = reports(3).at(2);
  EXPECT_THAT(std::string(remote.at("version").at("error").as_string()),
              HasSubstr("plugin:app|version is not permitted for window \"main\" from origin"));
}

}  // namespace
}  // namespace platform::webapp
