#pragma once
// The program's HTTP client (HTTPS first of all): one request at a time per
// call, each over its own connection (or, through a `SessionHttp`, over the
// connection the previous one left open), with a total time-out per client,
// or, for a request that asks for it, a bound on its progress only.
//
//   auto client = ClientHttp::creer({.delai_total_ms = 8000});
//   if (!client.ok()) ...;
//   auto rep = client->executer(RequeteHttp::get("https://orla.kaldo.test/"));
//   if (!rep.ok()) ... rep.erreur() is a French text ("délai dépassé (8 s)", ...)
//   rep->statut, rep->entete("content-type"), rep->corps, rep->texte()
//
// Certificates are verified against the system store, or only against the
// trust anchor the caller gives (tests). A response body over the request's cap
// is an error, never a truncated success; a request that reads its answer by
// status (`corps_facultatif`) gets the status with an empty body instead.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plateforme/resultat.h"

namespace kaldo {

struct OptionsHttp {
  // Whole request: connection, TLS, sending, answer and body.
  uint32_t delai_total_ms = 30'000;
  // false: a 3xx answer is returned as it is, its Location never visited.
  bool suivre_redirections = true;
  // PEM certificates to trust instead of the system store; empty: the system
  // store (default verify paths).
  std::string ancre_pem;
};

using EntetesHttp = std::vector<std::pair<std::string, std::string>>;

// What the wait for an answer may grow by for a hop that acknowledged a body
// its peer does not hold yet (`debit_plancher_octets_s`): five minutes of
// the line, more than a proxy's or a router's buffer holds of any line we
// carry (256 KiB is 33 s at 64 kbit/s); a peer that never answers behind
// such a hop costs no more than that.
inline constexpr uint32_t ATTENTE_RELAIS_MAX_MS = 300'000;

struct RequeteHttp {
  std::string methode = "GET";  // GET, PUT, POST, DELETE, HEAD
  std::string url;
  EntetesHttp entetes;          // sent in this order
  std::string corps;            // bytes; sent for PUT and POST (even empty)
  size_t taille_max = 32u << 20;  // cap on the response body, in bytes
  // true: the transfer stops as soon as the final response's headers are in
  // (after redirects and 1xx answers); its body is never read and `corps`
  // stays empty. For a status check that must not wait for a page.
  bool entetes_seulement = false;
  // true: once the final response's headers are in, a body over `taille_max`
  // or a failure while reading it (connection cut, time-out, bad encoding)
  // gives the response with its status and an empty body, `corps_perdu` set,
  // instead of an error. For answers judged by their status first.
  bool corps_facultatif = false;
  // Non-zero: the request fails ("aucun progrès depuis …") once nothing has
  // moved for this long: no byte received, none handed to the kernel, none
  // of those it held sent. That covers the connection, a peer that takes
  // nothing, and one that, the body sent, does not answer (its headers do
  // not count as moving). The client's total time-out still applies, unless:
  uint32_t inactivite_max_ms = 0;
  // true (with `inactivite_max_ms`): no total time-out; the request lasts as
  // long as it moves, however long (a large body on a slow line). The
  // client's total time-out then bounds only the connection.
  bool sans_delai_total = false;
  // Non-zero (a body to send): what the request keeps in the kernel, sent
  // and not yet acknowledged or not yet sent, is held to what its peer
  // acknowledged in that long lately (16 KiB at least; measured every
  // second): on a slow line whose modem holds far more, it never queues more
  // than that much of the line's time, and the line's other connections
  // wait behind at most that long. A fast line is not held back.
  uint32_t en_vol_max_ms = 0;
  // Non-zero (with `inactivite_max_ms`, a body to send): the slowest line
  // the request must carry, in bytes a second. A hop on the way that ends
  // TCP itself (a proxy, a line accelerator, a router's own buffer) takes
  // the body at once and carries it on at the line's pace: all of it
  // acknowledged, the peer may still be far from holding it. The wait for
  // the answer then grows by what that hop seems to hold (what it took
  // beyond the line's pace, at the start and over the whole body) at the
  // pace measured lately, or at this one when the body went too fast to
  // measure any; `ATTENTE_RELAIS_MAX_MS` at most.
  uint32_t debit_plancher_octets_s = 0;
  // Set from another thread to abandon the request (error "requête annulée").
  std::shared_ptr<std::atomic<bool>> annulation;

  static RequeteHttp get(std::string url);
  // Body of bytes with its content type.
  static RequeteHttp envoi(std::string methode, std::string url, std::string corps,
                           std::string type_contenu = "application/octet-stream");
  // JSON body (the text given), content type "application/json".
  static RequeteHttp json(std::string methode, std::string url, std::string texte_json);
};

struct ReponseHttp {
  long statut = 0;
  EntetesHttp entetes;  // names lower-cased, in arrival order (last response only)
  std::string corps;    // raw bytes
  // The body was over the cap or its reading failed (`corps_facultatif`):
  // `corps` is empty.
  bool corps_perdu = false;

  // Value of the first header of that name (case-insensitive), if any.
  std::optional<std::string> entete(std::string_view nom) const;
  // The body decoded by the charset of the content type into UTF-8 (UTF-8 when
  // none is given or the charset is unknown; invalid sequences become U+FFFD).
  std::string texte() const;
};

class Pool;

// Runs one task somewhere else (a worker pool, a thread).
using Executeur = std::function<void(std::function<void()>)>;

// One thread that runs any number of requests at once (none of them holds a
// thread while it waits for its peer) and the timers of the work that uses
// them. Completions and timer tasks run on that thread, one at a time, so they
// must be short: they never wait for the network or a disk.
// Any thread may start a request or a timer.
class BoucleHttp {
 public:
  // Starts the thread `nom`.
  explicit BoucleHttp(std::string nom);
  // Stops the thread: requests still running end with "requête annulée",
  // timers not yet due are dropped.
  ~BoucleHttp();
  BoucleHttp(const BoucleHttp&) = delete;
  BoucleHttp& operator=(const BoucleHttp&) = delete;

  // Runs `tache` on the loop's thread once `delai` has passed (monotonic).
  void differer(std::chrono::milliseconds delai, std::function<void()> tache);

  // Requests started and not yet ended (tests and benchmarks).
  size_t requetes_en_cours() const;
  // Waits until at most `n` requests are running, at most `delai`. True when
  // they are.
  bool attendre_au_plus(size_t n, std::chrono::milliseconds delai) const;

  struct Interne;

 private:
  friend class ClientHttp;
  std::shared_ptr<Interne> i_;
};

// The process's loop for the gateway's long requests (thread "http-fond"),
// made on first use and never destroyed.
BoucleHttp& boucle_http_partagee();

class ClientHttp {
 public:
  // Error: the TLS library could not be set up, or the anchor is unreadable.
  static Resultat<ClientHttp> creer(OptionsHttp options);

  // Runs the request on the calling thread. Errors: "délai dépassé (8 s)",
  // "connexion refusée (…)", "échec TLS : …", "réponse trop grande (…)", …
  Resultat<ReponseHttp> executer(const RequeteHttp& requete) const;

  // Runs the request as a task of `executeur`; `fin` is called on that task
  // with the outcome. The client may be dropped meanwhile.
  void executer_async(RequeteHttp requete, const Executeur& executeur,
                      std::function<void(Resultat<ReponseHttp>)> fin) const;
  // Same, as a task of the worker pool; a pool that is stopping calls `fin`
  // at once with the error "file de tâches arrêtée".
  void executer_async(RequeteHttp requete, Pool& pool,
                      std::function<void(Resultat<ReponseHttp>)> fin) const;
  // Same, on `boucle` without holding a thread while the peer is silent;
  // `fin` is called on the loop's thread. The request is shared, so that a
  // second attempt sends the same body without a copy.
  void executer_async(std::shared_ptr<const RequeteHttp> requete, BoucleHttp& boucle,
                      std::function<void(Resultat<ReponseHttp>)> fin) const;

  const OptionsHttp& options() const { return *options_; }

 private:
  friend class SessionHttp;
  explicit ClientHttp(std::shared_ptr<const OptionsHttp> o) : options_(std::move(o)) {}
  std::shared_ptr<const OptionsHttp> options_;
};

// Requests made one after another that keep their connection (and its TLS
// session) from one to the next, as a browser does: a request reuses the
// connection the previous one left open to the same host, when the server
// kept it; a failed or cancelled request closes its own. One thread at a
// time; the connection closes with the session.
class SessionHttp {
 public:
  SessionHttp();
  ~SessionHttp();
  SessionHttp(SessionHttp&&) noexcept;
  SessionHttp& operator=(SessionHttp&&) noexcept;

  // Runs the request on the calling thread with the client's options, as
  // `ClientHttp::executer` does.
  Resultat<ReponseHttp> executer(const ClientHttp& client, const RequeteHttp& requete);

  // Connections opened so far.
  uint64_t connexions_ouvertes() const;

  struct Interne;

 private:
  std::unique_ptr<Interne> i_;
};

// The body decoded into UTF-8 from `charset` (utf-8, iso-8859-1 / latin1,
// windows-1252, us-ascii; anything else reads as UTF-8).
std::string texte_decoder(std::string_view octets, std::string_view charset);

// The charset parameter of a content type, lower-cased, without quotes; empty
// when there is none.
std::string charset_de(std::string_view type_contenu);

// The standard reason phrase of a status ("Service Unavailable" for 503);
// empty for an unknown status.
std::string_view raison_http(long statut);

}  // namespace kaldo
