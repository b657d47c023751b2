// The display going away (the X server killed or gone at log-out): the
// program learns it from Xlib's I/O error handler or from the display's
// "closed" signal, and ends through its exit instead of the toolkit's own
// fatal end.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <memory>

#include "coquille/gtk/interne.h"

namespace kaldo::gtk {

namespace {

// Kept alive until the process ends; set once, before the loop runs.
std::shared_ptr<ApplicationGtk>& surveillee() {
  static std::shared_ptr<ApplicationGtk> app;
  return app;
}

// Xlib ends the process as soon as this returns: the exit runs inside it.
int sur_erreur_entrees_sorties(Display*) {
  if (auto& app = surveillee()) app->affichage_perdu();
  ::_exit(1);
}

void sur_fermeture(GdkDisplay*, gboolean, gpointer) {
  if (auto& app = surveillee()) app->affichage_perdu();
}

}  // namespace

void affichage_surveiller(std::shared_ptr<ApplicationGtk> app) {
  GdkDisplay* affichage = gdk_display_get_default();
  if (!affichage) return;
  surveillee() = std::move(app);
  g_signal_connect(affichage, "closed", G_CALLBACK(sur_fermeture), nullptr);
  // Replaces the toolkit's handler, which ends the process with code 1.
  if (GDK_IS_X11_DISPLAY(affichage)) XSetIOErrorHandler(sur_erreur_entrees_sorties);
}

}  // namespace kaldo::gtk
