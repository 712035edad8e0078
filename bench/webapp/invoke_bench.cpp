// Round trip of one page call through the framework's bridge ("plugin:app|version": page ->
// ipc:// request -> command check -> app plug-in -> answer -> promise), against WebKit's bare
// script-message reply, in the same process on the same display.
//
// Each page times its own calls with performance.now(). That clock steps by 1 ms, coarser than
// one call, so a sample is the mean of a batch of 250 sequential calls: a batch takes tens of
// milliseconds, and the clock's step moves a sample by a few per cent at most (batches of 10
// rounded every sample to 0.1 ms steps and hid part of the difference). The pages take turns,
// one batch each, so that all see the same load of the machine. A third figure, a plain fetch
// of a custom scheme on the bare page, shows how much of the bridge's time is the engine's
// fetch. After 100 calls of warm-up each, 200 samples per page; prints the median and the mean
// per call, and the ratio of the medians (target: at most 2). Starts an Xvfb of its own when
// DISPLAY is unset.
//
//   bench_webapp_invoke [samples]

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/webapp/app.hpp"
#include "platform/webapp/assets/generated_asset_table.hpp"
#include "platform/webapp/core/gtk/xvfb.hpp"

namespace {

using namespace platform::webapp;

constexpr int kWarmup = 100;
constexpr int kBatch = 250;
int g_samples = 200;

constexpr std::string_view kBenchWindow[] = {"bench"};
constexpr Grant kBenchGrant[] = {{ExecutionContext::Local, kBenchWindow, {}}};
constexpr PermittedCommand kCommands[] = {{"plugin:app|version", kBenchGrant},
                                          {"plugin:bench|ready", kBenchGrant},
                                          {"plugin:bench|sample", kBenchGrant},
                                          {"plugin:event|listen", kBenchGrant}};

// `lensdeckBatch(n, call)`: the mean time of n sequential calls, in ms.
constexpr std::string_view kBatchScript = R"js(
async function lensdeckBatch(n, call) {
  const t = performance.now();
  for (let k = 0; k < n; k++) await call();
  return (performance.now() - t) / n;
}
async function lensdeckWarmup(call) {
  for (let i = 0; i < WARMUP; i++) await call();
}
)js";

std::string with_warmup(std::string script) {
  const auto at = script.find("WARMUP");
  script.replace(at, 6, std::to_string(kWarmup));
  return script;
}

// The bridge page: warms up, listens for "bench-batch", and sends each batch's time back.
std::string bridge_script() {
  return with_warmup(std::string(kBatchScript)) + R"js(
const lensdeckI = window.__LENSDECK_INTERNALS__;
function lensdeckCall() { return lensdeckI.invoke('plugin:app|version'); }
document.addEventListener('DOMContentLoaded', async function () {
  const handler = lensdeckI.transformCallback(async function () {
    const time = await lensdeckBatch()js" +
         std::to_string(kBatch) + R"js(, lensdeckCall);
    await lensdeckI.invoke('plugin:bench|sample', { time: time });
  });
  await lensdeckI.invoke('plugin:event|listen', { event: 'bench-batch', handler: handler });
  await lensdeckWarmup(lensdeckCall);
  await lensdeckI.invoke('plugin:bench|ready');
});
)js";
}

// The bare page: the same loop over a script-message reply, and over a plain fetch of its own
// custom scheme (same origin, constant answer), which shows what the engine's fetch costs.
std::string bare_script() {
  return with_warmup(std::string(kBatchScript)) + R"js(
function lensdeckMessage() {
  return window.webkit.messageHandlers.bench.postMessage('version');
}
function lensdeckFetch() {
  return fetch('bare://localhost/call', {
    method: 'POST', body: '{}', headers: { 'Content-Type': 'application/json' }
  }).then(function (r) { return r.json(); });
}
document.addEventListener('DOMContentLoaded', async function () {
  await lensdeckWarmup(lensdeckMessage);
  await lensdeckWarmup(lensdeckFetch);
  window.webkit.messageHandlers.bench.postMessage('ready');
});
)js";
}

struct State {
  std::optional<App> app;
  WebKitWebView* bare = nullptr;
  bool bridge_ready = false;
  bool bare_ready = false;
  std::vector<double> bridge_times;
  std::vector<double> bare_times;
  std::vector<double> fetch_times;
} g;

/// The value below which the fraction `q` of the samples lie (nearest rank).
double quantile(std::vector<double> times, double q) {
  if (times.empty()) return 0;
  std::ranges::sort(times);
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(times.size() - 1) + 0.5);
  return times[rank];
}

double mean(const std::vector<double>& times) {
  double sum = 0;
  for (double t : times) sum += t;
  return times.empty() ? 0 : sum / static_cast<double>(times.size());
}

void finish() {
  const double bridge_median = quantile(g.bridge_times, 0.5);
  const double bare_median = quantile(g.bare_times, 0.5);
  const double bridge_p10 = quantile(g.bridge_times, 0.1);
  const double bare_p10 = quantile(g.bare_times, 0.1);
  const double fetch_median = quantile(g.fetch_times, 0.5);
  const double bridge_mean = mean(g.bridge_times), bare_mean = mean(g.bare_times);
  std::printf(
      "invoke round trip: median of %d samples per page, each the mean of %d sequential calls; "
      "the pages take turns\n",
      g_samples, kBatch);
  std::printf("  bridge, plugin:app|version   median %7.3f ms   mean %7.3f ms   10th %7.3f ms\n",
              bridge_median, bridge_mean, bridge_p10);
  std::printf("  bare script-message reply    median %7.3f ms   mean %7.3f ms   10th %7.3f ms\n",
              bare_median, bare_mean, bare_p10);
  std::printf("  bare custom-scheme fetch     median %7.3f ms   mean %7.3f ms   10th %7.3f ms\n",
              fetch_median, mean(g.fetch_times), quantile(g.fetch_times, 0.1));
  std::printf("  ratio of the medians         %7.2f   (target <= 2)\n",
              bare_median > 0 ? bridge_median / bare_median : 0.0);
  std::printf("  ratio of the means           %7.2f\n",
              bare_mean > 0 ? bridge_mean / bare_mean : 0.0);
  std::printf("  ratio of the 10th percentiles%7.2f\n", bare_p10 > 0 ? bridge_p10 / bare_p10 : 0.0);
  std::printf("  bridge against bare fetch    %7.2f   (ratio of the medians)\n",
              fetch_median > 0 ? bridge_median / fetch_median : 0.0);
  g.app->exit(0);
}

void next_turn();

void on_bare_batch(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    std::fprintf(stderr, "bare batch failed: %s\n", error->message);
    std::quick_exit(1);
  }
  static_cast<std::vector<double>*>(data)->push_back(jsc_value_to_double(value));
  g_object_unref(value);
  next_turn();
}

void bare_batch(std::string_view call, std::vector<double>* times) {
  const std::string body =
      "return await lensdeckBatch(" + std::to_string(kBatch) + ", " + std::string(call) + ");";
  webkit_web_view_call_async_javascript_function(g.bare, body.c_str(),
                                                 static_cast<gssize>(body.size()), nullptr, nullptr,
                                                 nullptr, nullptr, on_bare_batch, times);
}

// In turns, one batch each: the bridge, the bare reply, the bare fetch; until all have their
// samples.
void next_turn() {
  if (static_cast<int>(g.fetch_times.size()) >= g_samples) {
    finish();
  } else if (g.bridge_times.size() == g.fetch_times.size()) {
    g.app->emit("bench-batch", "null");
  } else if (g.bare_times.size() < g.bridge_times.size()) {
    bare_batch("lensdeckMessage", &g.bare_times);
  } else {
    bare_batch("lensdeckFetch", &g.fetch_times);
  }
}

void start_when_ready() {
  if (g.bridge_ready && g.bare_ready) next_turn();
}

gboolean on_bare_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  const std::string message = text != nullptr ? text : "";
  g_free(text);
  JSCValue* answer = message == "version"
                         ? jsc_value_new_string(jsc_value_get_context(value), "1.1.3")
                         : jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  if (message == "ready") {
    g.bare_ready = true;
    start_when_ready();
  }
  return TRUE;
}

void on_bare_page(WebKitURISchemeRequest* request, gpointer) {
  if (std::string_view(webkit_uri_scheme_request_get_path(request)) == "/call") {
    static constexpr char kAnswer[] = R"({"ok":"1.1.3"})";
    GInputStream* stream =
        g_memory_input_stream_new_from_data(kAnswer, sizeof kAnswer - 1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, sizeof kAnswer - 1, "application/json");
    g_object_unref(stream);
    return;
  }
  static constexpr char kPage[] =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
      "<body>bare</body></html>";
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

// A plain webview of a web context of its own, answering "version" with a script-message reply.
void open_bare_window() {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare", on_bare_page, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bench",
                   G_CALLBACK(on_bare_message), nullptr);
  const std::string script = bare_script();
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  g.bare = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g.bare));
  webkit_web_view_load_uri(g.bare, "bare://localhost/index.html");
  gtk_widget_show_all(window);
}

/// Takes the bridge page's readiness and samples.
class BenchPlugin : public Plugin {
 public:
  std::string_view name() const override { return "bench"; }
  std::string page_script() const override { return bridge_script(); }
  bool invoke(App&, const Invocation& call, Responder respond) override {
    if (call.command == "ready") {
      respond(boost::json::value(nullptr));
      g.bridge_ready = true;
      start_when_ready();
    } else if (call.command == "sample") {
      g.bridge_times.push_back(call.args.at("time").to_number<double>());
      respond(boost::json::value(nullptr));
      next_turn();
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_samples = std::max(1, std::atoi(argv[1]));
  static platform::webapp::testing::Xvfb xvfb;
  const char* display = std::getenv("DISPLAY");
  if ((display == nullptr || *display == '\0') && !xvfb.start()) {
    std::fprintf(stderr, "no DISPLAY and Xvfb did not start\n");
    return 1;
  }
  ::setenv("NO_AT_BRIDGE", "1", 0);
  // The process ends inside run; an Xvfb of ours goes with it.
  std::at_quick_exit([] { xvfb.stop(); });

  Context context;
  context.config.product_name = "bench";
  context.config.version = "1.1.3";
  context.config.security.csp["default-src"] = CspSources{std::string("'self'")};
  context.config.security.csp["connect-src"] =
      CspSources{std::vector<std::string>{"'self'", "ipc:"}};
  context.capabilities.commands = kCommands;
  context.assets = &platform::webapp::generated_asset_table();

  Builder builder;
  builder.plugin(std::make_unique<BenchPlugin>());
  builder.setup([](App& app) -> std::expected<void, std::string> {
    WindowConfig config;
    config.label = "bench";
    config.title = "bench";
    config.page = "index.html";
    auto window = app.create_window(config);
    if (!window) return std::unexpected(window.error().message);
    open_bare_window();  // GTK is initialised now
    g_timeout_add_seconds(
        600,
        [](gpointer) -> gboolean {
          std::fprintf(stderr, "timed out\n");
          std::quick_exit(1);
        },
        nullptr);
    return {};
  });
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().message.c_str());
    return 1;
  }
  g.app = *app;
  app->run([](const App&, RunEvent&) {});
}
