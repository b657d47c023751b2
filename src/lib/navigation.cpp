/*
 * Decides which addresses a tab may show, passes refused ones to the system's opener, and picks
 * and tracks where downloads land. A main-frame navigation is parsed, checked against the
 * allow-list, then either let through or blocked and offered to the opener. Downloads use two
 * handlers that share `Telechargements`: the start records the chosen path under the address, and
 * the end removes it, so that path stays reserved in between.
 */
#include "lib/navigation.h"

#include <sys/stat.h>

#include "contexte/constantes.h"
#include "lib/configuration.h"
#include "plateforme/diagnostic.h"
#include "plateforme/dossiers.h"
#include "plateforme/ouvrir.h"

namespace kaldo {

namespace {

char minuscule(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool egal_sans_casse(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (minuscule(a[i]) != minuscule(b[i])) return false;
  return true;
}

// Strict subdomains only, cut at a dot. For the domain "ab.fr", "x.ab.fr" passes (7 > 6, and the
// character at index 1 is the dot), "xyab.fr" fails on that character, and "ab.fr" itself fails on
// the size test, which also keeps the index in range.
bool sous_domaine_de(std::string_view hote, std::string_view domaine) {
  return hote.size() > domaine.size() + 1 && hote.ends_with(domaine) &&
         hote[hote.size() - domaine.size() - 1] == '.';
}

// lstat does not follow links, so a symbolic link to a directory is not taken for one here.
bool dossier_reel(const std::string& chemin) {
  struct stat st {};
  return ::lstat(chemin.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Local schemes pass without a host; http and https need one. The web domain is accepted itself
// and with its subdomains, the publisher's domain through its subdomains only.
bool url_autorisee_pour(const Url& u, const std::optional<std::string>& magasin) {
  if (u.schema == "data" || u.schema == "blob" || u.schema == schema_local) return true;
  if (u.schema != "http" && u.schema != "https") return false;
  if (u.hote.empty()) return false;
  const std::string& h = u.hote;
  if (h == "localhost" || h == hote_local || h == domaine_web || sous_domaine_de(h, domaine_web) ||
      sous_domaine_de(h, domaine_editeur))
    return true;
  // The host parser lower-cases hosts of http and https; the stored shop may
  // carry capitals (the user typed them): hosts compare without case.
  return magasin.has_value() && egal_sans_casse(h, *magasin);
}

bool url_autorisee(Application& app, const Url& adresse) {
  // The cheap rules first: the file is read only when they do not decide.
  if (url_autorisee_pour(adresse, std::nullopt)) return true;
  // No stored shop could change these two refusals, so they are settled before the configuration
  // is read.
  if (adresse.schema != "http" && adresse.schema != "https") return false;
  if (adresse.hote.empty()) return false;
  return url_autorisee_pour(adresse, shop_config_lire(app));
}

void url_ouvrir_externe(const std::string& adresse) {
  auto u = url_analyser(adresse);
  if (!u.ok()) return;
  // Only what a browser, a mail client or a dialler is for: file:, about:,
  // ws: or a custom scheme never reach a handler of the system.
  if (u->schema != "http" && u->schema != "https" && u->schema != "mailto" && u->schema != "tel") return;
  auto texte = u->texte();
  auto r = adresse_ouvrir_systeme(texte);
  if (!r.ok()) diagnostic("Ouverture externe impossible (" + citation(texte) + ") : " + citation(r.erreur()));
}

Decision navigation_onglet_filtrer(Application& app, const DemandeNavigation& demande) {
  // Frames inside a page load freely; the allow-list governs only what the tab itself shows.
  if (!demande.cadre_principal) return Decision::Autoriser;
  auto u = url_analyser(demande.adresse);
  if (u.ok() && url_autorisee(app, *u)) return Decision::Autoriser;
  // An address that does not parse is passed on as received; the opener parses it again and drops
  // it. The navigation is blocked in both cases.
  url_ouvrir_externe(u.ok() ? u->texte() : demande.adresse);
  return Decision::Bloquer;
}

std::filesystem::path destination_libre(const std::filesystem::path& dossier, const std::string& nom,
                                        const std::set<std::string>& reserves) {
  // Keeping only the last component stops a proposed name from leaving the folder: "../a.pdf"
  // becomes "a.pdf", and "a/" becomes empty and takes the default name.
  std::filesystem::path base = std::filesystem::path(nom).filename();
  std::string b = base.string();
  if (b.empty() || b == "." || b == "..") base = NOM_TELECHARGEMENT;
  std::error_code ec;
  auto libre = [&](const std::filesystem::path& c) {
    // symlink_status sees the link itself, so a dangling link still counts as a taken name.
    return !std::filesystem::exists(std::filesystem::symlink_status(c, ec)) && !reserves.count(c.string());
  };
  auto candidat = dossier / base;
  if (libre(candidat)) return candidat;
  // Only the last extension is split off: with "a.tar.gz" taken, the next candidate is "a.tar
  // (2).gz".
  std::string tige = base.stem().string(), ext = base.extension().string();
  for (int n = 2;; ++n) {
    candidat = dossier / (tige + " (" + std::to_string(n) + ")" + ext);
    if (libre(candidat)) return candidat;
  }
}

std::string destination_choisir(const std::string& proposition, const std::set<std::string>& reserves) {
  // An existing directory is tested first, because it may be an absolute path too: it receives the
  // default name inside it instead of being read as a file path.
  if (!proposition.empty() && dossier_reel(proposition))
    return destination_libre(proposition, NOM_TELECHARGEMENT, reserves).string();
  std::filesystem::path p(proposition);
  if (!proposition.empty() && p.is_absolute())
    return destination_libre(p.parent_path(), p.filename().string(), reserves).string();
  // A relative proposal goes to the downloads folder, or the temporary one if there is none; only
  // its base name survives.
  auto dossier = dossier_telechargements().value_or(dossier_temporaire());
  return destination_libre(dossier, proposition.empty() ? std::string(NOM_TELECHARGEMENT) : proposition,
                           reserves)
      .string();
}

// The mutex is released while the disk is probed for a free name. The address's own earlier entry
// is left out of the reserved set, and the new destination then replaces it.
Decision telechargement_debut(Application& app, DebutTelechargement& debut) {
  auto t = app.etat<Telechargements>();
  std::set<std::string> reserves;
  if (t) {
    std::lock_guard l(t->verrou);
    for (const auto& [adresse, chemin] : t->destinations)
      if (adresse != debut.adresse) reserves.insert(chemin);
  }
  debut.destination = destination_choisir(debut.destination, reserves);
  if (t) {
    std::lock_guard l(t->verrou);
    t->destinations[debut.adresse] = debut.destination;
  }
  return Decision::Autoriser;
}

void telechargement_fin(Application& app, const FinTelechargement& fin) {
  std::optional<std::string> garde;
  if (auto t = app.etat<Telechargements>()) {
    std::lock_guard l(t->verrou);
    auto it = t->destinations.find(fin.adresse);
    if (it != t->destinations.end()) {
      garde = it->second;
      // Removed on failure as well as success, otherwise the name would stay reserved for a
      // download that has ended.
      t->destinations.erase(it);
    }
  }
  if (!fin.reussi) {
    diagnostic("Téléchargement échoué : " + citation(fin.adresse));
    return;
  }
  // The path reported by the event wins; the recorded one serves when the event carries none.
  auto chemin = fin.chemin ? fin.chemin : garde;
  if (!chemin) return;
  std::string c = *chemin;
  fichier_montrer(c, [c](const std::string& e) {
    diagnostic("Affichage du fichier impossible (" + citation(c) + ") : " + citation(e));
  });
}

}  // namespace kaldo
