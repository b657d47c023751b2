/*
 * Carries one media at a time from the WhatsApp page to the gateway. A queued request is handed to
 * the page by a script, page events then fill a buffer piece by piece, and the complete buffer
 * goes out in an HTTP PUT; a failure is reported by a POST. The state steps only change EtatMedias
 * and return what is left to do, while the link steps call them with the `verrou` of
 * MediasPartages held and start HTTP work after releasing it. A transfer that ends sets a pause
 * before the next request can be taken.
 */
#include "bureau/medias.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "bureau/lien.h"
#include "bureau/sync.h"
#include "plateforme/base64.h"
#include "plateforme/diagnostic.h"
#include "plateforme/unicode.h"
#include "coquille/coquille.h"
#include "whatsapp/moteur.h"
#include "whatsapp/texte_unicode.h"

namespace kaldo {

std::string_view code_echec_texte(CodeEchecMedia code) {
  switch (code) {
    case CodeEchecMedia::introuvable: return "introuvable";
    case CodeEchecMedia::trop_gros: return "trop_gros";
    case CodeEchecMedia::telechargement: return "telechargement";
    case CodeEchecMedia::type_non_pris_en_charge: return "type_non_pris_en_charge";
  }
  return "telechargement";
}

// Reverse of code_echec_texte, except that an unknown word becomes telechargement, so whatever the
// page sends, the report carries one of the four codes.
CodeEchecMedia code_echec_media(std::string_view texte) {
  if (texte == "introuvable") return CodeEchecMedia::introuvable;
  if (texte == "trop_gros") return CodeEchecMedia::trop_gros;
  if (texte == "type_non_pris_en_charge") return CodeEchecMedia::type_non_pris_en_charge;
  return CodeEchecMedia::telechargement;
}

// Requests and the retry timer both go to the shared HTTP loop by default; the code below reaches
// them only through these fields, so other functions placed here replace them everywhere.
ServicesMedias::ServicesMedias()
    : aleatoire(aleatoire_systeme()),
      requeter([](const ClientHttp& client, std::shared_ptr<const RequeteHttp> requete, FinHttp fin) {
        client.executer_async(std::move(requete), boucle_http_partagee(), std::move(fin));
      }),
      differer([](uint64_t ms, std::function<void()> tache) {
        boucle_http_partagee().differer(std::chrono::milliseconds(ms), std::move(tache));
      }) {}

// Gives 2000 to 5000 ms, both included, since the remainder runs from 0 to 3000: a draw of 7000
// leaves 998 and gives 2998.
uint64_t pause_tirer(Aleatoire& aleatoire) {
  return 2'000 + aleatoire.entre(0, std::numeric_limits<uint64_t>::max()) % 3'001;
}

// --- Pure steps ---------------------------------------------------------------------

namespace {

// Frees the buffer; an upload still running is told to stop.
void transfert_liberer(EtatMedias& etat) {
  // Set before the variant is replaced, because the replacement drops this pointer to the flag;
  // the HTTP request holds its own and still sees the change.
  if (auto* t = std::get_if<transfert::Televersement>(&etat.transfert)) t->annulation->store(true);
  etat.transfert = transfert::AttenteDebut{};
}

}  // namespace

// Ends the transfer only if it is still the one named, so a late end can't cut off its successor.
// At 10000 with a pause of 3000, media_prendre gives nothing before 13000.
void transfert_terminer(EtatMedias& etat, std::string_view request_id, uint64_t maintenant, uint64_t pause) {
  if (!etat.en_cours || etat.en_cours->request_id != request_id) return;
  etat.en_cours.reset();
  transfert_liberer(etat);
  etat.pause_jusqua = maintenant + pause;
}

// Ends the current transfer whatever its id and hands that id back for the report, moved out
// before the reset destroys it. Empty when nothing is in progress.
std::optional<std::pair<std::string, CodeEchecMedia>> transfert_echouer(EtatMedias& etat,
                                                                        CodeEchecMedia code,
                                                                        uint64_t maintenant,
                                                                        uint64_t pause) {
  if (!etat.en_cours) return std::nullopt;
  std::string id = std::move(etat.en_cours->request_id);
  etat.en_cours.reset();
  transfert_liberer(etat);
  etat.pause_jusqua = maintenant + pause;
  return std::pair{std::move(id), code};
}

// Returns the ids to report and leaves the reporting to the caller, which holds the lock here.
// Requests that expire in the queue set no pause; an expired transfer does.
std::vector<std::string> medias_expirer(EtatMedias& etat, uint64_t maintenant, uint64_t pause) {
  std::vector<std::string> expirees;
  // The scan stops at the first request still in time, so the queue must stay ordered by arrival.
  // The first comparison protects the unsigned subtraction, which would wrap to a huge age if
  // recue were later than maintenant.
  while (!etat.attente.empty() && maintenant > etat.attente.front().recue &&
         maintenant - etat.attente.front().recue > MEDIA_ATTENTE_MAX_MS) {
    expirees.push_back(std::move(etat.attente.front().request_id));
    etat.attente.pop_front();
  }
  // Not while it uploads: the upload ends it, by its answer or its progress
  // bound, however long a slow line takes to carry it.
  if (etat.en_cours && !std::holds_alternative<transfert::Televersement>(etat.transfert) &&
      maintenant > etat.debut && maintenant - etat.debut > MEDIA_TRANSFERT_MAX_MS) {
    if (auto echec = transfert_echouer(etat, CodeEchecMedia::telechargement, maintenant, pause))
      expirees.push_back(std::move(echec->first));
  }
  return expirees;
}

// Moves the oldest request into en_cours and returns a copy, which the caller can use once the
// lock is released. Nothing is taken while a transfer or a pause is running.
std::optional<DemandeMedia> media_prendre(EtatMedias& etat, uint64_t maintenant) {
  if (etat.en_cours || etat.attente.empty()) return std::nullopt;
  // A pause that ends exactly at maintenant no longer holds the request back.
  if (etat.pause_jusqua && *etat.pause_jusqua > maintenant) return std::nullopt;
  etat.en_cours = std::move(etat.attente.front());
  etat.attente.pop_front();
  etat.transfert = transfert::AttenteDebut{};
  etat.taille = 0;
  etat.prochain_index = 0;
  etat.debut = maintenant;
  return etat.en_cours;
}

namespace {

// Applies one page event to the current transfer. The accepted order is one Debut, pieces numbered
// from 0, then Fin, taking the state from AttenteDebut to Reception to Televersement; an event out
// of that order ends the transfer as telechargement.
struct Appliquer {
  EtatMedias& etat;
  uint64_t maintenant;
  uint64_t pause;

  IssueMedia echouer(CodeEchecMedia code) {
    // The result is dereferenced without a test because media_appliquer has already made sure that
    // a transfer is in progress.
    auto echec = transfert_echouer(etat, code, maintenant, pause);
    return EchecMedia{std::move(echec->first), echec->second};
  }

  IssueMedia operator()(media::Debut& d) {
    if (!std::holds_alternative<transfert::AttenteDebut>(etat.transfert))
      return echouer(CodeEchecMedia::telechargement);
    // The announced size is checked before the reservation below, so the page can't make it exceed
    // MEDIA_TAILLE_MAX. Zero is refused as well: an empty media is never uploaded.
    if (d.taille > MEDIA_TAILLE_MAX) return echouer(CodeEchecMedia::trop_gros);
    if (d.taille == 0) return echouer(CodeEchecMedia::telechargement);
    transfert::Reception r{mime_nettoyer(d.mime), nom_fichier_nettoyer(d.nom), {}};
    r.tampon.reserve(static_cast<size_t>(d.taille));
    etat.transfert = std::move(r);
    etat.taille = d.taille;
    etat.prochain_index = 0;
    return std::monostate{};
  }

  // A skipped or repeated index ends the transfer, since the pieces are simply appended and
  // nothing could put them back in order.
  IssueMedia operator()(media::Morceau& m) {
    auto* r = std::get_if<transfert::Reception>(&etat.transfert);
    if (!r || m.index != etat.prochain_index || m.base64.size() > MEDIA_MORCEAU_MAX)
      return echouer(CodeEchecMedia::telechargement);
    // Bounded before decoding: every 4 characters give at most 3 bytes.
    if (r->tampon.size() + m.base64.size() / 4 * 3 > etat.taille + 2)
      return echouer(CodeEchecMedia::telechargement);
    // The allowance of 2 above is for padding: with taille 4 and an empty buffer, 8 characters are
    // estimated at 6 bytes and pass, then decode to 4. The exact size is tested here, before
    // anything is appended.
    auto octets = base64_decoder(m.base64);
    if (!octets || r->tampon.size() + octets->size() > etat.taille)
      return echouer(CodeEchecMedia::telechargement);
    r->tampon.append(reinterpret_cast<const char*>(octets->data()), octets->size());
    ++etat.prochain_index;
    return std::monostate{};
  }

  // The buffer must hold exactly the announced size; 4 bytes received out of 5 announced is a
  // failure, not a shorter media.
  IssueMedia operator()(media::Fin&) {
    auto* r = std::get_if<transfert::Reception>(&etat.transfert);
    if (!r || r->tampon.size() != etat.taille) return echouer(CodeEchecMedia::telechargement);
    transfert::Televersement televersement;
    // The flag is copied here and moved into the state below, so the upload and transfert_liberer
    // share the same one. The buffer must be moved out first, since replacing the variant destroys
    // the Reception that r points to.
    MediaComplet complet{etat.en_cours->request_id, std::move(r->mime), std::move(r->nom),
                         std::move(r->tampon), televersement.annulation};
    etat.transfert = std::move(televersement);
    return complet;
  }

  IssueMedia operator()(media::Echec& e) {
    return echouer(e.erreur ? code_echec_media(*e.erreur) : CodeEchecMedia::telechargement);
  }
};

// The lambda's explicit return type matters: without it the id would be returned by value and this
// function would give a reference to a destroyed copy.
const std::string& request_id_de(const EvenementMedia& e) {
  return std::visit([](const auto& v) -> const std::string& { return v.request_id; }, e);
}

}  // namespace

// An event for another request, such as a late piece of a transfer that has ended, changes
// nothing. The empty issue is also what an accepted Debut or Morceau gives, so the caller has
// nothing to do in either case.
IssueMedia media_appliquer(EtatMedias& etat, EvenementMedia evenement, uint64_t maintenant, uint64_t pause) {
  if (!etat.en_cours || request_id_de(evenement) != etat.en_cours->request_id) return std::monostate{};
  return std::visit(Appliquer{etat, maintenant, pause}, evenement);
}

std::string_view refus_demande_media_nom(RefusDemandeMedia refus) {
  switch (refus) {
    case RefusDemandeMedia::RequeteInvalide: return "RequeteInvalide";
    case RefusDemandeMedia::Doublon: return "Doublon";
    case RefusDemandeMedia::IdInvalide: return "IdInvalide";
    case RefusDemandeMedia::FilePleine: return "FilePleine";
  }
  return "RequeteInvalide";
}

namespace {

// Unlike std::isalnum, this doesn't depend on the locale and accepts negative char values, so the
// bytes of an accented letter are simply refused.
bool alnum_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// --- Texts ------------------------------------------------------------------------------

bool segment_mime_valide(std::string_view segment) {
  static constexpr std::string_view autres = "!#$&-^_.+";
  return !segment.empty() && std::all_of(segment.begin(), segment.end(), [](char c) {
    return alnum_ascii(c) || autres.find(c) != std::string_view::npos;
  });
}

// Gives a value fit for the Content-Type header, or the default when the type is missing or
// malformed. Keeping to printable ASCII rules out line breaks, which would otherwise start another
// header.
std::string mime_nettoyer(const std::optional<std::string>& mime) {
  static const std::string defaut = "application/octet-stream";
  if (!mime) return defaut;
  // Unicode white space goes first (a type may end in U+00A0); what stays
  // must be printable ASCII.
  std::string_view t = espaces_retirer(*mime);
  if (t.empty() || t.size() > 100 ||
      !std::all_of(t.begin(), t.end(), [](char c) { return c >= 32 && c <= 126; }))
    return defaut;
  // Only the part before the parameters is judged, but the whole text is returned: "audio/ogg;
  // codecs=opus" is checked as "audio/ogg" and kept entire. The slash is not an accepted segment
  // character, so "a/b/c" falls back to the default.
  std::string_view essentiel = espaces_retirer(t.substr(0, t.find(';')));
  auto barre = essentiel.find('/');
  if (barre == std::string_view::npos || !segment_mime_valide(essentiel.substr(0, barre)) ||
      !segment_mime_valide(essentiel.substr(barre + 1)))
    return defaut;
  return std::string(t);
}

std::optional<std::string> nom_fichier_nettoyer(const std::optional<std::string>& nom) {
  if (!nom) return std::nullopt;
  // Removes the C0 and C1 control characters, read as scalar values; a byte
  // that is not part of a well-formed character becomes U+FFFD, so that it
  // can neither hide a control character nor join one that follows.
  std::string propre;
  propre.reserve(nom->size());
  const std::string& s = *nom;
  for (size_t i = 0; i < s.size();) {
    CaractereLu c = caractere_lire(s, i);
    // These three bytes are U+FFFD in UTF-8. The range tested next, 127 to 159, covers DEL and the
    // C1 controls.
    if (!c.caractere) propre += "\xEF\xBF\xBD";
    else if (*c.caractere >= 32 && !(*c.caractere >= 127 && *c.caractere <= 159)) propre.append(s, i, c.octets);
    i += c.octets;
  }
  // White space is removed after the control characters, because dropping a leading control
  // character can leave a space in front. A name with nothing left counts as no name.
  auto t = espaces_retirer(propre);
  std::string resultat = caracteres_premiers(t, 200);
  if (resultat.empty()) return std::nullopt;
  return resultat;
}

// Percent-encodes the UTF-8 bytes, leaving the same characters free as JavaScript's
// encodeURIComponent, so that the header stays ASCII: "é.pdf" becomes "%C3%A9.pdf".
std::string nom_encoder(std::string_view nom) {
  static constexpr std::string_view libres = "-_.!~*'()";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string sortie;
  sortie.reserve(nom.size() * 3);
  for (char c : nom) {
    if (alnum_ascii(c) || libres.find(c) != std::string_view::npos) {
      sortie.push_back(c);
    } else {
      // Made unsigned before the shift, since a byte such as 0xC3 may be a negative char and would
      // index outside the table.
      auto o = static_cast<unsigned char>(c);
      sortie.push_back('%');
      sortie.push_back(hex[o >> 4]);
      sortie.push_back(hex[o & 0xF]);
    }
  }
  return sortie;
}

std::string url_media(std::string_view base, std::string_view request_id) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/device/media/" + std::string(request_id);
}

// The script calls the page's telecharger function if it exists, and otherwise sends a media_echec
// event through the invoke bridge. If neither is there it does nothing, and the transfer stays
// open until medias_expirer ends it.
std::string script_telechargement(const DemandeMedia& requete) {
  JsonOrdonne consigne = JsonOrdonne::object();
  consigne["id"] = requete.id;
  // The key is requestId for the page function but request_id in the failure event below; the two
  // spellings are not interchangeable.
  consigne["requestId"] = requete.request_id;
  JsonOrdonne echec = JsonOrdonne::object();
  echec["type"] = "media_echec";
  echec["request_id"] = requete.request_id;
  echec["erreur"] = "telechargement";
  echec["detail"] = "amorcage_absent";
  return "(function(){var w=window.__kaldoWa;"
         "if(w&&typeof w.telecharger==='function'){w.telecharger(" +
         json_pour_script(consigne) +
         ");return;}"
         "var k=window.__KALDO__;"
         "var p=window.__KALDO_INTERNE__||(k&&k.core)||k;"
         "if(p&&typeof p.invoke==='function'){p.invoke('wa_evenement',{payload:" +
         json_pour_script(echec) + "});}})();";
}

// --- HTTP --------------------------------------------------------------------------------

RequeteHttp requete_televersement(const AccesPasserelle& acces, const std::string& request_id,
                                  const std::string& mime, const std::optional<std::string>& nom,
                                  std::string octets) {
  RequeteHttp r;
  r.methode = "PUT";
  r.url = url_media(acces.base, request_id);
  r.entetes = {{"X-Device-Token", acces.jeton}, {"Content-Type", mime}};
  // The header is left out when no name survived the cleaning. The name is encoded because it may
  // hold any Unicode text, while the type is already plain ASCII.
  if (nom) r.entetes.emplace_back("X-Media-Nom", nom_encoder(*nom));
  r.corps = std::move(octets);
  r.taille_max = 1u << 20;
  return r;
}

RequeteHttp requete_echec(const AccesPasserelle& acces, const std::string& request_id, CodeEchecMedia code) {
  JsonOrdonne corps = JsonOrdonne::object();
  corps["erreur"] = code_echec_texte(code);
  RequeteHttp r;
  r.methode = "POST";
  r.url = url_media(acces.base, request_id) + "/echec";
  r.entetes = {{"X-Device-Token", acces.jeton}, {"Content-Type", "application/json"}};
  r.corps = json_ecrire(corps);
  r.taille_max = 1u << 20;
  return r;
}

// Works on a copy, so the options in services stay as they were. With redirections off, the device
// token and the media go only to the address built here.
Resultat<ClientHttp> client_http_creer(const ServicesMedias& services) {
  OptionsHttp o = services.http;
  o.delai_total_ms = MEDIA_HTTP_DELAI_MS;
  o.suivre_redirections = false;
  return ClientHttp::creer(std::move(o));
}

namespace {

enum class Suite { Reussi, Reessayer, Definitif };

// One attempt's outcome; `erreur` gets the text of a failure.
Suite tentative_juger(const Resultat<ReponseHttp>& reponse, std::string& erreur, long& statut) {
  if (!reponse) {
    erreur = "réseau (" + reponse.erreur() + ")";
    return Suite::Reessayer;
  }
  statut = reponse->statut;
  if (statut >= 200 && statut <= 299) return Suite::Reussi;
  erreur = "HTTP " + std::to_string(statut);
  // A 502, 503 or 504 may pass, so it is worth a second attempt. Other statuses outside 200 to 299
  // are final, including a 500 and the redirections, which are not followed.
  return statut >= 502 && statut <= 504 ? Suite::Reessayer : Suite::Definitif;
}

// The statut stays 0 when no HTTP answer came, and erreur stays empty on success.
struct Issue {
  Suite suite = Suite::Reessayer;
  std::string erreur;
  long statut = 0;
};

// The flag is optional: failure reports carry none and so can't be cancelled.
bool annulee(const RequeteHttp& requete) { return requete.annulation && requete.annulation->load(); }

// Up to two attempts, 2 s apart; `fin` gets the last outcome. Nothing waits:
// the request runs on the services' HTTP side and the 2 s are a timer. A
// cancelled request is not tried again.
void deux_tentatives(std::shared_ptr<MediasPartages> medias, ClientHttp client,
                     std::shared_ptr<const RequeteHttp> requete, int essai, std::function<void(Issue)> fin) {
  // The upload may have been cancelled during the wait, so the flag is read again before the
  // second attempt. The outcome still goes to `fin`, which must run for the caller to finish its
  // accounting.
  if (essai > 0 && annulee(*requete)) {
    fin(Issue{Suite::Reessayer, "réseau (requête annulée)", 0});
    return;
  }
  const ServicesMedias& services = medias->services;
  services.requeter(client, requete,
                    [medias, client, requete, essai, fin = std::move(fin)](Resultat<ReponseHttp> r) mutable {
                      Issue issue;
                      issue.suite = tentative_juger(r, issue.erreur, issue.statut);
                      // After the second attempt a passing failure is handed over as Reessayer,
                      // which then means that both were used up: 503 then 200 gives Reussi, 503
                      // twice gives Reessayer with "HTTP 503".
                      if (issue.suite != Suite::Reessayer || essai > 0 || annulee(*requete)) {
                        fin(std::move(issue));
                        return;
                      }
                      // The timer's task holds its own medias, client and request, since this
                      // callback may be gone by the time it runs.
                      medias->services.differer(MEDIA_REESSAI_MS, [medias, client, requete, fin]() mutable {
                        deux_tentatives(medias, std::move(client), std::move(requete), 1, std::move(fin));
                      });
                    });
}

// Takes a place among the pending reports; false when they are all taken,
// with one line for each run of reports dropped.
bool rapport_reserver(MediasPartages& medias) {
  // The place is taken first and given back if it was one too many; reading the count and then
  // adding would let two threads both take the last place.
  if (medias.rapports_en_cours.fetch_add(1) < RAPPORTS_MEDIA_MAX) return true;
  medias.rapports_en_cours.fetch_sub(1);
  if (!medias.rapports_satures.exchange(true))
    diagnostic("Bureau : échec de média non signalé (trop de rapports en attente)");
  return false;
}

}  // namespace

// `fin` may be null, and it is not called at all when no place is free, so a caller can't count on
// it to learn that the report was dropped.
void echec_media_envoyer(const std::shared_ptr<MediasPartages>& medias, const AccesPasserelle& acces,
                         const std::string& request_id, CodeEchecMedia code,
                         std::function<void(Resultat<void>)> fin) {
  if (!rapport_reserver(*medias)) return;
  // Once a place is reserved, each path must end here exactly once, or the place stays taken.
  // Clearing rapports_satures lets the next run of dropped reports write its line again.
  auto finir = [medias, fin = std::move(fin)](Resultat<void> r) {
    medias->rapports_en_cours.fetch_sub(1);
    medias->rapports_satures.store(false);
    if (fin) fin(std::move(r));
  };
  auto client = client_http_creer(medias->services);
  if (!client) {
    finir(erreur("client HTTP : " + client.erreur()));
    return;
  }
  deux_tentatives(medias, *client, std::make_shared<const RequeteHttp>(requete_echec(acces, request_id, code)), 0,
                  [finir](Issue issue) {
                    if (issue.suite == Suite::Reussi) finir({});
                    else finir(erreur(issue.erreur));
                  });
}

// Must be called without the `verrou` of medias held: terminer locks it, and an early failure
// calls it before this function returns.
void media_televerser(const std::shared_ptr<Horloge>& horloge, std::optional<AccesPasserelle> acces,
                      MediaComplet media, const std::shared_ptr<MediasPartages>& medias) {
  auto annulation = media.annulation ? media.annulation : std::make_shared<std::atomic<bool>>(false);
  std::string request_id = media.request_id;
  // Ends the transfer with a pause when it is still this upload's. False when
  // it ended another way meanwhile (a page event for it, already reported):
  // the upload's end then changes nothing but its line.
  auto terminer = [horloge, medias, annulation, request_id]() {
    uint64_t pause = pause_tirer(*medias->services.aleatoire);
    std::lock_guard<std::mutex> g(medias->verrou);
    EtatMedias& etat = medias->etat;
    // The id alone is not enough, since a later transfer may carry the same one; comparing the
    // flag pointers tells whether the state still belongs to this very upload.
    auto* t = std::get_if<transfert::Televersement>(&etat.transfert);
    if (!etat.en_cours || etat.en_cours->request_id != request_id || !t || t->annulation != annulation)
      return false;
    transfert_terminer(etat, request_id, horloge->monotone_ms(), pause);
    return true;
  };
  // Every end but a success writes its line; a transfer that had ended
  // another way was reported by what ended it.
  auto echouer = [terminer, medias, acces, request_id](const std::string& texte) {
    diagnostic("Bureau : média non envoyé (" + citation(texte) + ")");
    // Its own failure writes nothing: the line above already tells it.
    if (terminer() && acces) echec_media_envoyer(medias, *acces, request_id, CodeEchecMedia::telechargement, nullptr);
  };
  // Without access there is no address to report to either, so the transfer ends with its pause
  // and a diagnostic line only.
  if (!acces) {
    echouer("appareil non connecté");
    return;
  }
  auto client = client_http_creer(medias->services);
  if (!client) {
    echouer("client HTTP : " + client.erreur());
    return;
  }
  RequeteHttp requete = requete_televersement(*acces, media.request_id, media.mime, media.nom, std::move(media.octets));
  // This is the flag that transfert_liberer sets, so ending the transfer elsewhere also stops the
  // request and its second attempt.
  requete.annulation = annulation;
  // As long as it moves, however long the line takes, leaving the line's
  // other connections (the link) their turn; its answer awaited as long as a
  // hop on the way may still be carrying it.
  requete.inactivite_max_ms = medias->services.progres_max_ms;
  // Lifts, for the upload alone, the total delay that client_http_creer sets; failure reports keep
  // it.
  requete.sans_delai_total = true;
  requete.en_vol_max_ms = MEDIA_EN_VOL_MAX_MS;
  requete.debit_plancher_octets_s = medias->services.debit_plancher_octets_s;
  deux_tentatives(medias, *client, std::make_shared<const RequeteHttp>(std::move(requete)), 0,
                  [terminer, echouer](Issue issue) {
                    switch (issue.suite) {
                      case Suite::Reussi: terminer(); break;
                      // The gateway itself refused the media, so no failure report follows; only
                      // the case below, where the attempts ran out, sends one.
                      case Suite::Definitif:
                        terminer();
                        diagnostic("Bureau : média refusé par la passerelle (HTTP " +
                                   std::to_string(issue.statut) + ")");
                        break;
                      case Suite::Reessayer: echouer(issue.erreur); break;
                    }
                  });
}

// --- Link steps --------------------------------------------------------------------------------

namespace {

// Copies under acces_verrou so that the lock is not held during HTTP work. Empty when there is no
// access.
std::optional<AccesPasserelle> acces_copier(LienBureau& lien) {
  std::lock_guard<std::mutex> g(lien.acces_verrou);
  return lien.acces;
}

void echec_signaler(LienBureau& lien, const std::string& request_id, CodeEchecMedia code) {
  auto acces = acces_copier(lien);
  if (!acces) return;
  echec_media_envoyer(lien.medias, *acces, request_id, code, [](Resultat<void> r) {
    if (!r) diagnostic("Bureau : échec de média non signalé (" + citation(r.erreur()) + ")");
  });
}

}  // namespace

void echec_media_signaler(LienBureau& lien, const std::string& request_id, std::string_view code) {
  echec_signaler(lien, request_id, code_echec_media(code));
}

// Reports go out after the lock is released, and as telechargement whether the request expired in
// the queue or during its transfer.
void medias_entretenir(Application&, LienBureau& lien) {
  std::vector<std::string> expirees;
  {
    std::lock_guard<std::mutex> g(lien.medias->verrou);
    expirees = medias_expirer(lien.medias->etat, lien.horloge->monotone_ms(),
                              pause_tirer(*lien.medias->services.aleatoire));
  }
  for (const auto& id : expirees) echec_signaler(lien, id, CodeEchecMedia::telechargement);
}

// Takes the next request and hands it to the page. Until the engine is pret, requests stay queued;
// once one is taken, it is either handed over or ended and reported here.
void media_lancer(Application& app, LienBureau& lien) {
  auto moteur = lien.moteur.lock();
  if (!moteur) return;
  {
    std::lock_guard<std::mutex> g(moteur->donnees_verrou);
    if (moteur->donnees.etat_effectif() != EtatWa::pret) return;
  }
  MediasPartages& medias = *lien.medias;
  uint64_t maintenant = lien.horloge->monotone_ms();
  std::optional<DemandeMedia> requete;
  {
    std::lock_guard<std::mutex> g(medias.verrou);
    requete = media_prendre(medias.etat, maintenant);
  }
  if (!requete) return;
  bool remise = false;
  // During a disconnection, without an existing view or when the script fails, remise stays false
  // and the request ends as a failure rather than going back to the queue.
  if (!moteur->deconnexion_en_cours.load()) {
    if (auto vue = app.vue(VUE_WHATSAPP); vue && vue->existe()) {
      auto r = vue->evaluer(script_telechargement(*requete));
      if (r) remise = true;
      else diagnostic("WhatsApp : demande de média non remise à la page (" + r.erreur() + ")");
    }
  }
  // Handed over means only that the script was accepted; the transfer now waits for the page's
  // Debut.
  if (remise) return;
  {
    std::lock_guard<std::mutex> g(medias.verrou);
    // The lock was released while the script ran, so transfert_terminer compares the id again
    // before ending anything.
    transfert_terminer(medias.etat, requete->request_id, maintenant, pause_tirer(*medias.services.aleatoire));
  }
  echec_signaler(lien, requete->request_id, CodeEchecMedia::telechargement);
}

// The state changes under the lock, but the report or the upload starts after it is released,
// because media_televerser may take the same lock at once.
void media_evenement_recevoir(LienBureau& lien, EvenementMedia evenement) {
  const std::shared_ptr<MediasPartages>& medias = lien.medias;
  IssueMedia issue;
  {
    std::lock_guard<std::mutex> g(medias->verrou);
    // A pause is drawn for each event, although only one that fails the transfer uses it.
    issue = media_appliquer(medias->etat, std::move(evenement), lien.horloge->monotone_ms(),
                            pause_tirer(*medias->services.aleatoire));
  }
  if (auto* echec = std::get_if<EchecMedia>(&issue)) {
    echec_signaler(lien, echec->request_id, echec->code);
  } else if (auto* complet = std::get_if<MediaComplet>(&issue)) {
    // The bytes move into the request: the only copy of the media.
    media_televerser(lien.horloge, acces_copier(lien), std::move(*complet), medias);
  }
}

void LienBureau::media_recevoir(EvenementMedia evenement) {
  media_evenement_recevoir(*this, std::move(evenement));
}

}  // namespace kaldo
