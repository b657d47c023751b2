/*
 * Hands addresses and files to the desktop through GIO, turning GLib errors into Resultat texts.
 * Showing a file tries a blocking D-Bus call on its own thread; if that fails, its error is
 * dropped and the parent folder's URI goes to the default handler instead.
 */
#include "plateforme/ouvrir.h"

#include <gio/gio.h>

#include "plateforme/fil.h"

namespace kaldo {

namespace {

// Takes ownership of `e`: the text is copied before the error is freed, so callers must not touch
// it afterwards.
std::string message_de(GError* e) {
  std::string m = e && e->message ? e->message : "erreur inconnue";
  if (e) g_error_free(e);
  return m;
}

Resultat<void> montrer_par_bus(const std::string& uri) {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) return erreur(message_de(e));
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  // Released before the reply is checked, so both outcomes drop the connection.
  g_object_unref(bus);
  if (!r) return erreur(message_de(e));
  g_variant_unref(r);
  return {};
}

std::string uri_de(const std::filesystem::path& p) {
  gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string r = u ? u : "";
  g_free(u);
  return r;
}

}  // namespace

Resultat<void> adresse_ouvrir_systeme(const std::string& adresse) {
  GError* e = nullptr;
  if (!g_app_info_launch_default_for_uri(adresse.c_str(), nullptr, &e)) return erreur(message_de(e));
  return {};
}

void fichier_montrer(const std::filesystem::path& fichier,
                     std::function<void(const std::string& erreur)> echec) {
  // Captured by copy: the caller's references may be gone when the thread runs.
  auto travail = [fichier, echec] {
    auto uri = uri_de(fichier);
    if (uri.empty()) {
      if (echec) echec("chemin invalide");
      return;
    }
    if (montrer_par_bus(uri).ok()) return;
    auto dossier = uri_de(fichier.parent_path());
    auto r = adresse_ouvrir_systeme(dossier);
    if (!r.ok() && echec) echec(r.erreur());
  };
  auto lance = fil_lancer("montrer-fichier", travail);
  // Here `echec` runs on the calling thread, before this function returns.
  if (!lance.ok() && echec) echec(lance.erreur());
}

}  // namespace kaldo
