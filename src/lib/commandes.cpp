// Dispatch of the 22 commands, and the bodies of version_app and wa_evenement.
#include "lib/commandes.h"

#include <functional>
#include <map>

#include "contexte/constantes.h"
#include "plateforme/pool.h"
#include "plateforme/url.h"

namespace kaldo {

namespace {

// The JSON type named the way the argument reader's errors name it.
std::string nom_type(const Json& v) {
  // Scalars carry their value and containers only their kind: the text abc gives `string "abc"`,
  // since dump() adds the quotes, 3.5 gives "number `3.5`", and an object gives plain "map"
  // whatever it holds. Kinds without a case fall to "value".
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number `" + v.dump() + "`";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    default: return "value";
  }
}

// Reads the page arguments of one call.
class Arguments {
 public:
  // Keeps a reference to the call, so a reader must not outlive it. The bodies below build one on
  // the stack and drop it before they return.
  explicit Arguments(const Invocation& appel) : appel_(appel) {}

  // Finds the raw value without judging its type. The pointer leads into the call's own arguments,
  // so it is good only while the Invocation lives. A bytes payload is refused first because it has
  // no keys to search. A key present with null counts as found: `valeur` returns it, and it is
  // `texte` or `nombre` that refuses it by type.
  Resultat<const Json*, Json> valeur(std::string_view cle) const {
    if (appel_.octets()) return erreur(texte_argument_octets(appel_.commande(), cle));
    const Json& a = appel_.arguments();
    if (a.is_object()) {
      auto it = a.find(std::string(cle));
      if (it != a.end()) return &*it;
    }
    // Reached for a missing key and also when the arguments are not an object at all, so both give
    // the same error.
    return erreur(texte_argument_absent(appel_.commande(), cle));
  }

  // Strict read with no conversion: 12 sent as `label` to onglet_activer is refused with "invalid
  // args `label` for command `onglet_activer`: invalid type: number `12`, expected a string". An
  // empty string passes, and is left to the body to judge.
  Resultat<std::string, Json> texte(std::string_view cle) const {
    auto v = valeur(cle);
    if (!v.ok()) return erreur(v.erreur());
    if (!(*v)->is_string()) {
      return erreur(texte_argument_type(appel_.commande(), cle,
                                        "invalid type: " + nom_type(**v) + ", expected a string"));
    }
    return (*v)->get<std::string>();
  }

  // Accepts whole numbers as well as fractions, so 30 is read as 30.0, but "30" in quotes is
  // refused.
  Resultat<double, Json> nombre(std::string_view cle) const {
    auto v = valeur(cle);
    if (!v.ok()) return erreur(v.erreur());
    if (!(*v)->is_number()) {
      return erreur(texte_argument_type(appel_.commande(), cle,
                                        "invalid type: " + nom_type(**v) + ", expected f64"));
    }
    return (*v)->get<double>();
  }

 private:
  const Invocation& appel_;
};

// Fetches `MoteurWa`, or answers why it cannot.
Resultat<std::shared_ptr<MoteurWa>, Json> moteur_de(Application& app) {
  // The shared pointer keeps the engine alive until the body has returned, even if the state were
  // dropped meanwhile.
  auto m = app.etat<MoteurWa>();
  if (!m) return erreur("moteur WhatsApp absent");
  return m;
}

// Evaluates `expr` once into `decl_r`, leaves the enclosing body with its error on failure, and
// otherwise makes `decl` a reference into that result, valid to the end of the scope. It expands
// to several statements, so it must not stand as the single statement of an unbraced `if`, and the
// enclosing lambda must return Reponse.
#define ESSAYER(decl, expr)            \
  auto decl##_r = (expr);              \
  if (!decl##_r.ok()) return erreur(decl##_r.erreur()); \
  auto& decl = *decl##_r

using Corps = std::function<Reponse(Application&, const Invocation&)>;

// `tache` decides where `corps` runs: false runs it inside `traiter_commande` before that returns,
// true hands it to the shared pool.
struct Commande {
  bool tache;
  Corps corps;
};

// Built on the first call and never changed after, so references and views into it stay valid for
// the whole run. `std::less<>` lets a string_view be looked up without building a string, and the
// map's ordering is what gives `noms_commandes` its byte order. Lambdas that use ESSAYER spell out
// `-> Reponse` because they return both errors and results.
const std::map<std::string, Commande, std::less<>>& table() {
  static const std::map<std::string, Commande, std::less<>> t = {
      {"barre_calibre", {false, [](Application& app, const Invocation& a) -> Reponse {
         ESSAYER(h, Arguments(a).nombre("hauteurUtile"));
         return commande_barre_calibre(app, h);
       }}},
      {"bureau_appairer", {true, [](Application& app, const Invocation& a) -> Reponse {
         auto qui = appelant_de(a);
         ESSAYER(qr, Arguments(a).texte("qr"));
         return commande_bureau_appairer(app, qui, qr);
       }}},
      {"bureau_whatsapp", {true, [](Application& app, const Invocation& a) -> Reponse {
         auto qui = appelant_de(a);
         ESSAYER(action, Arguments(a).texte("action"));
         return commande_bureau_whatsapp(app, qui, action);
       }}},
      {"get_shop_config", {false, [](Application& app, const Invocation&) { return commande_get_shop_config(app); }}},
      {"maj_redemarrer", {false, [](Application& app, const Invocation&) { return commande_maj_redemarrer(app); }}},
      {"onglet_activer", {false, [](Application& app, const Invocation& a) -> Reponse {
         ESSAYER(label, Arguments(a).texte("label"));
         return commande_onglet_activer(app, label);
       }}},
      {"onglet_fermer", {false, [](Application& app, const Invocation& a) -> Reponse {
         ESSAYER(label, Arguments(a).texte("label"));
         return commande_onglet_fermer(app, label);
       }}},
      {"onglet_fermer_actif", {false, [](Application& app, const Invocation&) { return commande_onglet_fermer_actif(app); }}},
      {"onglet_nouveau", {false, [](Application& app, const Invocation&) { return commande_onglet_nouveau(app); }}},
      {"onglet_ouvrir_url", {false, [](Application& app, const Invocation& a) -> Reponse {
         ESSAYER(url, Arguments(a).texte("url"));
         return commande_onglet_ouvrir_url(app, url);
       }}},
      {"onglet_titre", {false, [](Application& app, const Invocation& a) -> Reponse {
         auto qui = appelant_de(a);
         ESSAYER(titre, Arguments(a).texte("titre"));
         return commande_onglet_titre(app, qui, titre);
       }}},
      {"onglet_whatsapp_basculer", {false, [](Application& app, const Invocation&) {
         return commande_onglet_whatsapp_basculer(app);
       }}},
      {"onglets_etat", {false, [](Application& app, const Invocation&) { return commande_onglets_etat(app); }}},
      {"open_config_screen", {false, [](Application& app, const Invocation&) { return commande_open_config_screen(app); }}},
      {"save_shop_config", {true, [](Application& app, const Invocation& a) -> Reponse {
         ESSAYER(sous_domaine, Arguments(a).texte("subdomain"));
         return commande_save_shop_config(app, sous_domaine);
       }}},
      {"version_app", {false, [](Application& app, const Invocation&) { return commande_version_app(app); }}},
      {"wa_deconnecter", {false, [](Application& app, const Invocation&) { return commande_wa_deconnecter(app); }}},
      {"wa_envoyer_test", {false, [](Application& app, const Invocation& a) -> Reponse {
         // The engine comes before the arguments, so without it the call fails with "moteur
         // WhatsApp absent" even when `to` or `texte` is missing too.
         ESSAYER(moteur, moteur_de(app));
         Arguments args(a);
         ESSAYER(to, args.texte("to"));
         ESSAYER(texte, args.texte("texte"));
         return commande_wa_envoyer_test(*moteur, to, texte);
       }}},
      {"wa_etat", {false, [](Application& app, const Invocation&) -> Reponse {
         ESSAYER(moteur, moteur_de(app));
         return commande_wa_etat(*moteur);
       }}},
      {"wa_evenement", {false, [](Application& app, const Invocation& a) -> Reponse {
         auto qui = appelant_de(a);
         ESSAYER(moteur, moteur_de(app));
         // Taken with `valeur`, not `texte`: the payload may be JSON of any type, and is passed on
         // by reference without a copy.
         ESSAYER(payload, Arguments(a).valeur("payload"));
         return commande_wa_evenement(app, qui, *moteur, *payload);
       }}},
      {"wa_journal", {false, [](Application& app, const Invocation&) -> Reponse {
         ESSAYER(moteur, moteur_de(app));
         return commande_wa_journal(*moteur);
       }}},
      {"wa_reprendre", {false, [](Application& app, const Invocation&) -> Reponse {
         ESSAYER(moteur, moteur_de(app));
         return commande_wa_reprendre(*moteur);
       }}},
  };
  return t;
}

// Turns a body's outcome into the one answer of the call, for direct runs and pool tasks alike, so
// bodies never answer by themselves.
void repondre(Invocation& appel, Reponse r) {
  if (r.ok()) appel.resoudre(std::move(*r));
  else appel.rejeter(r.erreur());
}

}  // namespace

const std::vector<std::string_view>& noms_commandes() {
  static const std::vector<std::string_view> noms = [] {
    std::vector<std::string_view> n;
    // The views point at the map's own keys, which is sound only because the table is static and
    // constant.
    for (auto& [nom, c] : table()) n.push_back(nom);
    return n;
  }();
  return noms;
}

// Common frame of the three argument errors; the other two only supply `detail`.
std::string texte_argument_type(std::string_view commande, std::string_view cle, std::string_view detail) {
  std::string t = "invalid args `";
  t += cle;
  t += "` for command `";
  t += commande;
  t += "`: ";
  t += detail;
  return t;
}

// For onglet_titre without `titre`: "invalid args `titre` for command `onglet_titre`: command
// onglet_titre missing required key titre".
std::string texte_argument_absent(std::string_view commande, std::string_view cle) {
  return texte_argument_type(commande, cle,
                             "command " + std::string(commande) + " missing required key " + std::string(cle));
}

std::string texte_argument_octets(std::string_view commande, std::string_view cle) {
  return texte_argument_type(commande, cle,
                             "command " + std::string(commande) + " expected a value for key " +
                                 std::string(cle) + " but the IPC call used a bytes payload");
}

// Looks the name up, then either answers before returning or leaves the answer to a pool task.
// True means the call is taken care of, not that it succeeded: argument errors and refused tasks
// also return true, after a rejection.
bool traiter_commande(Application& app, std::shared_ptr<Invocation> appel) {
  auto it = table().find(appel->commande());
  if (it == table().end()) return false;
  const Commande& c = it->second;
  if (!c.tache) {
    repondre(*appel, c.corps(app, *appel));
    return true;
  }
  // The task keeps the application alive; nothing waits for it.
  std::shared_ptr<Application> garde = app.shared_from_this();
  // The task gets its own copies of the body and both shared pointers, so it relies on nothing
  // from this stack frame, which is gone by the time it runs.
  Corps corps = c.corps;
  bool pris = pool_partage().soumettre([garde, appel, corps] { repondre(*appel, corps(*garde, *appel)); });
  // A refused task will not run `repondre`, so the call is rejected here or the page's promise
  // would stay pending.
  if (!pris) appel->rejeter(Json("tâche non lancée"));
  return true;
}

Reponse commande_version_app(Application& app) { return Json(app.description().version); }

// The view's label is checked first, so a wrong caller gets "appelant non autorisé" whatever its
// address.
Resultat<void> wa_evenement_verifier(const Appelant& appelant) {
  if (appelant.vue != "whatsapp") return erreur("appelant non autorisé");
  // The calling document's own address: the page that sent the event, not
  // the next one the view may already be loading.
  auto adresse = url_analyser(appelant.adresse_document);
  // An address that cannot be parsed, has no host or has an empty one is refused like a foreign
  // host. The comparison covers the whole host, so a longer name that merely contains the expected
  // one fails.
  if (!adresse.ok() || !adresse->avec_hote || adresse->hote.empty() || adresse->hote != hote_whatsapp) {
    return erreur("origine non autorisée");
  }
  return {};
}

// The check comes before the engine sees the payload. On success the page receives null.
Reponse commande_wa_evenement(Application& app, const Appelant& appelant, MoteurWa& moteur, const Json& payload) {
  if (auto v = wa_evenement_verifier(appelant); !v.ok()) return erreur(v.erreur());
  auto r = wa_evenement_traiter(app, moteur, payload);
  if (!r.ok()) return erreur(r.erreur());
  return Json();
}

}  // namespace kaldo
