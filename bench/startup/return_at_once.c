// The floor of a later start: a program linked against the same GTK and WebKitGTK libraries as
// the shell that returns at once, so that its time from exec to exit is the dynamic loading
// and the libraries' own initialisers, and nothing else.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  // Referenced so that the linker keeps both libraries as needed ones.
  if (argc > 99) {
    gtk_init(&argc, &argv);
    return (int)webkit_get_major_version();
  }
  return 0;
}
