/*
 * Turns a pairing text into a stored desk identity and an activated WhatsApp engine. The text is
 * judged first, without any network: it must parse, carry a well-formed code and name the
 * configured host, and what comes out is a normalised code and a rebuilt base address. One POST to
 * that base gives a status and a body, reduced to a usable answer or a short error code. The
 * identity is then stored, and WhatsApp is activated and shown after it. A flag in BureauCourant
 * lets a single pairing run at a time, and each failure ends as a code in the JSON answer.
 */
#include "bureau/appairage.h"

#include <cstdlib>
#include <memory>

#include "bureau/identite.h"
#include "bureau/lien.h"
#include "bureau/nom_bureau.h"
#include "contexte/constantes.h"
#include "plateforme/diagnostic.h"
#include "plateforme/unicode.h"
#include "plateforme/url.h"
#include "whatsapp/moteur.h"
#include "whatsapp/texte_unicode.h"
#include "whatsapp/vue.h"

namespace kaldo {

namespace {

const char* const QR_INVALIDE = "qr_invalide";
const char* const PASSERELLE_NON_AUTORISEE = "passerelle_non_autorisee";

// Folds A to Z alone, whatever the locale; bytes outside ASCII must match exactly.
bool ascii_egal_sans_casse(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto bas = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (bas(a[i]) != bas(b[i])) return false;
  }
  return true;
}

// Counts characters, then looks up each byte in an ASCII alphabet, so a multi-byte character fails
// and an accepted code is exactly 8 bytes. "ABCD2345" passes; "ABCD2340" does not, as 0 is not in
// the alphabet.
bool code_valide(std::string_view code) {
  if (caracteres_compter(code) != CODE_CARACTERES) return false;
  for (char c : code)
    if (ALPHABET_CODE.find(c) == std::string_view::npos) return false;
  return true;
}

bool blanc(const std::optional<std::string>& t) { return !t || espaces_retirer(*t).empty(); }

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, "\xC2\x80" to
// "\xC2\x9F" in UTF-8; 0xC2 only ever starts a sequence).
bool controle_present(const std::optional<std::string>& t) {
  if (!t) return false;
  const std::string& s = *t;
  for (size_t i = 0; i < s.size(); ++i) {
    auto o = static_cast<unsigned char>(s[i]);
    if (o < 0x20 || o == 0x7F) return true;
    // The second byte tells C1 controls from printable text: C2 85 is refused, while C2 A0
    // (no-break space) passes.
    if (o == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// The pairing flag, cleared at every ending of the pairing that set it,
// also when the task is dropped before it answers.
class DrapeauAppairage {
 public:
  // Built only by the caller that has just set the flag; the shared pointer keeps the state alive
  // until the destructor clears it.
  explicit DrapeauAppairage(std::shared_ptr<BureauCourant> b) : b_(std::move(b)) {}
  ~DrapeauAppairage() { b_->appairage_en_cours.store(false); }
  DrapeauAppairage(const DrapeauAppairage&) = delete;
  DrapeauAppairage& operator=(const DrapeauAppairage&) = delete;

 private:
  std::shared_ptr<BureauCourant> b_;
};

}  // namespace

JsonOrdonne reponse_bureau_ok() { return JsonOrdonne{{"ok", true}}; }

JsonOrdonne reponse_bureau_echec(std::string_view code) {
  JsonOrdonne r = JsonOrdonne::object();
  r["ok"] = false;
  r["error"] = std::string(code);
  return r;
}

std::string hote_passerelle_choisir(const char* valeur) {
  if (valeur != nullptr && texte_utf8_valide(valeur)) {
    std::string hote = texte_minuscules(espaces_retirer(valeur));
    if (!hote.empty()) return hote;
  }
  return std::string(hote_passerelle);
}

std::string hote_passerelle_configure() {
  // The copy into std::string supplies the terminating zero that getenv needs and a string_view
  // does not promise.
  return hote_passerelle_choisir(std::getenv(std::string(VARIABLE_HOTE_PASSERELLE).c_str()));
}

Resultat<DemandeAppairage> appairage_verifier(std::string_view qr, std::string_view hote) {
  // Tested before parsing, so an oversized text costs no parsing: 1000 bytes go on, 1001 are
  // refused.
  if (qr.size() > QR_OCTETS_MAX) return erreur(QR_INVALIDE);
  auto valeur = json_analyser(qr);
  if (!valeur.ok()) return erreur(QR_INVALIDE);
  if (!valeur->is_object() && !(valeur->is_array() && valeur->size() == 3)) return erreur(QR_INVALIDE);
  auto brut = enregistrement_depuis_json<QrBrut>(*valeur);
  // An absent version compares unequal to 1 and is refused too; `u` and `c` are known to be
  // present from here on.
  if (!brut.ok() || brut->v != 1u || !brut->u || !brut->c) return erreur(QR_INVALIDE);

  // Normalised before the check because the alphabet holds capitals only: " abcd2345 " becomes
  // "ABCD2345".
  std::string code = texte_majuscules(espaces_retirer(*brut->c));
  if (!code_valide(code)) return erreur(QR_INVALIDE);

  const std::string_view u = espaces_retirer(*brut->u);
  // Parsed here as well as in the rule below to keep two errors apart: an unreadable address is a
  // bad code, a readable one that breaks the rule is a refused gateway.
  if (!url_analyser(u).ok()) return erreur(QR_INVALIDE);
  if (!adresse_passerelle_permise(u, hote)) return erreur(PASSERELLE_NON_AUTORISEE);
  // The base is rebuilt from the configured host, not copied from the text, so a trailing "/" or
  // capitals in the text never reach the identity.
  return DemandeAppairage{std::move(code), adresse_passerelle(hote)};
}

std::string adresse_passerelle(std::string_view hote) { return "https://" + texte_minuscules(hote); }

bool adresse_passerelle_permise(std::string_view adresse, std::string_view hote) {
  // The address parser drops tabs and line breaks and trims spaces, but the
  // text is what the socket and the uploads are given: it must hold none.
  for (unsigned char c : adresse)
    if (c <= 0x20 || c == 0x7F) return false;
  auto url = url_analyser(adresse);
  if (!url.ok()) return false;
  const Url& a = *url;
  return a.schema == "https" && a.avec_hote && !a.hote.empty() && ascii_egal_sans_casse(a.hote, hote) &&
         a.utilisateur.empty() && a.mot_de_passe.empty() && (a.chemin.empty() || a.chemin == "/") &&
         !a.requete && !a.fragment && !a.port;
}

std::string corps_appairage(std::string_view code, std::string_view nom) {
  // Json orders its keys by their bytes: "kind", "name", "pairingCode".
  Json corps = {{"pairingCode", std::string(code)}, {"name", std::string(nom)}, {"kind", "bureau"}};
  return json_ecrire(corps, Format::Compact);
}

Resultat<ReponseAppairage> reponse_appairage_lire(long statut, std::string_view texte) {
  switch (statut) {
    case 200:
    case 201: {
      // The array form holds the five values, no fewer, no more.
      auto valeur = json_analyser(texte);
      if (!valeur.ok() || (valeur->is_array() && valeur->size() != 5)) return erreur("reponse_invalide");
      // Once the checks below pass, callers may dereference `id` and `token` without testing them;
      // `name` and `shopName` can still be absent.
      auto r = enregistrement_depuis_json<ReponseAppairage>(*valeur);
      // The id, the token and the name go into headers, files and lines:
      // no control character may ride in with them.
      if (!r.ok() || blanc(r->id) || blanc(r->token) || (r->kind && *r->kind != "bureau") ||
          controle_present(r->id) || controle_present(r->token) || controle_present(r->name))
        return erreur("reponse_invalide");
      return std::move(*r);
    }
    case 400: return erreur("code_invalide");
    case 409: return erreur("code_utilise");
    case 410: return erreur("code_expire");
    // Redirect statuses land here too, since `appairer` turns following off: a 302 gives
    // "erreur_serveur".
    default: return erreur("erreur_serveur");
  }
}

Resultat<ReponseAppairage> appairage_demander(const std::string& adresse, const std::string& corps,
                                              const OptionsHttp& options) {
  auto client = ClientHttp::creer(options);
  if (!client.ok()) return erreur("reseau");
  RequeteHttp requete = RequeteHttp::json("POST", adresse, corps);
  requete.taille_max = REPONSE_APPAIRAGE_OCTETS_MAX;
  // Past the cap, or when its reading fails, the body counts as empty and the
  // status decides.
  requete.corps_facultatif = true;
  auto reponse = client->executer(requete);
  if (!reponse.ok()) {
    diagnostic("Bureau : appairage, réseau (" + citation(reponse.erreur()) + ")");
    return erreur("reseau");
  }
  return reponse_appairage_lire(reponse->statut, reponse->texte());
}

OptionsAppairage options_appairage(const Application& app) {
  auto c = crochets_bureau(app);
  // `base_requete` stays unset, so the request goes to the base address taken from the pairing
  // text's check.
  OptionsAppairage o;
  o.dossier = c->dossier_donnees;
  o.magasin = c->magasin_configure;
  o.ancre_pem = c->ancre_pem;
  return o;
}

JsonOrdonne appairer(Application& app, std::string_view qr, const OptionsAppairage& options) {
  const std::string hote = hote_passerelle_configure();
  auto demande = appairage_verifier(qr, hote);
  if (!demande.ok()) return reponse_bureau_echec(demande.erreur());

  auto bureau = app.etat<BureauCourant>();
  if (!bureau) return reponse_bureau_echec("indisponible");
  if (auto moteur = app.etat<MoteurWa>(); moteur && moteur->deconnexion_en_cours.load())
    return reponse_bureau_echec("deconnexion_en_cours");
  // The exchange tests and sets in one step, so of two simultaneous calls one gets through. It
  // must precede the guard: a guard built by the losing call would clear the winner's flag on
  // return.
  if (bureau->appairage_en_cours.exchange(true)) return reponse_bureau_echec("appairage_en_cours");
  DrapeauAppairage drapeau(bureau);

  // Resolved before the request, so that an unavailable folder ends the pairing with nothing sent
  // to the gateway.
  auto dossier = options.dossier ? options.dossier(app) : std::nullopt;
  if (!dossier) return reponse_bureau_echec("stockage");

  OptionsHttp http;
  http.delai_total_ms = DELAI_APPAIRAGE_MS;
  // Keeps the pairing code from being carried on to another address.
  http.suivre_redirections = false;
  http.ancre_pem = options.ancre_pem;
  // The override moves the request only; the identity below still records the checked base.
  const std::string base = options.base_requete.value_or(demande->base);
  auto reponse = appairage_demander(base + "/device", corps_appairage(demande->code, nom_bureau()), http);
  if (!reponse.ok()) return reponse_bureau_echec(reponse.erreur());

  Identite identite;
  identite.u = demande->base;
  identite.token = *reponse->token;
  identite.device_id = *reponse->id;
  // The default replaces an absent name, not an empty one.
  identite.name = reponse->name.value_or(std::string(NOM_BUREAU_DEFAUT));
  identite.shop_name = reponse->shopName;
  if (auto magasin = options.magasin ? options.magasin(app) : std::nullopt)
    identite.magasin = magasin_normaliser(*magasin);

  // The old link stops; the new identity starts without the old one's queue
  // files, of which nothing lands afterwards.
  if (auto e = bureau_identite_remplacer(app, *dossier, identite); !e.ok()) {
    diagnostic("Bureau : identité non enregistrée (" + e.erreur() + ")");
    return reponse_bureau_echec("stockage");
  }
  diagnostic("Bureau : appairé (" + citation(identite.name) + ")");

  // The identity is already stored here, and a failed activation does not undo it.
  if (auto a = wa_activer(app); !a.ok()) {
    diagnostic("Bureau : WhatsApp non activé (" + a.erreur() + ")");
    return reponse_bureau_echec("activation_impossible");
  }
  vue_wa_montrer(app);
  return reponse_bureau_ok();
}

}  // namespace kaldo
