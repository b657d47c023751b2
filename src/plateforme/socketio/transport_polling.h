#pragma once
// The long-polling transport: one long GET after another on the thread
// "socketio-get", queued packets in one POST at a time on the thread
// "socketio-post", each over a connection kept between its requests. A
// packet in a POST counts as received once the server has answered it.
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

class SessionMoteur;

class TransportPolling final : public Transport {
 public:
  explicit TransportPolling(SessionMoteur& s) : s_(s) {}

  const char* nom() const override { return "polling"; }
  void ouvrir() override;
  void ouverture_invalide(const std::string& texte) override;
  void ouverte(const Ouverture& o) override;
  void envoyer(std::string paquet, bool en_tete) override;
  void fermer(std::deque<std::string> derniers, bool poli) override;
  void apres_boucle() override;

 private:
  std::string url() const;
  std::string prefixe_echec() const;
  void lecture(ClientHttp client);
  void livrer(const std::vector<PaquetMoteur>& paquets);
  void ecriture(const ClientHttp& client, const std::string& url, uint64_t max, uint32_t silence_ms);

  SessionMoteur& s_;
  std::thread fil_get_, fil_post_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> file_;  // packets waiting for a POST
  bool fin_ = false;              // nothing more is queued
  bool termine_ = false;          // the POST thread is done
  uint64_t repondus_ = 0;         // POSTs answered
  std::shared_ptr<std::atomic<bool>> annulation_get_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> annulation_post_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kaldo::sio
