// A small editor for the Wayland tests: one GTK text view in a window that takes the
// focus. Whatever the view holds is written to the file named by the first argument
// once the changes that came together are in (through a temporary file and a rename, so
// a reader never sees half of it), and "ready" is written there once the window is shown.
// With "--button" after the file the window holds only a button, which takes no text.
// "FILE.focus" says "in" once the window has had the keyboard focus (a seat without a
// keyboard gives it none), and "out" once it has lost it again (its window no longer
// reads as active from then on).
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string g_out;

void write_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  if (std::FILE* f = std::fopen(tmp.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
  }
}

void save(const std::string& text) { write_file(g_out, text); }

gboolean focused(GtkWidget*, GdkEvent*, gpointer) {
  write_file(g_out + ".focus", "in");
  return FALSE;
}

gboolean unfocused(GtkWidget*, GdkEvent*, gpointer) {
  write_file(g_out + ".focus", "out");
  return FALSE;
}

guint g_pending = 0;

gboolean save_now(gpointer buffer) {
  g_pending = 0;
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(GTK_TEXT_BUFFER(buffer), &start, &end);
  gchar* text = gtk_text_buffer_get_text(GTK_TEXT_BUFFER(buffer), &start, &end, FALSE);
  save(text);
  g_free(text);
  return G_SOURCE_REMOVE;
}

// Saved once the keys that arrived together are all in (a file written per key would
// make a long typed text take seconds of the editor's own time).
void changed(GtkTextBuffer* buffer, gpointer) {
  if (!g_pending) g_pending = g_idle_add_full(G_PRIORITY_LOW, save_now, buffer, nullptr);
}

gboolean announce(gpointer) {
  save("ready");
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_out = argv[1];
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Test editor");
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
  const bool button = argc > 2 && std::string(argv[2]) == "--button";
  GtkWidget* view = button ? gtk_button_new_with_label("Nothing to type into") : gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  if (!button)
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(focused), nullptr);
  // After the window's own handler, which marks it inactive.
  g_signal_connect_after(window, "focus-out-event", G_CALLBACK(unfocused), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  g_timeout_add(300, announce, nullptr);
  gtk_main();
  return 0;
}
