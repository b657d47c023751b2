#pragma once
// The access table: which page may call which command. The shell asks it for
// every call of a page, the program's own commands included, before any code
// of the command runs.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contexte/manifestes.h"
#include "contexte/motifs.h"
#include "plateforme/resultat.h"
#include "plateforme/url.h"

namespace kaldo {

// The application's own origin: kaldo://localhost.
struct OrigineLocale {
  bool operator==(const OrigineLocale&) const = default;
};

struct AutorisationCommande {
  std::variant<OrigineLocale, MotifAdresse> origine;
  std::vector<MotifEtiquette> fenetres;
  std::vector<MotifEtiquette> vues;
  std::optional<uint64_t> portee;  // never set in this program
  std::string regle;               // the rule that put the entry here

  bool locale() const { return std::holds_alternative<OrigineLocale>(origine); }
  // The origin matches, and a webview pattern or a window pattern matches.
  bool accepte(bool page_locale, const Url* page, std::string_view vue,
               std::string_view fenetre) const;
};

// An access rule as written in capabilities/: it exists at run time only
// through the entries it puts under each command.
struct RegleAcces {
  std::string identifiant;
  std::string description;
  std::vector<std::string> fenetres;
  std::vector<std::string> vues;
  std::vector<std::string> origines;     // "locale" or a remote address pattern
  std::vector<std::string> permissions;  // "[<manifest>:]<permission>" or "<manifest>:default"
};

using ListeAutorisations = std::vector<AutorisationCommande>;

// True only for scheme "kaldo" with host "localhost" (no user, no port).
// Every other address is remote, loopback servers included.
bool page_locale(const Url& page);

// "Command {} not allowed by ACL".
std::string texte_refus(std::string_view commande);

class TableAcces {
 public:
  // Resolves the rules against the manifests. Error: a pattern that does not
  // parse or a permission that no manifest holds.
  static Resultat<TableAcces> resoudre(const std::vector<RegleAcces>& regles,
                                       const std::map<std::string, ManifestePermissions>& manifestes);

  // The entries that accept this call, in table order; empty: refused. `adresse`
  // is the calling document's current address; one that does not parse is a
  // remote page that no pattern matches.
  std::vector<const AutorisationCommande*> autorisations(std::string_view commande,
                                                         std::string_view vue,
                                                         std::string_view fenetre,
                                                         std::string_view adresse) const;
  bool autorise(std::string_view commande, std::string_view vue, std::string_view fenetre,
                std::string_view adresse) const {
    return !autorisations(commande, vue, fenetre, adresse).empty();
  }

  // Keys in byte order.
  const std::map<std::string, ListeAutorisations, std::less<>>& entrees() const { return entrees_; }
  // Refusals, consulted first; empty in this program.
  const std::map<std::string, ListeAutorisations, std::less<>>& refus() const { return refus_; }

 private:
  std::map<std::string, ListeAutorisations, std::less<>> entrees_;
  std::map<std::string, ListeAutorisations, std::less<>> refus_;
};

// Reads rules written as JSON objects (capabilities/*.json).
Resultat<std::vector<RegleAcces>> regles_lire(const std::vector<std::string_view>& textes);

// The four rules built into the program, in rule order: pages-locales,
// onglets-site, bureau-site, page-whatsapp.
std::vector<std::string_view> regles_incorporees();

}  // namespace kaldo
