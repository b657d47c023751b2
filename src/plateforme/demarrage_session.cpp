// XDG autostart entry of the current user.
#include "plateforme/demarrage_session.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "plateforme/dossiers.h"
#include "plateforme/fichiers.h"

namespace kaldo {

namespace fs = std::filesystem;

namespace {

// Characters that force quotes around an argument. '%' is not among them, since `argument_exec`
// doubles it with or without quotes.
bool reserve(char c) {
  static constexpr std::string_view RESERVES = " \t\n\"'\\><~|&;$*?#()`";
  return RESERVES.find(c) != std::string_view::npos;
}

// One argument as the Exec key's own rules want it (before string escaping).
std::string argument_exec(const std::string& a) {
  // An empty argument needs quotes too, or it would vanish between the spaces that separate its
  // neighbours.
  bool guillemets = a.empty();
  for (char c : a) guillemets = guillemets || reserve(c);
  std::string r;
  if (guillemets) r += '"';
  for (char c : a) {
    // A single '%' opens a field code in an Exec line; doubled, it stands for itself.
    if (c == '%') {
      r += "%%";
      continue;
    }
    // Inside quotes these four still need a backslash: a$b becomes "a\$b", and `valeur_chaine`
    // later doubles that backslash, so the file holds "a\\$b".
    if (guillemets && (c == '"' || c == '`' || c == '$' || c == '\\')) r += '\\';
    r += c;
  }
  if (guillemets) r += '"';
  return r;
}

// The escapes of a string value of a Desktop Entry file.
std::string valeur_chaine(const std::string& v) {
  std::string r;
  for (char c : v) {
    switch (c) {
      case '\\': r += "\\\\"; break;
      case '\n': r += "\\n"; break;
      case '\t': r += "\\t"; break;
      case '\r': r += "\\r"; break;
      default: r += c;
    }
  }
  return r;
}

// Dropping a trailing '\r' lets a file with CRLF line ends compare like any other. The result is a
// view into the caller's text and lives no longer than it.
std::string_view sans_blancs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string exec_desktop(const std::vector<std::string>& commande) {
  std::string r;
  for (const auto& a : commande) {
    // An empty first argument has already become a pair of quotes, so `r` is empty only before the
    // first argument.
    if (!r.empty()) r += ' ';
    r += argument_exec(a);
  }
  // String escaping comes last because a reader of the file undoes it first, before it splits the
  // line into arguments.
  return valeur_chaine(r);
}

std::string entree_demarrage_texte(const EntreeDemarrage& e) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + valeur_chaine(e.nom) + "\n"
         "Exec=" + exec_desktop(e.commande) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Resultat<fs::path> entree_demarrage_chemin(const std::string& identifiant) {
  auto dossier = dossier_configuration_localiser("autostart");
  if (!dossier.ok()) return erreur("dossier de démarrage de session introuvable (" + dossier.erreur() + ")");
  return *dossier / (identifiant + ".desktop");
}

// Reads the file line by line and keeps the last value of a repeated key. Without Hidden or
// X-GNOME-Autostart-enabled the entry counts as switched on; without Exec it does not count as
// enabled.
Resultat<bool> entree_demarrage_active(const EntreeDemarrage& entree) {
  auto chemin = entree_demarrage_chemin(entree.identifiant);
  if (!chemin.ok()) return erreur(chemin.erreur());
  std::error_code ec;
  bool present = fs::exists(*chemin, ec);
  // A missing file leaves `ec` clear and is simply "not enabled"; an error here means the path
  // could not be examined.
  if (ec) return erreur("lecture de " + chemin->string() + " impossible (" + ec.message() + ")");
  if (!present) return false;
  auto texte = fichier_lire(*chemin);
  if (!texte.ok()) return erreur("lecture de " + chemin->string() + " impossible (" + texte.erreur() + ")");
  // The keys of the main group; another group's keys do not count.
  bool groupe = false, cache = false, eteint = false;
  std::optional<std::string> exec;
  std::string_view reste = *texte;
  while (!reste.empty()) {
    auto fin = reste.find('\n');
    std::string_view ligne = sans_blancs(reste.substr(0, fin));
    // A last line without a newline gives npos: the line is then all that is left, and emptying
    // `reste` ends the loop.
    reste = fin == std::string_view::npos ? std::string_view() : reste.substr(fin + 1);
    if (ligne.empty() || ligne.front() == '#') continue;
    if (ligne.front() == '[') {
      groupe = ligne == "[Desktop Entry]";
      continue;
    }
    if (!groupe) continue;
    // Only the first '=' separates, so a command may hold others, as in --mode=x.
    auto egal = ligne.find('=');
    if (egal == std::string_view::npos) continue;
    std::string_view cle = sans_blancs(ligne.substr(0, egal));
    std::string_view valeur = sans_blancs(ligne.substr(egal + 1));
    if (cle == "Hidden") cache = valeur == "true";
    else if (cle == "X-GNOME-Autostart-enabled") eteint = valeur == "false";
    else if (cle == "Exec") exec = std::string(valeur);
  }
  // The comparison is on the escaped text, byte for byte. An entry with another program path,
  // other arguments or merely other quoting is therefore reported as not enabled.
  return !cache && !eteint && exec == exec_desktop(entree.commande);
}

// Writes the whole entry anew, so a Hidden or switched-off key in an earlier file does not
// survive.
Resultat<void> entree_demarrage_activer(const EntreeDemarrage& entree) {
  auto chemin = entree_demarrage_chemin(entree.identifiant);
  if (!chemin.ok()) return erreur(chemin.erreur());
  // The folder has to exist before the file can be written into it.
  if (auto d = dossier_creer(chemin->parent_path()); !d.ok()) {
    return erreur("création de " + chemin->parent_path().string() + " impossible (" + d.erreur() + ")");
  }
  if (auto w = fichier_ecrire_atomique(*chemin, entree_demarrage_texte(entree)); !w.ok()) {
    return erreur("écriture de " + chemin->string() + " impossible (" + w.erreur() + ")");
  }
  return {};
}

Resultat<void> entree_demarrage_desactiver(const EntreeDemarrage& entree) {
  auto chemin = entree_demarrage_chemin(entree.identifiant);
  if (!chemin.ok()) return erreur(chemin.erreur());
  std::error_code ec;
  // Removing an absent file leaves `ec` clear, so only a real failure becomes an error.
  fs::remove(*chemin, ec);
  if (ec) return erreur("suppression de " + chemin->string() + " impossible (" + ec.message() + ")");
  return {};
}

}  // namespace kaldo
