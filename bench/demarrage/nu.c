// The bare engine that start-up is compared with: one GTK window, one
// WebKitGTK view, one page.   nu <address> [title]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static void fermer(GtkWidget* w, gpointer d) {
  (void)w;
  (void)d;
  gtk_main_quit();
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  GtkWidget* fenetre = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(fenetre), argc > 2 ? argv[2] : "nu");
  gtk_window_set_default_size(GTK_WINDOW(fenetre), 1280, 800);
  g_signal_connect(fenetre, "destroy", G_CALLBACK(fermer), NULL);
  GtkWidget* vue = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(fenetre), vue);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(vue), argv[1]);
  gtk_widget_show_all(fenetre);
  gtk_main();
  return 0;
}
