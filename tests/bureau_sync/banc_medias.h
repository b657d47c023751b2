#pragma once
// A desk link on the simulated shell for the media transfer: the WhatsApp
// view "whatsapp", the engine and the link on one fake clock, a seeded random
// source, media requests run inline on the calling thread with their 2 s
// waits recorded (and moving the clock), and a loopback HTTPS gateway stand-in
// (node) whose path prefix chooses its answer:
//   /ok/…  200    /s404/…  404    /s500/…  500    /s503/…  503
//   /muet/…  no answer (the request is held, its body read) until /liberer,
//            which answers every held request 200
//   /silencieux/…  a PUT's body is read, and never answered; anything else 200
//   /sourd/…  nothing of a PUT's body is read, and it is never answered;
//             anything else 200
// It prints one line per request: REQ <method> <path> <headers JSON> <sha256> <length>
// (for a PUT to /sourd, as it comes: sha256 "-", length 0), and FERME <path>
// when the client drops a held request.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bureau/lien.h"
#include "bureau/medias.h"
#include "coquille/simulee/simulee.h"
#include "plateforme/diagnostic.h"
#include "plateforme/horloge.h"
#include "socketio/pair_node.h"
#include "support/vue_whatsapp.h"
#include "whatsapp/evenement_web.h"
#include "whatsapp/moteur.h"

namespace kaldo::essai {

inline constexpr const char* kPasserelleMedias = R"JS(
const https = require('https');
const fs = require('fs');
const crypto = require('crypto');
const [cle, cert] = process.argv.slice(2);
const retenues = [];
const entetes = (req) => {
  const h = {};
  for (const k of ['x-device-token', 'content-type', 'x-media-nom']) if (req.headers[k] !== undefined) h[k] = req.headers[k];
  return JSON.stringify(h);
};
const srv = https.createServer({ key: fs.readFileSync(cle), cert: fs.readFileSync(cert) }, (req, res) => {
  const prefixe = req.url.split('/')[1];
  if (prefixe === 'sourd' && req.method === 'PUT') {
    console.log('REQ PUT ' + req.url + ' ' + entetes(req) + ' - 0 ');
    req.pause();
    return;
  }
  const morceaux = [];
  req.on('data', (d) => morceaux.push(d));
  req.on('end', () => {
    const corps = Buffer.concat(morceaux);
    if (req.url === '/liberer') {
      for (const r of retenues.splice(0)) { r.writeHead(200); r.end(); }
      res.end('ok');
      return;
    }
    const somme = crypto.createHash('sha256').update(corps).digest('hex');
    const texte = corps.length < 200 ? corps.toString('utf8') : '';
    console.log('REQ ' + req.method + ' ' + req.url + ' ' + entetes(req) + ' ' + somme + ' ' + corps.length + ' ' + texte);
    if (prefixe === 'silencieux' && req.method === 'PUT') return;
    if (prefixe === 'muet') {
      retenues.push(res);
      res.on('close', () => {
        const i = retenues.indexOf(res);
        if (i >= 0) { retenues.splice(i, 1); console.log('FERME ' + req.url); }
      });
      return;
    }
    const statut = { ok: 200, s404: 404, s500: 500, s503: 503 }[prefixe] || 200;
    res.writeHead(statut);
    res.end();
  });
});
srv.listen(0, '127.0.0.1', () => console.log('PORT ' + srv.address().port));
)JS";

// One request seen by the stand-in.
struct RequeteVue {
  std::string methode, chemin;
  nlohmann::json entetes;
  std::string somme;
  size_t longueur = 0;
  std::string texte;  // the body when short
};

class PasserelleMedias {
 public:
  PasserelleMedias() {
    const auto& ca = AutoriteTest::instance();
    auto script = ca.dossier / "passerelle_medias.js";
    std::ofstream(script) << kPasserelleMedias;
    node_ = std::make_unique<ProcessusNode>(script.string(),
                                            std::vector<std::string>{ca.cle_serveur.string(), ca.cert_serveur.string()});
    port_ = node_->attendre("PORT ", DEMARRAGE_NODE_MS);
    if (port_.empty()) throw std::runtime_error("passerelle de médias muette");
  }
  std::string base(const std::string& prefixe) const { return "https://127.0.0.1:" + port_ + "/" + prefixe; }
  // The next line printed, whatever it is, or empty after the delay.
  std::string ligne(int delai_ms = 10'000) { return node_->ligne(delai_ms); }
  // The next request, or an empty method after the delay.
  RequeteVue requete(int delai_ms = 10'000) {
    std::string l = node_->attendre("REQ ", delai_ms);
    RequeteVue r;
    if (l.empty()) return r;
    std::istringstream in(l);
    std::string entetes;
    in >> r.methode >> r.chemin >> entetes >> r.somme >> r.longueur;
    r.entetes = nlohmann::json::parse(entetes);
    std::getline(in, r.texte);
    if (!r.texte.empty() && r.texte[0] == ' ') r.texte.erase(0, 1);
    return r;
  }

 private:
  std::unique_ptr<ProcessusNode> node_;
  std::string port_;
};

class BancMedias {
 public:
  // `reel`: requests and timers on the background HTTP loop, as in the
  // program; otherwise inline.
  explicit BancMedias(bool reel = false) : horloge(std::make_shared<HorlogeFactice>()) {
    diagnostic_observer([this](std::string_view l) {
      std::lock_guard g(m_);
      lignes_.emplace_back(l);
    });
    ConstructionApplication c;
    c.description.acces = [](const DemandeAcces&) { return true; };
    app = *sim.construire(std::move(c));
    vue_whatsapp_creer(sim);

    Reglages r;
    r.actif = true;
    moteur = std::make_shared<MoteurWa>(std::nullopt, r, std::deque<int64_t>{}, horloge,
                                        std::make_shared<AleatoireGraine>(3));
    lien = std::make_shared<LienBureau>(std::nullopt, moteur, horloge);
    moteur->passerelle_remplacer(lien);
    auto& s = lien->medias->services;
    s.aleatoire = std::make_shared<AleatoireGraine>(11);
    if (!reel) {
      s.requeter = [](const ClientHttp& client, std::shared_ptr<const RequeteHttp> requete, FinHttp fin) {
        fin(client.executer(*requete));
      };
      s.differer = [this](uint64_t ms, std::function<void()> tache) {
        {
          std::lock_guard g(m_);
          attentes.push_back(ms);
          horloge->avancer_ms(ms);
        }
        tache();
      };
    }
    s.http.ancre_pem = AutoriteTest::instance().ca_pem;
  }
  ~BancMedias() { diagnostic_observer({}); }

  void pret() { wa_evenement_traiter(*moteur, web::Etat{EtatWa::pret, std::nullopt}); }
  void acces(const std::string& base) {
    std::lock_guard g(lien->acces_verrou);
    lien->acces = AccesPasserelle{base, "jeton-secret"};
  }
  void demander(const std::string& request_id, const std::string& id = "false_33612345678@c.us_3EB0AB") {
    std::lock_guard g(lien->medias->verrou);
    lien->medias->etat.attente.push_back({request_id, id, horloge->monotone_ms()});
  }
  // One turn of the link loop's media work.
  void tour() {
    medias_entretenir(*app, *lien);
    media_lancer(*app, *lien);
  }
  template <class F>
  auto etat(F f) {
    std::lock_guard g(lien->medias->verrou);
    return f(lien->medias->etat);
  }
  std::optional<std::string> courante() {
    return etat([](EtatMedias& e) -> std::optional<std::string> {
      return e.en_cours ? std::optional(e.en_cours->request_id) : std::nullopt;
    });
  }
  std::vector<std::string> evalues() { return sim.vue("whatsapp")->evalues; }
  // The lines written since the last call, without the engine's published events.
  std::vector<std::string> lignes() {
    std::lock_guard g(m_);
    std::vector<std::string> r;
    for (auto& l : std::exchange(lignes_, {}))
      if (l.rfind("WhatsApp : {", 0) != 0) r.push_back(std::move(l));
    return r;
  }

  CoquilleSimulee sim;
  std::shared_ptr<Application> app;
  std::shared_ptr<HorlogeFactice> horloge;
  std::shared_ptr<MoteurWa> moteur;
  std::shared_ptr<LienBureau> lien;
  std::vector<uint64_t> attentes;

 private:
  std::mutex m_;
  std::vector<std::string> lignes_;
};

}  // namespace kaldo::essai
