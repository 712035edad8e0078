// The builder, the state registry and the application's listeners; no display needed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/webapp/app.hpp"
#include "platform/webapp/core/test_support.hpp"

namespace platform::webapp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds with the shared test context; a failed build is recorded as a test failure that carries
// the error message.
App build_app(Builder builder = Builder()) {
  auto app = builder.build(testing::make_test_context());
  EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().message);
  return *app;
}

// Two distinct types, so the registry, keyed by type, holds one value of each.
struct Counter {
  int value;
};
struct Name {
  std::string text;
};

TEST(StateRegistry, FirstValueOfATypeStays) {
  App app = build_app();
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  EXPECT_TRUE(app.manage(Counter{1}));
  // A second value of a type already managed is refused, and the first value stays.
  EXPECT_FALSE(app.manage(Counter{2}));
  EXPECT_TRUE(app.manage(Name{"n"}));
  EXPECT_EQ(app.state<Counter>().value, 1);
  EXPECT_EQ(app.state<Name>().text, "n");

  // Copies of the handle share one registry, and a state's address never changes.
  App copy = app;
  Counter* first = copy.try_state<Counter>();
  ASSERT_NE(first, nullptr);
  first->value = 7;
  EXPECT_EQ(&app.state<Counter>(), first);
  EXPECT_EQ(app.state<Counter>().value, 7);
}

TEST(StateRegistry, ConcurrentRegistrationsHaveOneWinner) {
  App app = build_app();
  std::atomic<int> winners = 0;
  std::atomic<int> winner_value = -1;
  std::vector<std::thread> threads;
  // Eight threads race to register the same type. Exactly one manage call may report success, and
  // the stored value must be that thread's.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (app.manage(Counter{i})) {
        ++winners;
        winner_value = i;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(app.state<Counter>().value, winner_value);
}

TEST(StateRegistryDeathTest, StateOfAnUnmanagedTypeIsAFatalStop) {
  // The threadsafe style runs the death test in a freshly started process, which suits a test
  // binary that also starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  App app = build_app();
  EXPECT_DEATH((void)app.state<Name>(), "panicked: no state of this type is managed");
}

/// Records its initialisation into a shared log.
class RecordingPlugin : public Plugin {
 public:
  RecordingPlugin(std::string name, std::vector<std::string>* log, bool fail = false)
      : name_(std::move(name)), log_(log), fail_(fail) {}
  std::string_view name() const override { return name_; }
  std::expected<void, std::string> initialize(App& app, const boost::json::value* config) override {
    log_->push_back(name_ + (config ? "=" + boost::json::serialize(*config) : ""));
    // Each plug-in tries to register a Counter holding the log's length; only the first, with 1,
    // succeeds.
    app.manage(Counter{static_cast<int>(log_->size())});
    // The failure comes after logging and registering, so a failing plug-in still leaves its trace
    // in the log.
    if (fail_) return std::unexpected("bad settings");
    return {};
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  bool fail_;
};

TEST(Builder, InitialisesPluginsInOrderWithTheirSections) {
  std::vector<std::string> log;
  Builder builder;
  builder.plugin(std::make_unique<RecordingPlugin>("first", &log))
      .plugin(std::make_unique<RecordingPlugin>("second", &log))
      .plugin(std::make_unique<RecordingPlugin>("third", &log));
  Context context = testing::make_test_context();
  context.config.plugins["second"] = boost::json::parse(R"({"k":[1]})");
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app) << app.error().message;
  EXPECT_THAT(log, ElementsAre("first", R"(second={"k":[1]})", "third"));
  // The first plug-in's state stays: plug-ins share the registry of the application.
  EXPECT_EQ(app->state<Counter>().value, 1);
}

TEST(Builder, FailsOnBadPluginSets) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, bool>> plugins;  // name, initialisation fails
    const char* message;
  };
  // A built-in plug-in is named "event", so registering that name collides with it.
  const Case cases[] = {
      {"failing init",
       {{"ok", false}, {"broken", true}, {"never", false}},
       "the plug-in \"broken\" failed to initialise: bad settings"},
      {"duplicate",
       {{"twice", false}, {"twice", false}},
       "a plug-in named \"twice\" is already registered"},
      {"built-in name", {{"event", false}}, "a plug-in named \"event\" is already registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> log;
    Builder builder;
    for (const auto& [name, fail] : c.plugins) {
      builder.plugin(std::make_unique<RecordingPlugin>(name, &log, fail));
    }
    auto app = builder.build(testing::make_test_context());
    ASSERT_FALSE(app);
    EXPECT_THAT(app.error().message, HasSubstr(c.message));
    // The plug-in after the failing one is never initialised.
    EXPECT_THAT(log, ::testing::Not(::testing::Contains("never")));
  }
}

TEST(Builder, BuildsOnce) {
  Builder builder;
  ASSERT_TRUE(builder.build(testing::make_test_context()));
  auto again = builder.build(testing::make_test_context());
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message, HasSubstr("already built"));
}

TEST(Builder, KeepsTheCommandLine) {
  Builder given;
  // The given arguments are kept as given, including an empty one.
  given.args({"/opt/app", "first", ""});
  EXPECT_THAT(build_app(std::move(given)).args(), ElementsAre("/opt/app", "first", ""));
  // Without one, the process's own.
  const auto own = build_app().args();
  ASSERT_FALSE(own.empty());
  EXPECT_THAT(own.front(), HasSubstr("platform_webapp_test"));
}

TEST(Builder, NeedsNoDisplayUntilTheFirstWindow) {
#ifndef _WIN32
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
#endif
  // With both display variables removed, building still succeeds and window queries need no
  // display; only creating a window fails.
  App app = build_app();
  EXPECT_FALSE(app.get_window("main"));
  EXPECT_TRUE(app.windows().empty());
  WindowConfig config;
  config.label = "main";
  auto window = app.create_window(config);
  ASSERT_FALSE(window);
#ifdef _WIN32
  EXPECT_THAT(window.error().message, HasSubstr("this build has no window backend"));
#else
  EXPECT_EQ(window.error().message, "no display");
#endif
  // A failed creation leaves no window behind.
  EXPECT_FALSE(app.get_window("main"));
}

TEST(Listeners, DeliverByNameUntilUnlistened) {
  App app = build_app();
  std::vector<std::string> a, b;
  const auto id_a = app.listen("ready-ish", [&](std::string_view p) { a.emplace_back(p); });
  app.listen("other", [&](std::string_view p) { b.emplace_back(p); });

  app.emit("ready-ish", R"({"n": 1})");
  // This text is not JSON, so it is delivered as a JSON string.
  app.emit("ready-ish", "not json");
  app.unlisten(id_a);
  // After unlisten, the first handler no longer receives events.
  app.emit("ready-ish", "2");
  app.emit("other", "[]");

  // Payloads arrive as JSON text; text that is not JSON arrives as a JSON string.
  EXPECT_THAT(a, ElementsAre(R"({"n":1})", R"("not json")"));
  EXPECT_THAT(b, ElementsAre("[]"));
}

TEST(Listeners, HandlerMayChangeListenersWhileCalled) {
  App app = build_app();
  int calls = 0;
  App::ListenerId self = 0;
  // The handler removes itself and adds another listener while it is being called. Because emit
  // calls handlers outside its lock, this neither deadlocks nor runs the handler a second time.
  self = app.listen("once", [&](std::string_view) {
    ++calls;
    app.unlisten(self);
    app.listen("later", [](std::string_view) {});
  });
  app.emit("once", "null");
  app.emit("once", "null");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace platform::webapp
