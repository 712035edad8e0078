// A bare GTK 3 + WebKitGTK 4.1 program, the floor to compare the shell against: one window of
// 800 by 600 whose webview loads a small page from a custom scheme, and nothing else.
//
// When the page has loaded it prints the time from the process's exec to the load (from the
// start time the kernel recorded, so at the kernel's tick of 10 ms) and from main() to the
// load, then the resident memory of this process and of it with its WebKit helper processes,
// and exits. Starts an Xvfb of its own when DISPLAY is unset.
//
// With --dist it serves the files of a folder instead (the page "index.html" first) and keeps
// running, so that a benchmark can time both programs by the same signal. With --csp, its HTML
// answers carry the policy that the file holds as their Content-Security-Policy, as the shell's
// do; with --sandbox the web process runs in WebKit's bubblewrap sandbox, as the shell's does.
//
//   bench_bare_webview [--dist <folder>] [--csp <file>] [--sandbox]

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/webapp/core/gtk/xvfb.hpp"

namespace {

const auto g_main_start = std::chrono::steady_clock::now();

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>fixture</title>"
    "<style>body{font-family:sans-serif}</style></head>"
    "<body><h1>fixture</h1><p>a page from a custom scheme</p></body></html>";

/// Seconds since boot at which this process was started, from /proc/self/stat.
double exec_time_since_boot() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Field 22, counted after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double now_since_boot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

/// VmRSS of `pid` in KiB; 0 when it is gone.
long rss_kib(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

/// `pid` and all of its descendants.
std::vector<std::string> process_tree(const std::string& pid) {
  std::vector<std::string> tree{pid};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    std::ifstream children("/proc/" + tree[i] + "/task/" + tree[i] + "/children");
    for (std::string child; children >> child;) tree.push_back(child);
  }
  return tree;
}

void on_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

std::string g_dist;

std::string g_csp;

const char* mime_of(const std::string& path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path.ends_with(".webp")) return "image/webp";
  if (path.ends_with(".wasm")) return "application/wasm";
  if (path.ends_with(".woff")) return "application/font-woff";
  if (path.ends_with(".ttf")) return "application/font-sfnt";
  if (path.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

/// Answers from the --dist folder; a path with ".." gets nothing.
void on_dist_file(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  std::ifstream file(g_dist + path, std::ios::binary);
  if (path.find("..") != std::string::npos || !file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto size = static_cast<gssize>(bytes.size());
  GInputStream* stream =
      g_memory_input_stream_new_from_data(g_memdup2(bytes.data(), bytes.size()), size, g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, mime_of(path));
  if (!g_csp.empty() && path.ends_with(".html")) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", g_csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || !g_dist.empty()) return;
  const double from_exec = now_since_boot() - exec_time_since_boot();
  const double from_main =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - g_main_start).count();
  const std::string self = std::to_string(::getpid());
  long total = 0;
  const auto tree = process_tree(self);
  for (const auto& pid : tree) total += rss_kib(pid);
  std::printf("bare webview, page from a custom scheme\n");
  std::printf("  exec to load finished     %8.1f ms   (kernel start time, 10 ms steps)\n",
              from_exec * 1000);
  std::printf("  main() to load finished   %8.1f ms\n", from_main * 1000);
  std::printf("  RSS of this process       %8.1f MiB\n", rss_kib(self) / 1024.0);
  std::printf("  RSS with %zu helper%s       %8.1f MiB\n", tree.size() - 1,
              tree.size() == 2 ? " " : "s", total / 1024.0);
  std::fflush(stdout);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  bool sandbox = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dist" && i + 1 < argc) {
      g_dist = argv[++i];
    } else if (arg == "--csp" && i + 1 < argc) {
      std::ifstream file(argv[++i], std::ios::binary);
      g_csp.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } else if (arg == "--sandbox") {
      sandbox = true;
    }
  }
  argc = 1;
  platform::webapp::testing::Xvfb xvfb;
  const char* display = std::getenv("DISPLAY");
  if ((display == nullptr || *display == '\0') && !xvfb.start()) {
    std::fprintf(stderr, "no DISPLAY and Xvfb did not start\n");
    return 1;
  }
  ::setenv("NO_AT_BRIDGE", "1", 0);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  if (sandbox) webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "fixture",
                                         g_dist.empty() ? on_page : on_dist_file, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "fixture://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
