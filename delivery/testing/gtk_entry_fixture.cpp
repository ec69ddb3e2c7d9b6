// A GTK application for the delivery tests: one window with a text entry or a password
// entry that has the keyboard focus, announced as the active window. Modes:
//   long      an entry of 1,000 "a" then 4,000 "b", caret after the "a"s
//   empty     an empty entry
//   password  a password entry holding "hunter2"
//   owner     no window: on SIGUSR1 takes the clipboard with "user's own copy" and keeps it
// Prints "ready" once the window is shown and focused (the owner: once it listens).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <string>

namespace {

void announce(GtkWidget* window) {
  GdkWindow* g = gtk_widget_get_window(window);
  Display* dpy = GDK_WINDOW_XDISPLAY(g);
  Window xid = GDK_WINDOW_XID(g);
  // No window manager runs under the test display, so this program says itself which
  // window is active and takes the input focus.
  Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  XChangeProperty(dpy, DefaultRootWindow(dpy), active, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&xid), 1);
  XSetInputFocus(dpy, xid, RevertToParent, CurrentTime);
  XSync(dpy, False);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const std::string mode = argc > 1 ? argv[1] : "empty";
  if (mode == "owner") {
    // The test picks the moment: a program start is too slow to land inside a paste's
    // read window on a busy machine, a signal to a running one is not.
    g_unix_signal_add(
        SIGUSR1,
        [](gpointer) -> gboolean {
          gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "user's own copy", -1);
          return G_SOURCE_REMOVE;
        },
        nullptr);
    std::puts("ready");
    std::fflush(stdout);
    gtk_main();
    return 0;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Entry fixture");
  GtkWidget* entry = gtk_entry_new();
  if (mode == "password") {
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_text(GTK_ENTRY(entry), "hunter2");
  } else if (mode == "long") {
    gtk_entry_set_text(GTK_ENTRY(entry), (std::string(1000, 'a') + std::string(4000, 'b')).c_str());
  }
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  if (mode == "long") gtk_editable_set_position(GTK_EDITABLE(entry), 1000);
  while (gtk_events_pending()) gtk_main_iteration();
  announce(window);
  g_timeout_add(300, [](gpointer) -> gboolean {
    std::puts("ready");
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return 0;
}
