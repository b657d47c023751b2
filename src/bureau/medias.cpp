#include "bureau/medias.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "bureau/lien.h"
#include "bureau/sync.h"
#include "plateforme/base64.h"
#include "plateforme/diagnostic.h"
#include "plateforme/pool.h"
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

CodeEchecMedia code_echec_media(std::string_view texte) {
  if (texte == "introuvable") return CodeEchecMedia::introuvable;
  if (texte == "trop_gros") return CodeEchecMedia::trop_gros;
  if (texte == "type_non_pris_en_charge") return CodeEchecMedia::type_non_pris_en_charge;
  return CodeEchecMedia::telechargement;
}

ServicesMedias::ServicesMedias()
    : aleatoire(aleatoire_systeme()),
      executeur([](std::function<void()> tache) {
        if (!pool_partage().soumettre(tache)) tache();
      }),
      attendre([](uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }) {}

uint64_t pause_tirer(Aleatoire& aleatoire) {
  return 2'000 + aleatoire.entre(0, std::numeric_limits<uint64_t>::max()) % 3'001;
}

// --- Pure steps ---------------------------------------------------------------------

void transfert_terminer(EtatMedias& etat, std::string_view request_id, uint64_t maintenant, uint64_t pause) {
  if (!etat.en_cours || etat.en_cours->request_id != request_id) return;
  etat.en_cours.reset();
  etat.transfert = transfert::AttenteDebut{};  // frees the buffer
  etat.pause_jusqua = maintenant + pause;
}

std::optional<std::pair<std::string, CodeEchecMedia>> transfert_echouer(EtatMedias& etat,
                                                                        CodeEchecMedia code,
                                                                        uint64_t maintenant,
                                                                        uint64_t pause) {
  if (!etat.en_cours) return std::nullopt;
  std::string id = std::move(etat.en_cours->request_id);
  etat.en_cours.reset();
  etat.transfert = transfert::AttenteDebut{};
  etat.pause_jusqua = maintenant + pause;
  return std::pair{std::move(id), code};
}

std::vector<std::string> medias_expirer(EtatMedias& etat, uint64_t maintenant, uint64_t pause) {
  std::vector<std::string> expirees;
  while (!etat.attente.empty() && maintenant > etat.attente.front().recue &&
         maintenant - etat.attente.front().recue > MEDIA_ATTENTE_MAX_MS) {
    expirees.push_back(std::move(etat.attente.front().request_id));
    etat.attente.pop_front();
  }
  if (etat.en_cours && !std::holds_alternative<transfert::Televersement>(etat.transfert) &&
      maintenant > etat.debut && maintenant - etat.debut > MEDIA_TRANSFERT_MAX_MS) {
    if (auto echec = transfert_echouer(etat, CodeEchecMedia::telechargement, maintenant, pause))
      expirees.push_back(std::move(echec->first));
  }
  return expirees;
}

std::optional<DemandeMedia> media_prendre(EtatMedias& etat, uint64_t maintenant) {
  if (etat.en_cours || etat.attente.empty()) return std::nullopt;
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

struct Appliquer {
  EtatMedias& etat;
  uint64_t maintenant;
  uint64_t pause;

  IssueMedia echouer(CodeEchecMedia code) {
    auto echec = transfert_echouer(etat, code, maintenant, pause);
    return EchecMedia{std::move(echec->first), echec->second};
  }

  IssueMedia operator()(media::Debut& d) {
    if (!std::holds_alternative<transfert::AttenteDebut>(etat.transfert))
      return echouer(CodeEchecMedia::telechargement);
    if (d.taille > MEDIA_TAILLE_MAX) return echouer(CodeEchecMedia::trop_gros);
    if (d.taille == 0) return echouer(CodeEchecMedia::telechargement);
    transfert::Reception r{mime_nettoyer(d.mime), nom_fichier_nettoyer(d.nom), {}};
    r.tampon.reserve(static_cast<size_t>(d.taille));
    etat.transfert = std::move(r);
    etat.taille = d.taille;
    etat.prochain_index = 0;
    return std::monostate{};
  }

  IssueMedia operator()(media::Morceau& m) {
    auto* r = std::get_if<transfert::Reception>(&etat.transfert);
    if (!r || m.index != etat.prochain_index || m.base64.size() > MEDIA_MORCEAU_MAX)
      return echouer(CodeEchecMedia::telechargement);
    // Bounded before decoding: every 4 characters give at most 3 bytes.
    if (r->tampon.size() + m.base64.size() / 4 * 3 > etat.taille + 2)
      return echouer(CodeEchecMedia::telechargement);
    auto octets = base64_decoder(m.base64);
    if (!octets || r->tampon.size() + octets->size() > etat.taille)
      return echouer(CodeEchecMedia::telechargement);
    r->tampon.append(reinterpret_cast<const char*>(octets->data()), octets->size());
    ++etat.prochain_index;
    return std::monostate{};
  }

  IssueMedia operator()(media::Fin&) {
    auto* r = std::get_if<transfert::Reception>(&etat.transfert);
    if (!r || r->tampon.size() != etat.taille) return echouer(CodeEchecMedia::telechargement);
    MediaComplet complet{etat.en_cours->request_id, std::move(r->mime), std::move(r->nom),
                         std::move(r->tampon)};
    etat.transfert = transfert::Televersement{};
    return complet;
  }

  IssueMedia operator()(media::Echec& e) {
    return echouer(e.erreur ? code_echec_media(*e.erreur) : CodeEchecMedia::telechargement);
  }
};

const std::string& request_id_de(const EvenementMedia& e) {
  return std::visit([](const auto& v) -> const std::string& { return v.request_id; }, e);
}

}  // namespace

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

std::string mime_nettoyer(const std::optional<std::string>& mime) {
  static const std::string defaut = "application/octet-stream";
  if (!mime) return defaut;
  // Unicode white space goes first (a type may end in U+00A0); what stays
  // must be printable ASCII.
  std::string_view t = espaces_retirer(*mime);
  if (t.empty() || t.size() > 100 ||
      !std::all_of(t.begin(), t.end(), [](char c) { return c >= 32 && c <= 126; }))
    return defaut;
  std::string_view essentiel = espaces_retirer(t.substr(0, t.find(';')));
  auto barre = essentiel.find('/');
  if (barre == std::string_view::npos || !segment_mime_valide(essentiel.substr(0, barre)) ||
      !segment_mime_valide(essentiel.substr(barre + 1)))
    return defaut;
  return std::string(t);
}

std::optional<std::string> nom_fichier_nettoyer(const std::optional<std::string>& nom) {
  if (!nom) return std::nullopt;
  // Removes the C0 and C1 control characters, counted as scalar values.
  std::string propre;
  propre.reserve(nom->size());
  const std::string& s = *nom;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    n = std::min(n, s.size() - i);
    bool controle = c < 32 || c == 127;
    if (c == 0xC2 && n == 2) {
      unsigned char c2 = static_cast<unsigned char>(s[i + 1]);
      controle = c2 >= 0x80 && c2 <= 0x9F;  // U+0080 to U+009F
    }
    if (!controle) propre.append(s, i, n);
    i += n;
  }
  auto t = espaces_retirer(propre);
  std::string resultat = caracteres_premiers(t, 200);
  if (resultat.empty()) return std::nullopt;
  return resultat;
}

std::string nom_encoder(std::string_view nom) {
  static constexpr std::string_view libres = "-_.!~*'()";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string sortie;
  sortie.reserve(nom.size() * 3);
  for (char c : nom) {
    if (alnum_ascii(c) || libres.find(c) != std::string_view::npos) {
      sortie.push_back(c);
    } else {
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

std::string script_telechargement(const DemandeMedia& requete) {
  JsonOrdonne consigne = JsonOrdonne::object();
  consigne["id"] = requete.id;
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
  return statut >= 502 && statut <= 504 ? Suite::Reessayer : Suite::Definitif;
}

// Up to two attempts, 2 s apart; the last outcome.
Suite deux_tentatives(const ServicesMedias& services, const ClientHttp& client, const RequeteHttp& requete,
                      std::string& erreur, long& statut) {
  Suite suite = Suite::Reessayer;
  for (int essai = 0; essai < 2 && suite == Suite::Reessayer; ++essai) {
    if (essai > 0 && services.attendre) services.attendre(MEDIA_REESSAI_MS);
    suite = tentative_juger(client.executer(requete), erreur, statut);
  }
  return suite;
}

}  // namespace

Resultat<void> echec_media_envoyer(const ServicesMedias& services, const AccesPasserelle& acces,
                                   const std::string& request_id, CodeEchecMedia code) {
  auto client = client_http_creer(services);
  if (!client) return erreur("client HTTP : " + client.erreur());
  std::string texte;
  long statut = 0;
  if (deux_tentatives(services, *client, requete_echec(acces, request_id, code), texte, statut) ==
      Suite::Reussi)
    return {};
  return erreur(texte);
}

void media_televerser(const ServicesMedias& services, const std::shared_ptr<Horloge>& horloge,
                      std::optional<AccesPasserelle> acces, MediaComplet media,
                      const std::shared_ptr<MediasPartages>& medias) {
  std::optional<std::string> echec;
  if (!acces) {
    echec = "appareil non connecté";
  } else if (auto client = client_http_creer(services); !client) {
    echec = "client HTTP : " + client.erreur();
  } else {
    std::string texte;
    long statut = 0;
    auto requete = requete_televersement(*acces, media.request_id, media.mime, media.nom,
                                         std::move(media.octets));
    switch (deux_tentatives(services, *client, requete, texte, statut)) {
      case Suite::Reussi: break;
      case Suite::Definitif:
        diagnostic("Bureau : média refusé par la passerelle (HTTP " + std::to_string(statut) + ")");
        break;
      case Suite::Reessayer: echec = texte; break;
    }
  }
  if (echec) {
    diagnostic("Bureau : média non envoyé (" + *echec + ")");
    // Its own failure writes nothing: the line above already tells it.
    if (acces) (void)echec_media_envoyer(services, *acces, media.request_id, CodeEchecMedia::telechargement);
  }
  uint64_t pause = pause_tirer(*services.aleatoire);
  std::lock_guard<std::mutex> g(medias->verrou);
  transfert_terminer(medias->etat, media.request_id, horloge->monotone_ms(), pause);
}

// --- Link steps --------------------------------------------------------------------------------

namespace {

std::optional<AccesPasserelle> acces_copier(LienBureau& lien) {
  std::lock_guard<std::mutex> g(lien.acces_verrou);
  return lien.acces;
}

void echec_signaler(LienBureau& lien, const std::string& request_id, CodeEchecMedia code) {
  auto acces = acces_copier(lien);
  if (!acces) return;
  const ServicesMedias& services = lien.medias->services;
  services.executeur([services, acces = std::move(*acces), request_id, code] {
    if (auto r = echec_media_envoyer(services, acces, request_id, code); !r)
      diagnostic("Bureau : échec de média non signalé (" + r.erreur() + ")");
  });
}

}  // namespace

void echec_media_signaler(LienBureau& lien, const std::string& request_id, std::string_view code) {
  echec_signaler(lien, request_id, code_echec_media(code));
}

void medias_entretenir(Application&, LienBureau& lien) {
  std::vector<std::string> expirees;
  {
    std::lock_guard<std::mutex> g(lien.medias->verrou);
    expirees = medias_expirer(lien.medias->etat, lien.horloge->monotone_ms(),
                              pause_tirer(*lien.medias->services.aleatoire));
  }
  for (const auto& id : expirees) echec_signaler(lien, id, CodeEchecMedia::telechargement);
}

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
  if (!moteur->deconnexion_en_cours.load()) {
    if (auto vue = app.vue(VUE_WHATSAPP); vue && vue->existe()) {
      auto r = vue->evaluer(script_telechargement(*requete));
      if (r) remise = true;
      else diagnostic("WhatsApp : demande de média non remise à la page (" + r.erreur() + ")");
    }
  }
  if (remise) return;
  {
    std::lock_guard<std::mutex> g(medias.verrou);
    transfert_terminer(medias.etat, requete->request_id, maintenant, pause_tirer(*medias.services.aleatoire));
  }
  echec_signaler(lien, requete->request_id, CodeEchecMedia::telechargement);
}

void media_evenement_recevoir(LienBureau& lien, EvenementMedia evenement) {
  const std::shared_ptr<MediasPartages>& medias = lien.medias;
  IssueMedia issue;
  {
    std::lock_guard<std::mutex> g(medias->verrou);
    issue = media_appliquer(medias->etat, std::move(evenement), lien.horloge->monotone_ms(),
                            pause_tirer(*medias->services.aleatoire));
  }
  if (auto* echec = std::get_if<EchecMedia>(&issue)) {
    echec_signaler(lien, echec->request_id, echec->code);
  } else if (auto* complet = std::get_if<MediaComplet>(&issue)) {
    // The bytes move into the task: the only copy of the media.
    auto media = std::make_shared<MediaComplet>(std::move(*complet));
    medias->services.executeur([horloge = lien.horloge, acces = acces_copier(lien), media, medias] {
      media_televerser(medias->services, horloge, acces, std::move(*media), medias);
    });
  }
}

void LienBureau::media_recevoir(EvenementMedia evenement) {
  media_evenement_recevoir(*this, std::move(evenement));
}

}  // namespace kaldo
