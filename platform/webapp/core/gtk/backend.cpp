// The window backend on GTK 3 and WebKitGTK 4.1.
//
// Every function here runs on the main thread, the thread of the GLib main loop. Each
// application gets a web context of its own, with the asset scheme and the bridge scheme
// registered on it, so that two applications in one process (as in tests) never share a
// handler.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>

#include "platform/webapp/core/app_inner.hpp"
#include "platform/webapp/core/backend.hpp"
#include "platform/webapp/core/bridge.hpp"
#include "platform/webapp/core/main_thread.hpp"
#include "platform/webapp/core/protocol.hpp"

namespace platform::webapp::detail {

namespace {

#ifdef NDEBUG
// Gates the inspector: developer extras are enabled on each view, and toggle_devtools works, only
// in builds without NDEBUG.
constexpr bool kDevtools = false;
#else
constexpr bool kDevtools = true;
#endif

// The size of the stack buffer read_body fills on each read; the body grows by at most this much
// per pass.
constexpr gsize kBodyChunk = 64 * 1024;

// Shared by every per-window query, so an unknown label gives the same error text everywhere.
std::unexpected<Error> not_found(std::string_view label) {
  return std::unexpected(Error{"window \"" + std::string(label) + "\" not found"});
}

std::unexpected<Error> no_display() {
  return std::unexpected(Error{"no display: no window has been made yet"});
}

// Codes not listed here all get the default phrase; the numeric status sent is still the one the
// caller set.
const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    default:
      return "Internal Server Error";
  }
}

// Answers `request` with `response`; the request may belong to a webview that is gone.
void finish_request(WebKitURISchemeRequest* request, SchemeResponse response) {
  // Static bodies are wrapped without a copy, so `static_body` must stay valid for as long as the
  // engine may read the stream. Owned bodies are moved to the heap and freed by the GBytes free
  // function once its last reference goes.
  GBytes* bytes = nullptr;
  if (!response.static_body.empty()) {
    bytes = g_bytes_new_static(response.static_body.data(), response.static_body.size());
  } else {
    auto* body = new std::string(std::move(response.body));
    bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  }
  // Passing the exact length lets the engine report a content length instead of reading to the end
  // of the stream.
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status),
                                        reason_phrase(response.status));
  if (!response.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
  }
  // A header set is only built when there are headers, such as the Access-Control-Allow-Origin
  // that on_ipc_request adds to its error reply.
  if (!response.headers.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(request, answer);

  // Releases the references this function created; after finishing, the request no longer needs
  // them from here.
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// GDK gives geometry in logical pixels; multiplying by the monitor's integer scale gives physical
// pixels. For example, a 1920x1080 monitor at scale 2 is reported as 3840x2160, and the work area
// is scaled the same way.
MonitorInfo monitor_info(GdkMonitor* monitor) {
  MonitorInfo info;
  const double scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  GdkRectangle work;
  gdk_monitor_get_workarea(monitor, &work);
  if (const char* model = gdk_monitor_get_model(monitor)) info.name = model;
  info.scale_factor = scale;
  info.position = {geometry.x * scale, geometry.y * scale};
  info.size = {geometry.width * scale, geometry.height * scale};
  info.work_area_position = {work.x * scale, work.y * scale};
  info.work_area_size = {work.width * scale, work.height * scale};
  return info;
}

}  // namespace

// Holds all per-application GTK state. It is reached from static GTK callbacks through the
// user-data pointers registered in initialise and create, so it must outlive the context and every
// window.
struct Backend::Impl {
  // Passed as user data to every signal of its window and view; `backend` lets the static handlers
  // reach the owning Impl.
  struct WindowRecord {
    Impl* backend;
    std::string label;
    GtkWidget* window;
    WebKitWebView* view;
    // The last geometry a configure event reported; on_configure compares against it to tell a
    // move from a resize.
    GdkRectangle geometry{0, 0, 0, 0};
    bool has_geometry = false;
  };

  explicit Impl(AppInner& app) : app(app) {}

  AppInner& app;
  // Becomes true only after initialise has fully succeeded, so a failed initialise is retried on
  // the next create.
  bool initialised = false;
  // Set by destroy_all and never cleared; it makes forget skip events, listener cleanup and the
  // exit request while the backend shuts down.
  bool tearing_down = false;
  // Owned here and released in the destructor, after every window has been destroyed.
  WebKitWebContext* context = nullptr;
  // Built once in initialise and added to each new window's content manager; each entry's
  // reference is dropped in the destructor.
  std::vector<WebKitUserScript*> scripts;
  GdkPixbuf* icon = nullptr;
  // Records live in unique_ptrs so the raw pointers given to GTK signals stay valid while other
  // entries are inserted or erased. std::less<> allows lookups by string_view.
  std::map<std::string, std::unique_ptr<WindowRecord>, std::less<>> windows;

  std::expected<void, Error> initialise();
  std::expected<void, Error> create(const WindowConfig& config);
  void forget(WindowRecord* record);

  // Returns null for an unknown label; every Backend query maps that to not_found.
  WindowRecord* find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // A linear scan by view pointer, used to name the caller of an ipc request; it returns null for
  // a view with no record, for instance one already forgotten.
  const WindowRecord* record_of(WebKitWebView* view) const {
    for (const auto& [label, record] : windows) {
      if (record->view == view) return record.get();
    }
    return nullptr;
  }

  void deliver_window_event(const std::string& label, WindowEventKind kind) {
    RunEvent event = WindowEvent{label, kind};
    app.deliver(event);
  }

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data);
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data);

  // Returning FALSE lets GTK's default handling go on and destroy the window, so CloseRequested
  // only reports the close; it does not hold it back.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    record->backend->deliver_window_event(record->label, WindowEventKind::CloseRequested);
    return FALSE;
  }

  // After this call the record is freed, so nothing may touch `data` afterwards.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    record->backend->forget(record);
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    record->backend->deliver_window_event(record->label, WindowEventKind::Focused);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    record->backend->deliver_window_event(record->label, WindowEventKind::Unfocused);
    return FALSE;
  }

  // The first configure event only stores the geometry. Later events compare with the stored
  // value: before {0,0,800,600} and now {10,0,800,600} give Moved only, while a change of size and
  // of place gives Resized and then Moved.
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    const GdkRectangle now{event->x, event->y, event->width, event->height};
    const GdkRectangle before = record->geometry;
    const bool first = !record->has_geometry;
    record->geometry = now;
    record->has_geometry = true;
    if (first) return FALSE;
    // Copies: a run-event callback may close the window, which frees the record.
    const std::string label = record->label;
    Impl* backend = record->backend;
    if (now.width != before.width || now.height != before.height) {
      backend->deliver_window_event(label, WindowEventKind::Resized);
    }
    if (now.x != before.x || now.y != before.y) {
      backend->deliver_window_event(label, WindowEventKind::Moved);
    }
    return FALSE;
  }

  // Only a committed load clears listeners; the earlier start event and later events leave them
  // alone.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A committed load replaces the page, and the page's listeners go with it.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* record = static_cast<WindowRecord*>(data);
    record->backend->app.drop_page_listeners(record->label);
  }
};

namespace {

// Takes the reference the caller added to `request` and releases it once the reply has been sent.
void dispatch_ipc(std::shared_ptr<AppInner> app, WebKitURISchemeRequest* request, IpcRequest ipc) {
  // Taken before `app` is moved into the reply, since the shared_ptr is empty after the move.
  AppInner& inner = *app;
  // The reply keeps the application alive until it runs, whenever and on whatever thread
  // handle_ipc invokes it.
  IpcReply reply = [app = std::move(app), request](SchemeResponse response) {
    auto finish = [request, response = std::move(response)]() mutable {
      finish_request(request, std::move(response));
      g_object_unref(request);
    };
    // WebKit objects are only touched on the main thread; a reply from another thread is posted
    // there, and a reply already on the main thread finishes at once.
    if (app->on_main_thread()) {
      finish();
    } else {
      post_to_main(std::move(finish));
    }
  };
  handle_ipc(inner, std::move(ipc), std::move(reply));
}

// Reads at most kMaxIpcBody + 1 bytes: one byte over is enough to refuse the call. The engine
// hands the body as form data it already holds, so the read does not wait on the loop.
bool read_body(GInputStream* stream, std::string& body) {
  char chunk[kBodyChunk];
  // Stops as soon as the body is one byte past kMaxIpcBody. For example, a larger upload leaves
  // exactly kMaxIpcBody + 1 bytes in `body`, which is enough to tell that the call is too large.
  while (body.size() <= kMaxIpcBody) {
    const std::size_t want = std::min<std::size_t>(sizeof chunk, kMaxIpcBody + 1 - body.size());
    const gssize got = g_input_stream_read(stream, chunk, want, nullptr, nullptr);
    // Only a read error returns false; end of stream with any length, including empty, returns
    // true.
    if (got < 0) return false;
    if (got == 0) break;
    body.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

}  // namespace

// Answered at once, on the main thread, from the full request URI.
void Backend::Impl::on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  finish_request(request,
                 answer_asset_request(self->app, webkit_uri_scheme_request_get_uri(request)));
}

void Backend::Impl::on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  IpcRequest ipc;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // Falls back to GET when the engine reports no method.
  ipc.method = method != nullptr ? method : "GET";
  ipc.path = std::string(uri_path(webkit_uri_scheme_request_get_uri(request)));
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* origin = soup_message_headers_get_one(headers, "Origin")) ipc.origin = origin;
  }
  // The caller is the webview the engine names, whatever the page claims.
  if (const WindowRecord* record =
          self->record_of(webkit_uri_scheme_request_get_web_view(request))) {
    // Each window holds one view, so both labels are the window label. For a view with no record
    // both stay at their default values.
    ipc.window_label = record->label;
    ipc.webview_label = record->label;
  }
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
    const bool complete = read_body(stream, ipc.body);
    g_object_unref(stream);
    // The error body has the {"error": ...} shape the bridge's invoke looks for, so the page's
    // promise rejects with that text.
    if (!complete) {
      SchemeResponse failed;
      failed.status = 400;
      failed.content_type = "application/json";
      failed.body = R"({"error":"the request body could not be read"})";
      // The origin is echoed so that a cross-origin page may read the error body.
      if (ipc.origin) failed.headers.emplace_back("Access-Control-Allow-Origin", *ipc.origin);
      finish_request(request, std::move(failed));
      return;
    }
  }
  // Keeps the request alive past this callback, since the reply may come later; dispatch_ipc's
  // finish step drops this reference.
  g_object_ref(request);
  // shared_from_this requires the AppInner to be owned by a shared_ptr.
  dispatch_ipc(self->app.shared_from_this(), request, std::move(ipc));
}

std::expected<void, Error> Backend::Impl::initialise() {
  // Every create calls this, so after the first success it returns at once.
  if (initialised) return {};
  // A failure leaves `initialised` false, and available_monitors and the other display queries
  // keep reporting no display.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(Error{"no display"});

  // One context per Impl keeps the scheme handlers, whose user data is `this`, apart from any
  // other application in the process.
  context = webkit_web_context_new();
  // The web process runs in bubblewrap with the engine's own minimal view of the system: the
  // pages need no file of ours, since every asset comes through the asset scheme answered
  // here. Must be set before the first web process starts.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // Both handlers get `this` with no destroy notify, so the Impl must outlive the context; the
  // destructor releases the context last.
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(),
                                         &Impl::on_asset_request, this, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kIpcScheme).c_str(),
                                         &Impl::on_ipc_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure: pages of the asset scheme are a secure context and may call the bridge scheme
  // without mixed-content blocking. CORS-enabled: module scripts load from the asset scheme,
  // and the bridge answers cross-origin requests with Access-Control-Allow-Origin.
  for (std::string_view scheme : {kAssetScheme, kIpcScheme}) {
    const std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }

  // Empty sources, such as a plugin with no page script, are skipped. Each script goes to the top
  // frame only, at document start.
  auto add_script = [&](std::string_view source) {
    if (source.empty()) return;
    const std::string text(source);
    scripts.push_back(webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                             nullptr));
  };
  // Ahead of every page script, so that no script of the page sees the prototype unfrozen.
  if (app.context.config.security.freeze_prototype) add_script("Object.freeze(Object.prototype);");
  // Added after the prototype freeze and before the plugin scripts, so plugin scripts can find the
  // bridge global when they run.
  add_script(bridge_script());
  for (const auto& plugin : app.plugins) add_script(plugin->page_script());

  const Icon& source = app.context.default_window_icon;
  // Computed in size_t so large dimensions cannot overflow an int; for example, a 32x32 icon needs
  // exactly 4096 bytes. An icon that does not match this size is not used at all.
  const std::size_t expected_size =
      static_cast<std::size_t>(source.width) * static_cast<std::size_t>(source.height) * 4;
  if (source.width > 0 && source.height > 0 && source.rgba.size() == expected_size) {
    // g_bytes_new copies the pixels, so the pixbuf does not depend on the Icon's buffer staying
    // unchanged.
    GBytes* pixels = g_bytes_new(source.rgba.data(), source.rgba.size());
    // Tightly packed 8-bit RGBA with alpha, so the row stride is width * 4.
    icon = gdk_pixbuf_new_from_bytes(
        pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(source.width),
        static_cast<int>(source.height), static_cast<int>(source.width * 4));
    g_bytes_unref(pixels);
  }
  initialised = true;
  return {};
}

std::expected<void, Error> Backend::Impl::create(const WindowConfig& config) {
  if (!is_valid_label(config.label)) {
    return std::unexpected(Error{"invalid window label \"" + config.label +
                                 "\": use ASCII letters, digits, '-', '/', ':' and '_'"});
  }
  // Rejects NaN, infinities and sizes outside 1 to 65535 before anything is created. Validation
  // runs ahead of initialise, so a bad config fails the same way with or without a display.
  if (!(std::isfinite(config.width) && std::isfinite(config.height) && config.width >= 1 &&
        config.height >= 1 && config.width <= 65535 && config.height <= 65535)) {
    return std::unexpected(Error{"invalid inner size for window \"" + config.label + "\""});
  }
  if (auto ready = initialise(); !ready) return ready;
  // Labels are unique; a duplicate is refused before any widget is made.
  if (windows.contains(config.label)) {
    return std::unexpected(Error{"a window labelled \"" + config.label + "\" already exists"});
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  // Rounds to the nearest pixel, so 800.4 becomes 800 and 800.5 becomes 801.
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(std::lround(config.width)),
                              static_cast<int>(std::lround(config.height)));
  if (icon != nullptr) gtk_window_set_icon(GTK_WINDOW(window), icon);

  // Every window gets a fresh content manager carrying the same shared scripts.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (WebKitUserScript* script : scripts) webkit_user_content_manager_add_script(content, script);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  // The view holds the content manager from here on, so this reference can go.
  g_object_unref(content);
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), kDevtools);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  auto record = std::make_unique<WindowRecord>();
  record->backend = this;
  record->label = config.label;
  record->window = window;
  record->view = view;
  WindowRecord* r = record.get();
  // The record is in the map before any signal is connected, so a handler that fires early finds
  // it through record_of or find.
  windows.emplace(config.label, std::move(record));

  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), r);
  g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), r);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&Impl::on_focus_in), r);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(&Impl::on_focus_out), r);
  g_signal_connect(window, "configure-event", G_CALLBACK(&Impl::on_configure), r);
  g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), r);

  // The load starts before the window is shown; on_load_changed is already connected, so the first
  // commit clears any stale listeners for this label.
  webkit_web_view_load_uri(view, page_url(config.page).c_str());
  gtk_widget_show_all(window);
  return {};
}

void Backend::Impl::forget(WindowRecord* record) {
  // Disconnecting first keeps later signals from either widget, during its disposal, from reaching
  // the record that is freed below.
  g_signal_handlers_disconnect_by_data(record->window, record);
  g_signal_handlers_disconnect_by_data(record->view, record);
  // Copied because erasing the entry frees the record and its label.
  const std::string label = record->label;
  windows.erase(label);  // frees `record`
  if (tearing_down) return;
  app.drop_page_listeners(label);
  deliver_window_event(label, WindowEventKind::Destroyed);
  // Closing the last window asks the application to exit with no explicit code.
  if (windows.empty()) app.request_exit(std::nullopt);
}

// ---- Backend ---------------------------------------------------------------------------------

Backend::Backend(AppInner& app) : impl_(std::make_unique<Impl>(app)) {}

Backend::~Backend() {
  // Runs while impl_ is still valid, so each window's destroy signal reaches forget before the
  // GObject references below are dropped.
  destroy_all();
  for (WebKitUserScript* script : impl_->scripts) webkit_user_script_unref(script);
  if (impl_->icon != nullptr) g_object_unref(impl_->icon);
  if (impl_->context != nullptr) g_object_unref(impl_->context);
}

void Backend::destroy_all() {
  impl_->tearing_down = true;
  // Each destroy fires the destroy signal, and forget erases the first entry, so the loop ends
  // once the map is empty.
  while (!impl_->windows.empty()) {
    gtk_widget_destroy(impl_->windows.begin()->second->window);  // `forget` erases it
  }
}

std::expected<void, Error> Backend::create_window(const WindowConfig& config) {
  return impl_->create(config);
}

bool Backend::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

std::vector<std::string> Backend::window_labels() const {
  std::vector<std::string> labels;
  labels.reserve(impl_->windows.size());
  for (const auto& [label, record] : impl_->windows) labels.push_back(label);
  return labels;
}

std::expected<std::string, Error> Backend::url(std::string_view label) const {
  const Impl::WindowRecord* r = impl_->find(label);
  if (r == nullptr) return not_found(label);
  // The view has no address before its first load starts, and that case is reported as an error.
  const char* uri = webkit_web_view_get_uri(r->view);
  if (uri == nullptr) return std::unexpected(Error{"window \"" + r->label + "\" has no address"});
  return std::string(uri);
}

std::expected<void, Error> Backend::navigate(std::string_view label, std::string_view url) {
  const Impl::WindowRecord* r = impl_->find(label);
  if (r == nullptr) return not_found(label);
  // An embedded NUL would silently cut the address at c_str, so such input is refused.
  if (url.empty() || url.find('\0') != std::string_view::npos) {
    return std::unexpected(Error{"cannot navigate to an empty or malformed address"});
  }
  webkit_web_view_load_uri(r->view, std::string(url).c_str());
  return {};
}

std::expected<std::string, Error> Backend::title(std::string_view label) const {
  const Impl::WindowRecord* r = impl_->find(label);
  if (r == nullptr) return not_found(label);
  const char* title = gtk_window_get_title(GTK_WINDOW(r->window));
  return std::string(title != nullptr ? title : "");
}

std::expected<double, Error> Backend::scale_factor(std::string_view label) const {
  const Impl::WindowRecord* r = impl_->find(label);
  if (r == nullptr) return not_found(label);
  // GTK's widget scale is an integer; it is returned as a double to match the size and position
  // types.
  return static_cast<double>(gtk_widget_get_scale_factor(r->window));
}

namespace {

// The window with its decorations, once it is realized.
std::optional<GdkRectangle> frame_extents(GtkWidget* window) {
  // Has no GdkWindow until the window is realized; callers then use the plain GTK size or
  // position.
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk == nullptr) return std::nullopt;
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  return frame;
}

}  // namespace

std::expected<Size, Error> Backend::inner_size(std::string_view label) const {
  const Impl::WindowRecord* r = impl_->find(label);
  if (r == nullptr) return not_found(label);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(r->window), &width, &height);
  // The GTK size is in logical pixels; at scale 2 an 800x600 window is reported as 1600x1200.
  const double scale = gtk_widget_get_scale_factor(r->window);
  return Size{width * scale, height * scale};
}

std::expected<Size, Error> Backend::outer_size(std::string_view label) const {
  const Impl::WindowRecord* r = impl_->find(label);
  if (r == nullptr) return not_found(label);
  const double scale = gtk_widget_get_scale_factor(r->window);
  if (auto frame = frame_extents(r->window))
    return Size{frame->width * scale, frame->height * scale};
  // Before realization no frame is known, so the result equals the inner size.
  return inner_size(label);
}

std::expected<Position, Error> Backend::inner_position(std::string_view label) const {
  const Impl::WindowRecord* r = impl_->find(label);
  if (r == nullptr) return not_found(label);
  const double scale = gtk_widget_get_scale_factor(r->window);
  int x = 0, y = 0;
  // When realized, the GdkWindow's origin is used. Otherwise GTK's recorded position is used,
  // which may differ from the actual place on screen.
  if (GdkWindow* gdk = gtk_widget_get_window(r->window)) {
    gdk_window_get_origin(gdk, &x, &y);
  } else {
    gtk_window_get_position(GTK_WINDOW(r->window), &x, &y);
  }
  return Position{x * scale, y * scale};
}

std::expected<Position, Error> Backend::outer_position(std::string_view label) const {
  const Impl::WindowRecord* r = impl_->find(label);
  if (r == nullptr) return not_found(label);
  const double scale = gtk_widget_get_scale_factor(r->window);
  if (auto frame = frame_extents(r->window)) return Position{frame->x * scale, frame->y * scale};
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(r->window), &x, &y);
  return Position{x * scale, y * scale};
}

std::expected<bool, Error> Backend::flag(std::string_view label, WindowFlag flag) const {
  const Impl::WindowRecord* r = impl_->find(label);
  if (r == nullptr) return not_found(label);
  GtkWindow* window = GTK_WINDOW(r->window);
  GdkWindow* gdk = gtk_widget_get_window(r->window);
  // With no GdkWindow the state is empty, so Minimized, Fullscreen and AlwaysOnTop all read false.
  const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
  switch (flag) {
    case WindowFlag::Visible:
      return static_cast<bool>(gtk_widget_is_visible(r->window));
    case WindowFlag::Focused:
      return static_cast<bool>(gtk_window_is_active(window));
    case WindowFlag::Maximized:
      return static_cast<bool>(gtk_window_is_maximized(window));
    case WindowFlag::Minimized:
      return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    case WindowFlag::Fullscreen:
      return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    case WindowFlag::Decorated:
      return static_cast<bool>(gtk_window_get_decorated(window));
    case WindowFlag::Resizable:
      return static_cast<bool>(gtk_window_get_resizable(window));
    case WindowFlag::AlwaysOnTop:
      return (state & GDK_WINDOW_STATE_ABOVE) != 0;
    case WindowFlag::Closable:
      return static_cast<bool>(gtk_window_get_deletable(window));
    case WindowFlag::Enabled:
      return static_cast<bool>(gtk_widget_get_sensitive(r->window));
  }
  // Reached only for a value outside the enum's named cases.
  return false;
}

std::expected<std::string, Error> Backend::theme(std::string_view label) const {
  const Impl::WindowRecord* r = impl_->find(label);
  if (r == nullptr) return not_found(label);
  GtkSettings* settings = gtk_widget_get_settings(r->window);
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  std::string theme_name = name != nullptr ? name : "";
  g_free(name);
  std::ranges::transform(theme_name, theme_name.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Lowercases the theme name first, so "Adwaita-dark" and "Adwaita:dark" both count as dark, as
  // does the prefer-dark setting.
  const bool dark = prefer_dark || theme_name.ends_with("-dark") || theme_name.ends_with(":dark");
  return std::string(dark ? "dark" : "light");
}

std::expected<void, Error> Backend::toggle_maximize(std::string_view label) {
  const Impl::WindowRecord* r = impl_->find(label);
  if (r == nullptr) return not_found(label);
  GtkWindow* window = GTK_WINDOW(r->window);
  // A window the user may not resize is not maximized either.
  if (!gtk_window_get_resizable(window)) return {};
  // A window that cannot be resized returns success without a change.
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
  return {};
}

std::expected<void, Error> Backend::close(std::string_view label) {
  const Impl::WindowRecord* r = impl_->find(label);
  if (r == nullptr) return not_found(label);
  // Behaves like the window manager's close button: delete-event raises CloseRequested, then the
  // destroy signal runs forget.
  gtk_window_close(GTK_WINDOW(r->window));
  return {};
}

std::expected<std::optional<MonitorInfo>, Error> Backend::current_monitor(
    std::string_view label) const {
  const Impl::WindowRecord* r = impl_->find(label);
  if (r == nullptr) return not_found(label);
  GdkWindow* gdk = gtk_widget_get_window(r->window);
  // An unrealized window, or a display with no monitor at that window, gives an empty optional,
  // not an error.
  if (gdk == nullptr) return std::optional<MonitorInfo>{};
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (monitor == nullptr) return std::optional<MonitorInfo>{};
  return monitor_info(monitor);
}

std::expected<std::vector<MonitorInfo>, Error> Backend::available_monitors() const {
  // The default display is only consulted after initialise has succeeded; before that, each
  // display-wide query returns no_display.
  GdkDisplay* display = impl_->initialised ? gdk_display_get_default() : nullptr;
  if (display == nullptr) return no_display();
  std::vector<MonitorInfo> monitors;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) {
      monitors.push_back(monitor_info(monitor));
    }
  }
  return monitors;
}

std::expected<std::optional<MonitorInfo>, Error> Backend::primary_monitor() const {
  GdkDisplay* display = impl_->initialised ? gdk_display_get_default() : nullptr;
  if (display == nullptr) return no_display();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) return std::optional<MonitorInfo>{};
  return monitor_info(monitor);
}

std::expected<std::optional<MonitorInfo>, Error> Backend::monitor_from_point(double x,
                                                                             double y) const {
  auto monitors = available_monitors();
  if (!monitors) return std::unexpected(std::move(monitors.error()));
  for (auto& monitor : *monitors) {
    // Uses half-open physical rectangles, so a point on the shared edge belongs to the right or
    // lower monitor. With monitors at x 0 and x 1920, each 1920 wide, x = 1920 falls in the
    // second.
    if (x >= monitor.position.x && y >= monitor.position.y &&
        x < monitor.position.x + monitor.size.width &&
        y < monitor.position.y + monitor.size.height) {
      return std::optional<MonitorInfo>(std::move(monitor));
    }
  }
  return std::optional<MonitorInfo>{};
}

std::expected<Position, Error> Backend::cursor_position() const {
  GdkDisplay* display = impl_->initialised ? gdk_display_get_default() : nullptr;
  if (display == nullptr) return no_display();
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::unexpected(Error{"the display has no pointer"});
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  // The pointer position is scaled by the monitor under it, with scale 1 when no monitor contains
  // the point.
  const double scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
  return Position{x * scale, y * scale};
}

std::expected<Position, Error> Backend::webview_position(std::string_view label) const {
  const Impl::WindowRecord* r = impl_->find(label);
  if (r == nullptr) return not_found(label);
  const double scale = gtk_widget_get_scale_factor(r->window);
  int x = 0, y = 0;
  // Gives the view's offset inside its window; when the translation fails, for example before
  // realization, it reports 0,0.
  if (!gtk_widget_translate_coordinates(GTK_WIDGET(r->view), r->window, 0, 0, &x, &y)) {
    x = y = 0;
  }
  return Position{x * scale, y * scale};
}

std::expected<Size, Error> Backend::webview_size(std::string_view label) const {
  const Impl::WindowRecord* r = impl_->find(label);
  if (r == nullptr) return not_found(label);
  const double scale = gtk_widget_get_scale_factor(r->window);
  return Size{gtk_widget_get_allocated_width(GTK_WIDGET(r->view)) * scale,
              gtk_widget_get_allocated_height(GTK_WIDGET(r->view)) * scale};
}

std::expected<void, Error> Backend::toggle_devtools(std::string_view label) {
  const Impl::WindowRecord* r = impl_->find(label);
  if (r == nullptr) return not_found(label);
  // Checked after the label, so an unknown window is reported as not found even in release builds.
  if (!kDevtools) {
    return std::unexpected(Error{"the developer tools are not available in release builds"});
  }
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(r->view);
  // The inspector has a web view only while it is shown, so this test decides between closing and
  // showing it.
  if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  return {};
}

void Backend::evaluate_script(std::string_view label, const std::string& script) {
  const Impl::WindowRecord* r = impl_->find(label);
  // An unknown label is ignored silently; the script then simply does not run.
  if (r == nullptr) return;
  // The length is passed explicitly and no callback is given, so the script's result and any
  // exception are discarded.
  webkit_web_view_evaluate_javascript(r->view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace platform::webapp::detail
