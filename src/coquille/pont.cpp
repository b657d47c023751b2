// The command bridge, host side (see pont.h).
#include "coquille/pont.h"

#include "plateforme/base64.h"
#include "plateforme/enregistrement.h"

#include <cstdlib>
#include <filesystem>

namespace kaldo {

namespace {

// Every shell operation a page can name, implemented or not. The families
// and names follow the page-interface script (scripts/coquille-interface.js).
bool commence_par(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Returns a null value both when the key is absent and when the arguments are not an object, which
// includes a raw-bytes call. The callers below then need only one type test to cover absent and
// badly typed arguments.
Json arg(const Invocation& appel, const char* cle) {
  const Json& a = appel.arguments();
  if (a.is_object()) {
    auto it = a.find(cle);
    if (it != a.end()) return *it;
  }
  return Json();
}

// For required texts: the null that arg gives for a missing key fails the string test too, so a
// missing argument and a wrongly typed one produce the same error, naming the command and the key.
Resultat<std::string> arg_texte(const Invocation& appel, const char* cle) {
  Json v = arg(appel, cle);
  if (!v.is_string()) {
    return erreur("arguments invalides pour " + appel.commande() + " : texte attendu pour " + cle);
  }
  return v.get<std::string>();
}

// Unlike arg_texte, this never fails: a number or an object under the key is treated as if it were
// absent, and the caller's default is used.
std::string texte_optionnel(const Invocation& appel, const char* cle, const std::string& defaut) {
  Json v = arg(appel, cle);
  return v.is_string() ? v.get<std::string>() : defaut;
}

// All or nothing: one element that is not a text refuses the whole list. An empty array is
// accepted and gives an empty list.
Resultat<std::vector<std::string>> arg_textes(const Invocation& appel, const char* cle) {
  Json v = arg(appel, cle);
  std::vector<std::string> r;
  if (v.is_array()) {
    for (auto& e : v) {
      // Stopping here leaves r shorter than v, which the size comparison after the loop detects.
      // With ["a", 1, "b"], r holds 1 element against 3, so the call ends in the error.
      if (!e.is_string()) break;
      r.push_back(e.get<std::string>());
    }
    if (r.size() == v.size()) return r;
  }
  return erreur("arguments invalides pour " + appel.commande() + " : liste de textes attendue pour " +
                cle);
}

// getenv returns null for an unset variable, and building a std::string from null is undefined;
// unset and empty therefore both become "".
std::string env(const char* nom) {
  const char* v = std::getenv(nom);
  return v ? std::string(v) : std::string();
}

// Maps a folder name sent by a page to a path, from environment variables and fixed defaults under
// HOME. Nothing is created or checked on disk, so the returned folder may not exist.
Resultat<std::string> dossier_connu(const std::string& quoi, const std::string& identifiant) {
  namespace fs = std::filesystem;
  std::string home = env("HOME");
  auto xdg = [&](const char* var, const char* defaut) -> std::string {
    std::string v = env(var);
    // A relative value is ignored like an unset one. With HOME=/home/u and XDG_CACHE_HOME=tmp, the
    // result is /home/u/.cache, not a path that depends on the current directory.
    if (!v.empty() && fs::path(v).is_absolute()) return v;
    return home.empty() ? std::string() : (fs::path(home) / defaut).string();
  };
  std::string r;
  // The app* names take the same base as their plain counterpart and add the program's identifier.
  // With HOME=/home/u, no XDG variable and the identifier "x.y", both appData and appLocalData
  // give /home/u/.local/share/x.y.
  if (quoi == "home") r = home;
  else if (quoi == "config") r = xdg("XDG_CONFIG_HOME", ".config");
  else if (quoi == "data") r = xdg("XDG_DATA_HOME", ".local/share");
  else if (quoi == "cache") r = xdg("XDG_CACHE_HOME", ".cache");
  else if (quoi == "download") r = xdg("XDG_DOWNLOAD_DIR", "Downloads");
  else if (quoi == "temp") r = env("TMPDIR").empty() ? "/tmp" : env("TMPDIR");
  else if (quoi == "appConfig") r = (fs::path(xdg("XDG_CONFIG_HOME", ".config")) / identifiant).string();
  else if (quoi == "appData" || quoi == "appLocalData")
    r = (fs::path(xdg("XDG_DATA_HOME", ".local/share")) / identifiant).string();
  else if (quoi == "appCache") r = (fs::path(xdg("XDG_CACHE_HOME", ".cache")) / identifiant).string();
  else return erreur("dossier inconnu : " + quoi);
  // Asking for "home" or "config" with neither HOME nor the XDG variable set leaves r empty; the
  // page gets an error rather than an empty path it might join onto.
  if (r.empty() || r == "/" + identifiant) return erreur("dossier introuvable : " + quoi);
  return r;
}

// The webview size answer in operation() writes the same two keys by hand, so a renamed key has to
// change in both places.
Json taille_json(TaillePhysique t) { return Json{{"largeur", t.largeur}, {"hauteur", t.hauteur}}; }

}  // namespace

// A prefix test, not a lookup in the list below: an unknown name such as "plugin:x|y" also counts,
// and so goes through operation() before the command handler can see it.
bool est_operation_coquille(std::string_view commande) { return commence_par(commande, "plugin:"); }

// The dispatch in operation() does not read this list; an operation added or removed there must be
// changed here as well. The list is built once, and its views point at string constants, so they
// stay valid for the whole run.
const std::vector<std::string_view>& operations_coquille_realisees() {
  static const std::vector<std::string_view> liste = {
      op::APP_IDENTIFIANT,       op::APP_MULTI_FENETRES,   op::APP_NOM,
      op::APP_TYPE_PAQUET,       op::APP_VERSION,          op::APP_VERSION_COQUILLE,
      op::CHEMIN_ABSOLU,         op::CHEMIN_BASE,          op::CHEMIN_CONNU,
      op::CHEMIN_DOSSIER,        op::CHEMIN_EXTENSION,     op::CHEMIN_JOINDRE,
      op::CHEMIN_NORMALISER,     op::CHEMIN_RESOUDRE,      op::EVENEMENT_ECOUTER,
      op::EVENEMENT_EMETTRE,     op::EVENEMENT_EMETTRE_VERS, op::EVENEMENT_OUBLIER,
      op::FENETRE_ECHELLE,       op::FENETRE_LISTE,        op::FENETRE_PLEIN_ECRAN,
      op::FENETRE_TAILLE_INTERIEURE, op::FENETRE_TITRE,    op::FENETRE_VISIBLE,
      op::VUE_IMPRIMER,          op::VUE_LISTE,            op::VUE_POSITION,
      op::VUE_TAILLE,
  };
  return liste;
}

// The application is kept by reference and must outlive the bridge. The handler may be empty: both
// places that call it test it first.
Pont::Pont(Application& app, GestionnaireCommandes commandes)
    : app_(app), commandes_(std::move(commandes)) {}

void Pont::recevoir(std::string vue, std::string fenetre, std::string adresse_document,
                    std::string_view message, Invocation::Repondeur repondre) {
  // Answers always reach the backend on the main thread.
  Application* app = &app_;
  // On the main thread the answer runs at once, so recevoir can answer before it returns. From
  // another thread, the callback is copied and the value moved into a posted task. The lambda
  // holds the application pointer rather than the bridge, so a late answer does not touch the
  // bridge's members.
  auto sur_principal = [app, repondre = std::move(repondre)](bool ok, JsonOrdonne valeur) {
    if (app->sur_fil_principal()) {
      repondre(ok, std::move(valeur));
    } else {
      app->poster([repondre, ok, v = std::move(valeur)]() mutable { repondre(ok, std::move(v)); });
    }
  };

  // Bounded before anything is read: the size of the text, then the nesting
  // of the value, which the strict reader refuses before building it.
  if (message.size() > TAILLE_MESSAGE_PAGE_MAX) {
    sur_principal(false, JsonOrdonne("message de page invalide"));
    return;
  }
  auto lu = json_analyser(message);
  // The order matters: the parsed value may only be examined once parsing is known to have
  // succeeded. Valid JSON that is not an object, such as [] or 3, is refused with the same text.
  if (!lu.ok() || !lu->is_object()) {
    sur_principal(false, JsonOrdonne("message de page invalide"));
    return;
  }
  Json& m = *lu;
  auto nom = m.find("commande");
  if (nom == m.end() || !nom->is_string()) {
    sur_principal(false, JsonOrdonne("message de page invalide"));
    return;
  }
  std::string commande = nom->get<std::string>();

  // The call is judged (command, caller, document) before its arguments are
  // looked at.
  DemandeAcces demande;
  // These are copies because vue, fenetre and adresse_document are moved into the Invocation
  // further down and must still be intact then.
  demande.commande = commande;
  demande.fenetre = fenetre;
  demande.vue = vue;
  demande.adresse_document = adresse_document;
  demande.locale = adresse_est_locale(adresse_document);
  const auto& acces = app_.description().acces;
  // Without a gate every call is refused, so a program description that sets no acces closes the
  // bridge instead of opening it.
  if (!acces || !acces(demande)) {
    sur_principal(false, JsonOrdonne("Command " + commande + " not allowed by ACL"));
    return;
  }

  // A message with neither "octets" nor "arguments" keeps this empty object, so a command without
  // parameters may omit both.
  Invocation::Corps corps = Json::object();
  // "octets" takes precedence: when both keys are present, "arguments" is ignored. A value that is
  // not a text becomes an error result, so it shares the refusal of undecodable Base64.
  if (auto it = m.find("octets"); it != m.end()) {
    auto octets = it->is_string() ? base64_decoder(it->get_ref<const std::string&>())
                                  : Resultat<std::vector<uint8_t>>(erreur("octets invalides"));
    if (!octets.ok()) {
      sur_principal(false, JsonOrdonne("message de page invalide"));
      return;
    }
    corps = std::move(*octets);
  } else if (auto a = m.find("arguments"); a != m.end()) {
    corps = std::move(*a);  // moved, never copied
  }

  // Shared ownership lets a handler keep the call and answer after recevoir has returned. The
  // answer callback moves into it, so from here on replies must go through appel. The command name
  // is copied because it is still used below.
  auto appel = std::make_shared<Invocation>(commande, std::move(corps), std::move(vue),
                                            std::move(fenetre), std::move(adresse_document),
                                            std::move(sur_principal));
  if (est_operation_coquille(commande)) {
    operation(appel);
    return;
  }
  // A handler that returns true has taken the call and owes its answer; only a false return, or no
  // handler at all, is answered here.
  bool pris = commandes_ && commandes_(app_, appel);
  if (!pris) appel->rejeter(Json("Command " + commande + " not found"));
}

// Reached only from recevoir, after the access gate has agreed. Each branch answers and returns; a
// name that matches no branch falls through to the command handler at the end.
void Pont::operation(const std::shared_ptr<Invocation>& appel) {
  namespace fs = std::filesystem;
  const std::string& c = appel->commande();
  const auto& d = app_.description();
  auto repondre = [&](Resultat<Json> r) {
    if (r.ok()) appel->resoudre(std::move(*r));
    else appel->rejeter(Json(r.erreur()));
  };

  if (c == op::EVENEMENT_ECOUTER || c == op::EVENEMENT_OUBLIER) {
    auto evt = arg_texte(*appel, "evenement");
    Json id = arg(*appel, "id");
    if (!evt.ok()) return repondre(erreur(evt.erreur()));
    if (!id.is_number_integer()) return repondre(erreur("arguments invalides pour " + c + " : id entier attendu"));
    std::lock_guard<std::mutex> g(m_);
    // The key is the calling webview, not anything the page sends, so a page can change only its
    // own subscriptions. Ids form a set: listening twice with one id counts once, and a single
    // unlisten removes it.
    auto& ids = abonnements_[appel->vue()][*evt];
    if (c == op::EVENEMENT_ECOUTER) ids.insert(id.get<long long>());
    else ids.erase(id.get<long long>());
    return repondre(Json());
  }
  if (c == op::EVENEMENT_EMETTRE || c == op::EVENEMENT_EMETTRE_VERS) {
    auto evt = arg_texte(*appel, "evenement");
    if (!evt.ok()) return repondre(erreur(evt.erreur()));
    // Left empty for a plain emit, which livraisons reads as every subscribed webview.
    std::string cible;
    if (c == op::EVENEMENT_EMETTRE_VERS) {
      auto t = arg_texte(*appel, "cible");
      if (!t.ok()) return repondre(erreur(t.erreur()));
      cible = *t;
    }
    diffuser(cible, *evt, arg(*appel, "charge"));
    return repondre(Json());
  }
  if (c == op::APP_NOM) return repondre(Json(d.nom));
  if (c == op::APP_VERSION) return repondre(Json(d.version));
  if (c == op::APP_IDENTIFIANT) return repondre(Json(d.identifiant));
  // The shell is part of this project, built with it: its version is the
  // project's (CMake's PROJECT_VERSION), not the web engine's.
  if (c == op::APP_VERSION_COQUILLE) return repondre(Json(KALDO_VERSION_PROJET));
  if (c == op::APP_TYPE_PAQUET) return repondre(Json());
  if (c == op::APP_MULTI_FENETRES) return repondre(Json(true));

  if (commence_par(c, "plugin:path|")) {
    if (c == op::CHEMIN_JOINDRE || c == op::CHEMIN_RESOUDRE) {
      auto parties = arg_textes(*appel, "parties");
      if (!parties.ok()) return repondre(erreur(parties.erreur()));
      fs::path p;
      // The path operator, not text concatenation: "a" then "b" gives "a/b", but an absolute part
      // replaces what came before, so "a" then "/b" gives "/b".
      for (auto& x : *parties) p /= x;
      if (c == op::CHEMIN_JOINDRE) return repondre(Json(p.lexically_normal().string()));
      std::error_code ec;
      // Resolving differs from joining in that a relative result is completed with the process's
      // current directory. Normalising is purely textual and does not follow symbolic links.
      fs::path abs = fs::absolute(p, ec);
      if (ec) return repondre(erreur("chemin non résolu : " + ec.message()));
      return repondre(Json(abs.lexically_normal().string()));
    }
    if (c == op::CHEMIN_CONNU) {
      auto quoi = arg_texte(*appel, "dossier");
      if (!quoi.ok()) return repondre(erreur(quoi.erreur()));
      auto r = dossier_connu(*quoi, d.identifiant);
      if (!r.ok()) return repondre(erreur(r.erreur()));
      std::string sous = texte_optionnel(*appel, "sous_chemin", "");
      return repondre(Json(sous.empty() ? *r : (fs::path(*r) / sous).lexically_normal().string()));
    }
    auto chemin = arg_texte(*appel, "chemin");
    if (!chemin.ok()) return repondre(erreur(chemin.erreur()));
    fs::path p(*chemin);
    if (c == op::CHEMIN_BASE) {
      std::string base = p.filename().string();
      std::string ext = texte_optionnel(*appel, "extension", "");
      // The strict size test keeps a name made only of the suffix: "notes.txt" with ".txt" gives
      // "notes", while ".txt" with ".txt" stays ".txt".
      if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext)) base.resize(base.size() - ext.size());
      return repondre(Json(base));
    }
    if (c == op::CHEMIN_DOSSIER) return repondre(Json(p.parent_path().string()));
    if (c == op::CHEMIN_EXTENSION) {
      std::string e = p.extension().string();
      // Drops the leading dot: "x.tar.gz" gives "gz". The empty case, as for ".profile", must be
      // kept apart because substr(1) on an empty string throws.
      return repondre(Json(e.empty() ? e : e.substr(1)));
    }
    if (c == op::CHEMIN_ABSOLU) return repondre(Json(p.is_absolute()));
    if (c == op::CHEMIN_NORMALISER) return repondre(Json(p.lexically_normal().string()));
  }

  if (c == op::FENETRE_LISTE) return repondre(Json(app_.fenetres_labels()));
  if (commence_par(c, "plugin:window|") &&
      (c == op::FENETRE_TAILLE_INTERIEURE || c == op::FENETRE_ECHELLE || c == op::FENETRE_PLEIN_ECRAN ||
       c == op::FENETRE_VISIBLE || c == op::FENETRE_TITRE)) {
    // Without a label, the question is about the window that holds the calling webview.
    std::string label = texte_optionnel(*appel, "label", appel->fenetre());
    auto f = app_.fenetre(label);
    if (!f) return repondre(erreur("fenêtre introuvable : " + label));
    if (c == op::FENETRE_TAILLE_INTERIEURE) {
      auto t = f->taille_interieure();
      return repondre(t.ok() ? Resultat<Json>(taille_json(*t)) : Resultat<Json>(erreur(t.erreur())));
    }
    if (c == op::FENETRE_ECHELLE) {
      auto e = f->facteur_echelle();
      return repondre(e.ok() ? Resultat<Json>(Json(*e)) : Resultat<Json>(erreur(e.erreur())));
    }
    // For the title, b is only a placeholder that the next branch leaves unread.
    auto b = c == op::FENETRE_PLEIN_ECRAN ? f->plein_ecran() : c == op::FENETRE_VISIBLE ? f->visible()
                                                                                       : Resultat<bool>(false);
    if (c == op::FENETRE_TITRE) {
      auto t = f->titre();
      return repondre(t.ok() ? Resultat<Json>(Json(*t)) : Resultat<Json>(erreur(t.erreur())));
    }
    return repondre(b.ok() ? Resultat<Json>(Json(*b)) : Resultat<Json>(erreur(b.erreur())));
  }

  if (c == op::VUE_LISTE) {
    Json liste = Json::array();
    for (auto& l : app_.vues_labels()) {
      auto v = app_.vue(l);
      // Labels are read first and each is looked up again, so one that no longer leads to a
      // webview is left out instead of being dereferenced.
      if (v) liste.push_back(Json{{"label", l}, {"fenetre", v->fenetre()}});
    }
    return repondre(liste);
  }
  if (c == op::VUE_POSITION || c == op::VUE_TAILLE || c == op::VUE_IMPRIMER) {
    std::string label = texte_optionnel(*appel, "label", appel->vue());
    auto v = app_.vue(label);
    if (!v) return repondre(erreur("vue introuvable : " + label));
    if (c == op::VUE_POSITION) {
      auto p = v->position();
      return repondre(p.ok() ? Resultat<Json>(Json{{"x", p->x}, {"y", p->y}}) : Resultat<Json>(erreur(p.erreur())));
    }
    if (c == op::VUE_TAILLE) {
      auto t = v->taille();
      return repondre(t.ok() ? Resultat<Json>(Json{{"largeur", t->largeur}, {"hauteur", t->hauteur}})
                             : Resultat<Json>(erreur(t.erreur())));
    }
    auto r = v->imprimer();
    return repondre(r.ok() ? Resultat<Json>(Json()) : Resultat<Json>(erreur(r.erreur())));
  }

  // Operations of components that the program itself provides (start with
  // the computer) go to the command handler; the rest are refused.
  if (commandes_ && commandes_(app_, appel)) return;
  repondre(erreur("opération de la coquille non disponible : " + c));
}

void Pont::document_nouveau(std::string_view vue) {
  std::lock_guard<std::mutex> g(m_);
  // The outer map's transparent comparison allows a search by string_view. Erasing the entry drops
  // the subscriptions of that webview for all events at once, so ids from the previous document
  // cannot receive events meant for the next one.
  auto it = abonnements_.find(vue);
  if (it != abonnements_.end()) abonnements_.erase(it);
}

std::string Pont::script_livraison(std::string_view evenement, const JsonOrdonne& charge) {
  JsonOrdonne e{{"evenement", std::string(evenement)}, {"charge", charge}};
  // The script tests for the receiving object first, so a document without the page interface
  // ignores the event instead of raising a script error.
  return "(function(){var k=window.__KALDO_INTERNE__;if(k&&k.recevoir){k.recevoir(" +
         json_pour_page(e) + ");}})();";
}

std::vector<std::pair<std::string, std::string>> Pont::livraisons(std::string_view cible,
                                                                  std::string_view evenement,
                                                                  const JsonOrdonne& charge) const {
  // Labels are copied under the lock and the application is queried only after its release, so m_
  // is not held during calls into the window layer.
  std::vector<std::string> labels;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto& [label, evts] : abonnements_) {
      auto it = evts.find(std::string(evenement));
      // An unlisten can leave an empty set behind, so finding the event name does not prove that
      // anyone still listens.
      if (it != evts.end() && !it->second.empty()) labels.push_back(label);
    }
  }
  std::vector<std::pair<std::string, std::string>> r;
  std::string script;
  for (auto& label : labels) {
    // With target "main", a webview labelled "main" passes directly; one labelled "side" passes
    // only if its window is "main".
    if (!cible.empty() && label != cible) {
      auto v = app_.vue(label);
      if (!v || v->fenetre() != cible) continue;
    }
    // Built at the first match and reused, so the payload is serialised once however many webviews
    // listen, and not at all when none do.
    if (script.empty()) script = script_livraison(evenement, charge);
    r.emplace_back(label, script);
  }
  return r;
}

void Pont::diffuser(std::string_view cible, std::string_view evenement, const JsonOrdonne& charge) const {
  for (auto& [label, script] : livraisons(cible, evenement, charge)) {
    // The webview is looked up again because the list holds labels, not objects; one that cannot
    // be found is skipped and the others still get the event.
    if (auto v = app_.vue(label)) (void)v->evaluer(script);
  }
}


}  // namespace kaldo
