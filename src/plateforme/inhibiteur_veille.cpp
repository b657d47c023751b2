// logind's Inhibit over a private connection to the system bus.
#include "plateforme/inhibiteur_veille.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace kaldo {

VerrouVeille::~VerrouVeille() {
  // Zero is a valid descriptor, so only a negative value means there is nothing to close.
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// Takes ownership of `e` and frees it, so the caller must not read it afterwards; a null `e` gives
// `sinon`.
std::string message(GError* e, const char* sinon) {
  std::string m = e && e->message ? e->message : sinon;
  if (e) g_error_free(e);
  return m;
}
}  // namespace

Resultat<std::unique_ptr<VerrouVeille>> veille_inhiber(const std::string& qui, const std::string& pourquoi) {
  // Shared by the GLib calls below, which need it null on entry: each runs only if the one before
  // succeeded.
  GError* e = nullptr;
  gchar* adresse = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
  if (!adresse) return erreur("bus système introuvable (" + message(e, "adresse inconnue") + ")");
  // A connection of our own: the process-wide one would outlive the lock and
  // keep its own state.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      adresse,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  g_free(adresse);
  if (!c) return erreur("bus système injoignable (" + message(e, "connexion refusée") + ")");
  GUnixFDList* fds = nullptr;
  // Blocks for at most 10000 ms. The call consumes the floating argument tuple, so only the reply
  // needs releasing.
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      c, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep", qui.c_str(), pourquoi.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &fds, nullptr, &e);
  Resultat<std::unique_ptr<VerrouVeille>> resultat = erreur("logind n'a pas répondu");
  if (!r) {
    resultat = erreur("logind a refusé (" + message(e, "sans raison") + ")");
  } else {
    // The reply's "h" is an index into `fds`, not a descriptor: 0 means the first entry.
    gint32 index = -1;
    g_variant_get(r, "(h)", &index);
    g_variant_unref(r);
    int fd = fds ? g_unix_fd_list_get(fds, index, &e) : -1;  // a copy of our own
    if (fd < 0) resultat = erreur("logind n'a pas donné de verrou (" + message(e, "descripteur absent") + ")");
    else resultat = std::make_unique<VerrouVeille>(fd);
  }
  // Closes the list's own descriptors; the lock survives through the duplicate held by
  // `VerrouVeille`.
  if (fds) g_object_unref(fds);
  // Reached on refusal as well as success, so the connection never outlives this call.
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return resultat;
}

}  // namespace kaldo
