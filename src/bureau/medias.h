#pragma once
// Media transfer of the desk link: the gateway's requests ("wa.media.request")
// wait in a queue and are carried out one at a time: the WhatsApp page reads
// the media and streams it back in Base64 chunks, the link assembles it in
// memory (one media at most, 16 MiB at most) and uploads it to the gateway
// over HTTPS; any failure is reported to the gateway over HTTPS with a code.
// A random pause of 2 to 5 s separates two transfers.
//
// What bounds one medium, so that none holds the queue for ever: 300 s in the
// queue; 150 s from the page call until the medium is all received; then the
// upload, which no total time bounds (16 MiB takes some 35 minutes at
// 64 kbit/s) but its progress: an attempt is given up once nothing of it has
// moved for MEDIA_PROGRES_MAX_MS (a connection that does not open, a gateway
// that takes no byte, or one that, the body all taken, does not answer, that
// wait grown by what a hop on the way seems to hold still, by at most
// ATTENTE_RELAIS_MAX_MS; the answer's headers do not count as moving), and
// there are two attempts. What an attempt has to move is finite (at most
// 16 MiB up, an answer of at most 1 MiB down), so an upload that keeps
// moving ends too.
//
// Threads: `MediasPartages` is locked by the link thread (upkeep, start), the
// main thread (page events), the socket thread (requests) and the background
// HTTP loop (end of an upload). Its lock is never held while a script is
// evaluated, an HTTP request runs or a task is started; `acces` is taken only
// after it has been released. Uploads and failure reports run on the
// background HTTP loop, never on the shared runtime that the page commands
// need, and their waits between attempts are timers that hold no thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "plateforme/aleatoire.h"
#include "plateforme/horloge.h"
#include "plateforme/http.h"
#include "plateforme/resultat.h"
#include "whatsapp/evenements.h"

namespace kaldo {

class Application;
class LienBureau;

inline constexpr uint64_t MEDIA_TAILLE_MAX = 16u << 20;      // 16 MiB, accepted
inline constexpr size_t MEDIA_MORCEAU_MAX = 300'000;         // Base64 characters
inline constexpr size_t DEMANDES_MEDIA_MAX = 20;
inline constexpr uint64_t MEDIA_ATTENTE_MAX_MS = 300'000;    // in the queue
// From the page call until the medium is all received; not while it uploads.
inline constexpr uint64_t MEDIA_TRANSFERT_MAX_MS = 150'000;
// A failure report's whole request; an upload's connection only.
inline constexpr uint32_t MEDIA_HTTP_DELAI_MS = 120'000;
// An upload attempt that moves nothing for this long is given up. Longer
// than the stalls a line recovers from (a radio handover, a modem's resync:
// after an outage of some 15 s, TCP's doubling retransmission timer still
// moves the next byte within it) and than a gateway needs to answer once it
// holds 16 MiB; short enough that a dead line or a deaf gateway costs the
// queue about a minute (two attempts, 2 s apart, each once the buffers on
// the way are full), less than the 150 s a medium may take to come from
// the page.
inline constexpr uint32_t MEDIA_PROGRES_MAX_MS = 30'000;
// An upload keeps in flight at most what the line carried in this long: on a
// slow line whose modem holds many seconds of it, the link's packets (its
// pongs, the reports) wait behind the upload about that long, well within
// the gateway's 20 s for a pong; the upload still fills the line.
inline constexpr uint32_t MEDIA_EN_VOL_MAX_MS = 2'000;
// The slowest line an upload must carry (64 kbit/s, a rural line's upload or
// a weak 4G one at busy hours): a hop before the gateway that acknowledged a
// body too fast to show the line's pace is taken to carry it at that pace,
// and the gateway's answer awaited accordingly.
inline constexpr uint32_t MEDIA_DEBIT_PLANCHER_OCTETS_S = 8'000;
inline constexpr uint64_t MEDIA_REESSAI_MS = 2'000;
// Failure reports started and not yet ended; past it a new one is dropped
// (a gateway that refuses every report, or answers none, cannot pile them up).
inline constexpr size_t RAPPORTS_MEDIA_MAX = 32;

enum class CodeEchecMedia { introuvable, trop_gros, telechargement, type_non_pris_en_charge };
std::string_view code_echec_texte(CodeEchecMedia code);
// "introuvable", "trop_gros", "type_non_pris_en_charge" give their code; any
// other page text gives `telechargement`.
CodeEchecMedia code_echec_media(std::string_view texte);

struct DemandeMedia {
  std::string request_id;
  std::string id;       // WhatsApp message key
  uint64_t recue = 0;   // monotonic ms
};

namespace transfert {
struct AttenteDebut {};
struct Reception {
  std::string mime;
  std::optional<std::string> nom;
  std::string tampon;  // reserved once at the announced size
};
// Set when the transfer ends another way (a page event for it) while its
// upload runs: the upload stops, and its end then reports nothing more.
struct Televersement {
  std::shared_ptr<std::atomic<bool>> annulation = std::make_shared<std::atomic<bool>>(false);
};
}  // namespace transfert
using Transfert = std::variant<transfert::AttenteDebut, transfert::Reception, transfert::Televersement>;

struct EtatMedias {
  // Waiting requests, oldest first, at most DEMANDES_MEDIA_MAX.
  std::deque<DemandeMedia> attente;
  // The request being transferred.
  std::optional<DemandeMedia> en_cours;
  Transfert transfert;
  uint64_t taille = 0;
  uint64_t prochain_index = 0;
  uint64_t debut = 0;  // monotonic ms of the page call
  std::optional<uint64_t> pause_jusqua;
};

// The link's field `medias`, shared with the upload tasks.
// What the HTTP side of the link needs (media upload and failure reports).
struct AccesPasserelle {
  std::string base;   // the identity's `u`, trailing "/" removed
  std::string jeton;  // the device token
};

// What the media requests run on: the random source of the pauses, what runs
// one request and calls back with its outcome, what runs a task once a delay
// has passed (the wait between two attempts), the HTTP options (the
// certificate anchor; time-out and redirects are fixed here) and an upload's
// progress bound and the slowest line it allows for. By default: the
// system's source, the background HTTP loop and its timers, the system
// store, MEDIA_PROGRES_MAX_MS, MEDIA_DEBIT_PLANCHER_OCTETS_S. Tests run
// requests inline, move a fake clock instead of waiting and shorten the
// bound.
using FinHttp = std::function<void(Resultat<ReponseHttp>)>;
struct ServicesMedias {
  std::shared_ptr<Aleatoire> aleatoire;
  std::function<void(const ClientHttp&, std::shared_ptr<const RequeteHttp>, FinHttp)> requeter;
  std::function<void(uint64_t ms, std::function<void()>)> differer;
  OptionsHttp http;
  uint32_t progres_max_ms = MEDIA_PROGRES_MAX_MS;
  uint32_t debit_plancher_octets_s = MEDIA_DEBIT_PLANCHER_OCTETS_S;
  ServicesMedias();
};

// The link's `medias`, shared with the media requests.
struct MediasPartages {
  std::mutex verrou;
  EtatMedias etat;
  ServicesMedias services;
  // Failure reports started and not ended (at most RAPPORTS_MEDIA_MAX), and
  // whether a report was dropped since the count last went down.
  std::atomic<size_t> rapports_en_cours{0};
  std::atomic<bool> rapports_satures{false};
};

// 2,000 + (r mod 3,001) ms.
uint64_t pause_tirer(Aleatoire& aleatoire);

// --- Pure steps (the caller holds the lock) ------------------------------------

// Ends the current transfer when it is this request (pause from now).
void transfert_terminer(EtatMedias& etat, std::string_view request_id, uint64_t maintenant, uint64_t pause);
// Drops the current transfer; its request id and the code to report.
std::optional<std::pair<std::string, CodeEchecMedia>> transfert_echouer(EtatMedias& etat,
                                                                        CodeEchecMedia code,
                                                                        uint64_t maintenant,
                                                                        uint64_t pause);
// Requests that waited more than 300 s, then the current one past 150 s
// from the page call while it is still being received (an upload is bounded
// by its own progress, never by this); each to be reported `telechargement`.
std::vector<std::string> medias_expirer(EtatMedias& etat, uint64_t maintenant, uint64_t pause);
// The front request made current when nothing runs and no pause holds.
std::optional<DemandeMedia> media_prendre(EtatMedias& etat, uint64_t maintenant);

// What a page event leads to.
struct MediaComplet {
  std::string request_id;
  std::string mime;
  std::optional<std::string> nom;
  std::string octets;
  // The flag of the transfer's `Televersement`.
  std::shared_ptr<std::atomic<bool>> annulation;
};
struct EchecMedia {
  std::string request_id;
  CodeEchecMedia code;
};
using IssueMedia = std::variant<std::monostate, EchecMedia, MediaComplet>;
IssueMedia media_appliquer(EtatMedias& etat, EvenementMedia evenement, uint64_t maintenant, uint64_t pause);

// Why a "wa.media.request" is refused.
enum class RefusDemandeMedia { RequeteInvalide, Doublon, IdInvalide, FilePleine };
std::string_view refus_demande_media_nom(RefusDemandeMedia refus);

// --- Texts ---------------------------------------------------------------------------

std::string mime_nettoyer(const std::optional<std::string>& mime);
bool segment_mime_valide(std::string_view segment);
std::optional<std::string> nom_fichier_nettoyer(const std::optional<std::string>& nom);
std::string nom_encoder(std::string_view nom);
std::string url_media(std::string_view base, std::string_view request_id);
// The page call that hands a request to `window.__kaldoWa.telecharger`.
std::string script_telechargement(const DemandeMedia& requete);

// --- HTTP ------------------------------------------------------------------------------

RequeteHttp requete_televersement(const AccesPasserelle& acces, const std::string& request_id,
                                  const std::string& mime, const std::optional<std::string>& nom,
                                  std::string octets);
RequeteHttp requete_echec(const AccesPasserelle& acces, const std::string& request_id, CodeEchecMedia code);
Resultat<ClientHttp> client_http_creer(const ServicesMedias& services);

// The failure report: up to 2 attempts, 2 s apart; `fin` gets the outcome.
// Counted against RAPPORTS_MEDIA_MAX; a report over the bound is not sent,
// `fin` is not called, and the first of a run of such drops writes
// "Bureau : échec de média non signalé (trop de rapports en attente)".
void echec_media_envoyer(const std::shared_ptr<MediasPartages>& medias, const AccesPasserelle& acces,
                         const std::string& request_id, CodeEchecMedia code,
                         std::function<void(Resultat<void>)> fin);
// Starts the upload: up to 2 attempts, 2 s apart, each bounded by its
// progress; its end ends the transfer with a pause, unless the transfer has
// ended meanwhile (then reported already), and writes its line: none for a
// success, "Bureau : média refusé par la passerelle (HTTP n)" for a status
// not worth a second attempt, "Bureau : média non envoyé (…)" otherwise.
void media_televerser(const std::shared_ptr<Horloge>& horloge, std::optional<AccesPasserelle> acces,
                      MediaComplet media, const std::shared_ptr<MediasPartages>& medias);

// --- Link steps ----------------------------------------------------------------------------

// Starts the failure report `code` (a code word) when the link has an access.
void echec_media_signaler(LienBureau& lien, const std::string& request_id, std::string_view code);
// Link loop, connected turn: expiry of waiting requests and of the transfer in
// progress; then, WhatsApp ready, the start of the next transfer.
void medias_entretenir(Application& app, LienBureau& lien);
void media_lancer(Application& app, LienBureau& lien);
// LienBureau::media_recevoir.
void media_evenement_recevoir(LienBureau& lien, EvenementMedia evenement);

}  // namespace kaldo
