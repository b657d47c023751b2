#pragma once
// The long-polling transport: one long GET after another on the thread
// "socketio-get", queued packets in one POST at a time on the thread
// "socketio-post", each over a connection kept between its requests. The
// server's answer to a POST says it read every message in it. What the two
// threads learn reaches the session on its receiving thread.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plateforme/http.h"
#include "plateforme/socketio/transport.h"

namespace kaldo::sio {

class TransportPolling final : public Transport {
 public:
  explicit TransportPolling(ContexteTransport c) : c_(c) {}

  const char* nom() const override { return "polling"; }
  void ouvrir() override;
  void ouverte(const Ouverture& o) override;
  void envoyer(Sortant paquet, bool en_tete) override;
  void lire(bool oui) override;
  void fermer() override;
  void abandonner() override;
  void apres_boucle() override;

 private:
  // What the POSTs are at: carrying what is queued; carrying it, then the
  // engine.io close (a close we decided); done (the close answered, or the
  // connection ended); dropped.
  enum class Envois { Ouverts, Fermeture, Finis, Abandonnes };

  std::string url() const;
  void lecture(ClientHttp client);
  void ecriture(const ClientHttp& client, const std::string& url, uint64_t max, uint32_t silence_ms);
  // Runs `f` on the receiving thread unless the transport has ended by then.
  template <class F>
  void signaler(F f);
  void finir(Issue issue, const std::string& texte);

  ContexteTransport c_;
  bool fini_ = false;  // receiving thread: ended, told or dropped
  std::thread fil_get_, fil_post_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Sortant> file_;  // packets waiting for a POST
  Envois envois_ = Envois::Ouverts;
  bool lecture_ = true;  // the GETs go on
  std::shared_ptr<std::atomic<bool>> annulation_get_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> annulation_post_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kaldo::sio
