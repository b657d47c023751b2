// The parts of the shell interface that do not depend on a backend.
#include "coquille/coquille.h"

#include "coquille/commande.h"
#include "plateforme/diagnostic.h"
#include "plateforme/enregistrement.h"
#include "plateforme/signaux.h"

#include <cctype>

namespace kaldo {

bool adresse_est_locale(std::string_view adresse) {
  // The scheme is compared without case (engines write it in lower case);
  // the host exactly, and nothing may stand between it and the path.
  const std::string_view prefixe = "kaldo://localhost";
  // Keeps the indexing and both substr calls below within the address, whose prefix is 17
  // characters long.
  if (adresse.size() < prefixe.size()) return false;
  for (size_t i = 0; i < SCHEMA_LOCAL.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(adresse[i])) != prefixe[i]) return false;
  }
  if (adresse.substr(SCHEMA_LOCAL.size(), prefixe.size() - SCHEMA_LOCAL.size()) !=
      prefixe.substr(SCHEMA_LOCAL.size())) {
    return false;
  }
  if (adresse.size() == prefixe.size()) return true;
  char suivant = adresse[prefixe.size()];
  return suivant == '/' || suivant == '?' || suivant == '#';
}

std::string url_locale(std::string_view chemin) {
  std::string a(ORIGINE_LOCALE);
  // An empty path also gets the slash, giving the root of the origin.
  if (chemin.empty() || chemin.front() != '/') a += '/';
  a += chemin;
  return a;
}

std::string json_pour_page(const Json& valeur) { return json_pour_script(valeur); }
std::string json_pour_page(const JsonOrdonne& valeur) { return json_pour_script(valeur); }

JsonOrdonne reponse_texte(std::string_view json) {
  auto v = json_analyser_ordonne(json);
  // invariant_rompu ends the process, so the dereference below is reached only with a parsed
  // value.
  if (!v) invariant_rompu("réponse illisible : " + v.erreur());
  return std::move(*v);
}

// ---------------------------------------------------------------------------

Invocation::Invocation(std::string commande, Corps corps, std::string vue, std::string fenetre,
                       std::string adresse_document, Repondeur repondeur)
    : commande_(std::move(commande)),
      corps_(std::move(corps)),
      vue_(std::move(vue)),
      fenetre_(std::move(fenetre)),
      adresse_document_(std::move(adresse_document)),
      repondeur_(std::move(repondeur)) {}

// Goes through the same flag as any other answer, so it has no effect once the call is answered.
// Without it, a dropped call would leave the page's promise pending. It runs on whichever thread
// releases the last reference.
Invocation::~Invocation() { rejeter(JsonOrdonne("commande sans réponse")); }

const Json& Invocation::arguments() const {
  // Static because a reference is returned: it must outlive the call, and all invocations carrying
  // bytes share this one null value.
  static const Json nul;
  if (auto* j = std::get_if<Json>(&corps_)) return *j;
  return nul;
}

bool Invocation::resoudre(JsonOrdonne valeur) {
  // exchange sets the flag and reads its old value in one step, so when two threads answer
  // together only one sees false. Setting it before the responder runs also makes an answer given
  // from inside the responder count as late. An empty responder still uses up the answer.
  if (repondue_.exchange(true)) return false;
  if (repondeur_) repondeur_(true, std::move(valeur));
  return true;
}

bool Invocation::rejeter(JsonOrdonne erreur) {
  // Shares the flag with resoudre, so a rejection after a resolution is dropped, and the reverse.
  if (repondue_.exchange(true)) return false;
  if (repondeur_) repondeur_(false, std::move(erreur));
  return true;
}

// ---------------------------------------------------------------------------

bool RegistreEtats::inserer(const void* cle, std::string nom, std::shared_ptr<void> etat) {
  std::lock_guard<std::mutex> g(m_);
  // The first state registered for a type stays; a second is refused and its name is not recorded.
  if (etats_.count(cle)) return false;
  etats_.emplace(cle, std::move(etat));
  // Names are kept apart because the map is ordered by key address, which says nothing of
  // registration order.
  noms_.push_back(std::move(nom));
  return true;
}

std::shared_ptr<void> RegistreEtats::chercher(const void* cle) const {
  std::lock_guard<std::mutex> g(m_);
  auto it = etats_.find(cle);
  // The shared pointer is copied while the lock is held, so the caller keeps the state alive after
  // the lock is released. A type not registered gives null.
  return it == etats_.end() ? nullptr : it->second;
}

std::vector<std::string> RegistreEtats::noms() const {
  std::lock_guard<std::mutex> g(m_);
  return noms_;
}

// ---------------------------------------------------------------------------

DescriptionElement DescriptionElement::normal(std::string id, std::string texte, bool actif,
                                              std::optional<std::string> raccourci) {
  DescriptionElement d;
  d.genre = Genre::Normal;
  d.id = std::move(id);
  d.texte = std::move(texte);
  d.actif = actif;
  d.raccourci = std::move(raccourci);
  return d;
}

// There is no parameter for actif, so a check item starts enabled by the field's default.
DescriptionElement DescriptionElement::case_a_cocher(std::string id, std::string texte, bool coche) {
  DescriptionElement d;
  d.genre = Genre::Case;
  d.id = std::move(id);
  d.texte = std::move(texte);
  d.coche = coche;
  return d;
}

DescriptionElement DescriptionElement::separateur() {
  DescriptionElement d;
  d.genre = Genre::Separateur;
  return d;
}

DescriptionElement DescriptionElement::sous_menu(std::string id, std::string texte,
                                                 std::vector<std::shared_ptr<ElementMenu>> enfants) {
  DescriptionElement d;
  d.genre = Genre::SousMenu;
  d.id = std::move(id);
  d.texte = std::move(texte);
  d.enfants = std::move(enfants);
  return d;
}

// The id stays empty: predefini selects the action, and texte only labels it.
DescriptionElement DescriptionElement::standard(ElementPredefini quoi, std::string texte) {
  DescriptionElement d;
  d.genre = Genre::Predefini;
  d.predefini = quoi;
  d.texte = std::move(texte);
  return d;
}

Resultat<void> signaux_fin_brancher(std::shared_ptr<Application> app) {
  // The callback owns a reference to the application, which therefore lives at least as long as
  // the callback is kept.
  return signaux_fin_surveiller(
      [app = std::move(app)](int signal) {
        diagnostic("KALDO : sortie demandée par " + signal_nom(signal));
        // The exit runs on the loop's thread; when the loop no longer runs,
        // the shell's clean-up and the end happen here.
        if (!app->quitter(0).ok()) app->terminer_processus(0);
      },
      DELAI_SORTIE_SIGNAL);
}

}  // namespace kaldo
