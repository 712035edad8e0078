// Preloaded into both programs of the start-up benchmark: notes the CLOCK_MONOTONIC time of the
// first "load finished" of the first webview that loads an address, so that the shell and the
// bare program are timed by one and the same signal, with nothing added to either.
//
// The time in nanoseconds is written as one line to the file that LENSDECK_LOAD_PROBE names.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static int noted = 0;
static int watching = 0;

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED || noted) return;
  noted = 1;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const char* path = getenv("LENSDECK_LOAD_PROBE");
  if (path == NULL) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  char line[64];
  int n = snprintf(line, sizeof line, "%lld\n",
                   (long long)now.tv_sec * 1000000000LL + (long long)now.tv_nsec);
  (void)!write(fd, line, (size_t)n);
  close(fd);
}

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  typedef void (*LoadUri)(WebKitWebView*, const gchar*);
  static LoadUri real = NULL;
  if (real == NULL) {
    void* symbol = dlsym(RTLD_NEXT, __func__);
    memcpy(&real, &symbol, sizeof real);  // POSIX lets a data pointer name a function
  }
  if (!watching) {
    watching = 1;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  }
  real(view, uri);
}
