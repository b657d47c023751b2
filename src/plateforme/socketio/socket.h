#pragma once
// The socket.io layer over the engine.io session: the namespace's CONNECT
// and its answer, events to their callbacks, emissions and their
// acknowledgement waits (bounded, with their deadlines), what an
// acknowledgement says of the messages the server read, and the hand-back of
// emissions the server is not known to have read. What the program's handles
// (ClientSocketIo) point to.
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "plateforme/socketio/client_socketio.h"
#include "plateforme/socketio/config.h"
#include "plateforme/socketio/session_moteur.h"

namespace kaldo::sio {

struct Proprietaire;

class Socket final : public AuDessus, public std::enable_shared_from_this<Socket> {
 public:
  using Config = ConstructeurSocketIo::Config;
  using Stable = std::chrono::steady_clock;  // acknowledgement deadlines

  explicit Socket(std::shared_ptr<const Config> c);

  std::weak_ptr<Proprietaire> proprietaire;

  Resultat<void> preparer_tls() { return session_.preparer_tls(); }
  Resultat<void> ouvrir() { return session_.ouvrir(shared_from_this()); }
  void arreter() { session_.arreter(); }

  // `accuse`: the packet asks for an acknowledgement; `rappel` (when set) is
  // kept to wait for it, else the answer is ignored when it comes.
  Resultat<void> emettre(std::string_view nom, const nlohmann::json& donnee, bool accuse, uint32_t delai_ms,
                         RappelAccuse rappel, Retard retard = Retard::abandon, RappelNonEcrit non_ecrit = {});

  bool connecte() const;
  std::string transport() const { return session_.transport(); }
  bool file_envoi_disponible() const { return session_.file_envoi_disponible(); }
  FileEnvoi file_envoi() const { return session_.file_envoi(); }
  uint64_t accuses_en_attente() const;
  uint64_t accuses_en_retard() const;
  Battement battement() const { return session_.battement(); }

  // AuDessus (receiving thread).
  void ouverte() override;
  void message(std::string_view texte) override;
  void binaire() override;
  std::string fin(Fin genre, const std::string& texte, bool signaler) override;
  void lus(uint64_t n) override;
  void apres() override;

 private:
  struct Attente {
    RappelAccuse rappel;
    Stable::time_point echeance;
    bool garder = false;     // kept past its deadline for a late answer
    bool en_retard = false;  // kept, and its deadline has passed (no longer among the deadlines)
  };
  RappelAccuse accuse_retirer(std::map<uint64_t, Attente>::iterator it);  // under m_
  void accuses_armer();
  void appeler(const RappelSocketIo& rappel, const Charge& charge);
  void appeler_accuse(const RappelAccuse& rappel, const Charge& charge);

  std::shared_ptr<const Config> cfg_;
  // Declared before what runs on its thread: destroyed after it.
  SessionMoteur session_;
  boost::asio::steady_timer minuteur_accuses_;

  // Receiving thread only.
  bool fini_ = false;
  bool rappels_coupes_ = false;
  std::optional<Stable::time_point> accuses_arme_;  // the timer's expiry, while set
  uint64_t pieces_a_ignorer_ = 0;

  // Shared with the emitting threads.
  mutable std::mutex m_;
  bool connecte_ = false;
  bool armement_prevu_ = false;  // a look at the deadlines is posted
  uint64_t prochain_id_ = 0;
  // Acknowledgement waits, by id (the oldest first) and by deadline: about
  // 160 bytes a wait with a small callback (bench_socketio retenus). The
  // waits kept past their deadline are in `accuses_` only.
  std::map<uint64_t, Attente> accuses_;
  std::set<std::pair<Stable::time_point, uint64_t>> echeances_;
  uint64_t en_retard_ = 0;
  // The hand-backs of the emissions not known to have been read, by the
  // session's message number; and, while there are any, the message number
  // of every emission that asked for an acknowledgement since the oldest of
  // them, by acknowledgement id (both in increasing order): its answer, or a
  // later one's, says the server read them.
  std::deque<std::pair<uint64_t, RappelNonEcrit>> non_ecrits_;
  std::deque<std::pair<uint64_t, uint64_t>> numeros_;
};

// What the user's handles share: dropping the last one disconnects.
struct Proprietaire {
  std::shared_ptr<Socket> noyau;
  ~Proprietaire() { noyau->arreter(); }
};

}  // namespace kaldo::sio
