#include "contexte/acces.h"

#include <set>

#include <nlohmann/json.hpp>

#include "contexte/constantes.h"

namespace incorpore {
std::string_view regle_pages_locales();
std::string_view regle_onglets_site();
std::string_view regle_bureau_site();
std::string_view regle_page_whatsapp();
}  // namespace incorpore

namespace kaldo {
namespace {

using Manifestes = std::map<std::string, ManifestePermissions>;

struct Grant {
  std::set<std::string> permises;
  std::set<std::string> refusees;
};

// Adds to `g` the command keys of one permission reference; sets are followed
// through, with a guard against a set naming itself.
Resultat<void> reference_resoudre(const Manifestes& manifestes, std::string_view reference,
                                  const std::string& manifeste_courant, Grant& g, int profondeur) {
  if (profondeur > 8) return erreur("ensemble de permissions circulaire : " + std::string(reference));
  std::string manifeste = manifeste_courant;
  std::string identifiant(reference);
  if (auto p = reference.rfind(':'); p != std::string_view::npos) {
    manifeste = std::string(reference.substr(0, p));
    identifiant = std::string(reference.substr(p + 1));
  }
  auto m = manifestes.find(manifeste);
  if (m == manifestes.end())
    return erreur("permission « " + std::string(reference) + " » : manifeste inconnu");
  if (identifiant == "default") {
    if (!m->second.defaut)
      return erreur("permission « " + std::string(reference) + " » : pas d'ensemble par défaut");
    for (const auto& membre : m->second.defaut->membres)
      if (auto r = reference_resoudre(manifestes, membre, manifeste, g, profondeur + 1); !r)
        return r;
    return {};
  }
  if (auto j = m->second.jeux.find(identifiant); j != m->second.jeux.end()) {
    for (const auto& membre : j->second.membres)
      if (auto r = reference_resoudre(manifestes, membre, manifeste, g, profondeur + 1); !r)
        return r;
    return {};
  }
  auto perm = m->second.permissions.find(identifiant);
  if (perm == m->second.permissions.end())
    return erreur("permission « " + std::string(reference) + " » inconnue");
  for (const auto& c : perm->second.permises) g.permises.insert(cle_commande(manifeste, c));
  for (const auto& c : perm->second.refusees) g.refusees.insert(cle_commande(manifeste, c));
  return {};
}

Resultat<std::vector<MotifEtiquette>> etiquettes(const std::vector<std::string>& textes) {
  std::vector<MotifEtiquette> r;
  for (const auto& t : textes) {
    auto m = MotifEtiquette::analyser(t);
    if (!m) return erreur(m.erreur());
    r.push_back(std::move(*m));
  }
  return r;
}

}  // namespace

bool page_locale(const Url& page) {
  return page.schema == schema_local && page.avec_hote && page.hote == hote_local &&
         !page.port && page.utilisateur.empty() && page.mot_de_passe.empty();
}

std::string texte_refus(std::string_view commande) {
  return "Command " + std::string(commande) + " not allowed by ACL";
}

bool AutorisationCommande::accepte(bool est_locale, const Url* page, std::string_view vue,
                                   std::string_view fenetre) const {
  if (locale()) {
    if (!est_locale) return false;
  } else {
    if (est_locale || !page || !std::get<MotifAdresse>(origine).correspond(*page)) return false;
  }
  for (const auto& v : vues)
    if (v.correspond(vue)) return true;
  for (const auto& f : fenetres)
    if (f.correspond(fenetre)) return true;
  return false;
}

Resultat<TableAcces> TableAcces::resoudre(const std::vector<RegleAcces>& regles,
                                          const Manifestes& manifestes) {
  TableAcces table;
  for (const auto& regle : regles) {
    auto fenetres = etiquettes(regle.fenetres);
    if (!fenetres) return erreur(fenetres.erreur());
    auto vues = etiquettes(regle.vues);
    if (!vues) return erreur(vues.erreur());
    // One entry per origin, in the rule's order.
    std::vector<AutorisationCommande> modeles;
    for (const auto& o : regle.origines) {
      AutorisationCommande a;
      if (o == "locale") {
        a.origine = OrigineLocale{};
      } else {
        auto motif = MotifAdresse::analyser(o);
        if (!motif) return erreur(motif.erreur());
        a.origine = std::move(*motif);
      }
      a.fenetres = *fenetres;
      a.vues = *vues;
      a.regle = regle.identifiant;
      modeles.push_back(std::move(a));
    }
    if (modeles.empty()) return erreur("règle « " + regle.identifiant + " » sans origine");
    Grant g;
    for (const auto& p : regle.permissions)
      if (auto r = reference_resoudre(manifestes, p, manifeste_application, g, 0); !r)
        return erreur("règle « " + regle.identifiant + " » : " + r.erreur());
    for (const auto& cle : g.permises) {
      auto& liste = table.entrees_[cle];
      liste.insert(liste.end(), modeles.begin(), modeles.end());
    }
    for (const auto& cle : g.refusees) {
      auto& liste = table.refus_[cle];
      liste.insert(liste.end(), modeles.begin(), modeles.end());
    }
  }
  return table;
}

std::vector<const AutorisationCommande*> TableAcces::autorisations(std::string_view commande,
                                                                   std::string_view vue,
                                                                   std::string_view fenetre,
                                                                   std::string_view adresse) const {
  std::vector<const AutorisationCommande*> acceptees;
  auto it = entrees_.find(commande);
  if (it == entrees_.end()) return acceptees;
  auto url = url_analyser(adresse);
  const Url* page = url ? &*url : nullptr;
  const bool locale = page && page_locale(*page);
  if (auto r = refus_.find(commande); r != refus_.end())
    for (const auto& a : r->second)
      if (a.accepte(locale, page, vue, fenetre)) return acceptees;
  for (const auto& a : it->second)
    if (a.accepte(locale, page, vue, fenetre)) acceptees.push_back(&a);
  return acceptees;
}

Resultat<std::vector<RegleAcces>> regles_lire(const std::vector<std::string_view>& textes) {
  std::vector<RegleAcces> regles;
  for (auto texte : textes) {
    auto j = nlohmann::json::parse(texte, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return erreur("règle d'accès illisible");
    RegleAcces r;
    try {
      r.identifiant = j.at("identifiant").get<std::string>();
      r.description = j.value("description", "");
      r.fenetres = j.value("fenetres", std::vector<std::string>{});
      r.vues = j.value("vues", std::vector<std::string>{});
      r.origines = j.at("origines").get<std::vector<std::string>>();
      r.permissions = j.at("permissions").get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception& e) {
      return erreur("règle d'accès mal formée : " + std::string(e.what()));
    }
    regles.push_back(std::move(r));
  }
  return regles;
}

std::vector<std::string_view> regles_incorporees() {
  return {incorpore::regle_pages_locales(), incorpore::regle_onglets_site(),
          incorpore::regle_bureau_site(), incorpore::regle_page_whatsapp()};
}

}  // namespace kaldo
