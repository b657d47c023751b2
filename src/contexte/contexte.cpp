/*
 * Assembles the application context from built-in constants, on a thread with a large stack, and
 * hands back sole ownership of it. contexte_preparer makes the page table and runs the
 * one-argument contexte_construire, which adds the built-in rule texts and calls the full version.
 * There the manifests are built first, then the rule texts are read and resolved against them into
 * the access table. A step that yields an error goes to invariant_rompu instead of returning a
 * half-filled context.
 */
#include "contexte/contexte.h"

#include "plateforme/diagnostic.h"
#include "plateforme/fil_pile.h"

namespace incorpore {
std::string_view coquille_interface();
std::string_view coquille_demarrage();
std::string_view coquille_dialogue();
std::string_view coquille_maj();
}  // namespace incorpore

namespace kaldo {

nlohmann::json reglages_mise_a_jour_json(const ReglagesMiseAJour& r) {
  nlohmann::json j = nlohmann::json::object();
  j["endpoints"] = r.endpoints;
  j["pubkey"] = r.pubkey;
  return j;
}

std::unique_ptr<ContexteApplication> contexte_construire(TablePages pages) {
  return contexte_construire(std::move(pages), regles_incorporees());
}

std::unique_ptr<ContexteApplication> contexte_construire(TablePages pages,
                                                         const std::vector<std::string_view>& textes) {
  auto c = std::make_unique<ContexteApplication>();

  auto& conf = c->configuration;
  conf.nom_produit = std::string(nom_produit);
  conf.version = std::string(version_texte);
  conf.identifiant = std::string(identifiant_application);
  conf.emplacement_frontal = "../dist";
  conf.icones_paquet = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                        "icons/icon.icns", "icons/icon.ico"};
  conf.interface_globale = true;
  conf.reglages_composants["updater"] = reglages_mise_a_jour_json(reglages_mise_a_jour());

  c->pages = std::move(pages);
  c->icone_fenetre = icone_fenetre();

  auto version = semver_analyser(version_texte);
  if (!version)
    invariant_rompu("Contexte : la version « " + std::string(version_texte) +
                    " » ne se lit pas : " + version.erreur());
  c->paquet = {std::string(nom_produit), std::move(*version), auteurs_paquet, description_paquet,
               nom_paquet};

  c->acces.manifestes = manifestes_construire();
  auto regles = regles_lire(textes);
  if (!regles) invariant_rompu("Contexte : " + regles.erreur());
  auto table = TableAcces::resoudre(*regles, c->acces.manifestes);
  if (!table) invariant_rompu("Contexte : " + table.erreur());
  c->acces.table = std::move(*table);
  c->acces.commandes_propres_controlees = true;

  // The array keeps views, not copies, so the four script texts must outlive the context.
  c->scripts_globaux = {incorpore::coquille_interface(), incorpore::coquille_demarrage(),
                        incorpore::coquille_dialogue(), incorpore::coquille_maj()};
  return c;
}

std::unique_ptr<ContexteApplication> contexte_preparer() {
  // Shared with the building thread; read only after it has ended.
  auto emplacement = std::make_shared<std::unique_ptr<ContexteApplication>>();
  TablePages pages = pages_incorporees();
  // pages is captured by reference, which holds only because this call waits for the thread to
  // end. emplacement is captured by value and so shares ownership of the slot. The stack is 8 <<
  // 20 = 8,388,608 bytes.
  auto r = fil_executer_et_attendre(std::size_t(8) << 20, [emplacement, &pages] {
    *emplacement = contexte_construire(std::move(pages));
  });
  if (!r) invariant_rompu("unable to create thread with 8MiB stack: " + r.erreur());
  return std::move(*emplacement);
}

}  // namespace kaldo
