// Media transfer: the assembly of the page's chunks, the texts sent to the
// gateway, and whole transfers on the simulated shell against a loopback
// HTTPS gateway stand-in: upload, failure reports, expiries and the pause.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <future>
#include <random>
#include <sstream>

#include "banc_medias.h"
#include "support/base64_encoder.h"
#include "plateforme/aleatoire.h"
#include "plateforme/pool.h"

using namespace kaldo;
using namespace kaldo::essai;
using V = std::vector<std::string>;

namespace {


std::string sha256(std::string_view octets) {
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(octets.data()), octets.size(), h);
  std::ostringstream o;
  for (unsigned char c : h) o << std::hex << (c >> 4) << (c & 15);
  return o.str();
}

std::string octets_aleatoires(size_t n) {
  std::mt19937_64 g(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

EtatMedias courant(const std::string& id) {
  EtatMedias e;
  e.attente.push_back({id, "false_33612345678@c.us_X1", 0});
  media_prendre(e, 1'000);
  return e;
}

std::optional<CodeEchecMedia> code(const IssueMedia& issue) {
  if (auto* e = std::get_if<EchecMedia>(&issue)) return e->code;
  return std::nullopt;
}

TEST(AssemblageMedia, AnnonceMorceauxEtFin) {
  struct Cas {
    const char* nom;
    std::vector<EvenementMedia> evenements;
    std::optional<CodeEchecMedia> echec;  // of the last event; none: all accepted
  };
  const std::string six = base64_encoder("abcdef");
  const Cas cas[] = {
      {"16 MiB exactement acceptés", {media::Debut{"r", std::nullopt, std::nullopt, 16u << 20}}, std::nullopt},
      {"un octet de plus: trop_gros", {media::Debut{"r", std::nullopt, std::nullopt, (16u << 20) + 1}},
       CodeEchecMedia::trop_gros},
      {"taille nulle", {media::Debut{"r", std::nullopt, std::nullopt, 0}}, CodeEchecMedia::telechargement},
      {"deuxième annonce", {media::Debut{"r", {}, {}, 6}, media::Debut{"r", {}, {}, 6}}, CodeEchecMedia::telechargement},
      {"morceau avant l'annonce", {media::Morceau{"r", 0, six}}, CodeEchecMedia::telechargement},
      {"morceau hors d'ordre", {media::Debut{"r", {}, {}, 12}, media::Morceau{"r", 0, six}, media::Morceau{"r", 2, six}},
       CodeEchecMedia::telechargement},
      {"morceau qui dépasse la taille", {media::Debut{"r", {}, {}, 10}, media::Morceau{"r", 0, six}, media::Morceau{"r", 1, six}},
       CodeEchecMedia::telechargement},
      {"Base64 sans remplissage", {media::Debut{"r", {}, {}, 6}, media::Morceau{"r", 0, "YWJj"}, media::Morceau{"r", 1, "ZGU"}},
       CodeEchecMedia::telechargement},
      {"morceau de plus de 300 000 caractères",
       {media::Debut{"r", {}, {}, 300'000}, media::Morceau{"r", 0, std::string(300'004, 'A')}}, CodeEchecMedia::telechargement},
      {"fin incomplète", {media::Debut{"r", {}, {}, 12}, media::Morceau{"r", 0, six}, media::Fin{"r"}},
       CodeEchecMedia::telechargement},
      {"fin sans annonce", {media::Fin{"r"}}, CodeEchecMedia::telechargement},
      {"échec de la page, code connu", {media::Echec{"r", "introuvable"}}, CodeEchecMedia::introuvable},
      {"échec de la page, type", {media::Echec{"r", "type_non_pris_en_charge"}}, CodeEchecMedia::type_non_pris_en_charge},
      {"échec de la page, texte inconnu", {media::Echec{"r", "autre"}}, CodeEchecMedia::telechargement},
      {"échec de la page sans texte", {media::Echec{"r", std::nullopt}}, CodeEchecMedia::telechargement},
  };
  for (const auto& c : cas) {
    EtatMedias e = courant("r");
    IssueMedia derniere;
    for (size_t i = 0; i < c.evenements.size(); ++i) {
      derniere = media_appliquer(e, c.evenements[i], 5'000, 3'000);
      if (i + 1 < c.evenements.size()) {
        ASSERT_FALSE(code(derniere)) << c.nom << " (événement " << i << ")";
      }
    }
    EXPECT_EQ(code(derniere), c.echec) << c.nom;
    if (c.echec) {
      EXPECT_EQ(std::get<EchecMedia>(derniere).request_id, "r");
      EXPECT_FALSE(e.en_cours) << c.nom;
      EXPECT_EQ(e.pause_jusqua, 8'000u) << c.nom;
    }
  }
}

TEST(AssemblageMedia, MediaCompletEtEvenementsEtrangers) {
  EtatMedias e = courant("r");
  const std::string contenu = octets_aleatoires(1'000);
  ASSERT_FALSE(code(media_appliquer(e, media::Debut{"r", " Reçu\x01 mars.pdf ", "application/pdf; q=1", 1'000}, 0, 0)));
  EXPECT_GE(std::get<transfert::Reception>(e.transfert).tampon.capacity(), 1'000u);
  // Another request's events change nothing.
  for (EvenementMedia autre : std::vector<EvenementMedia>{media::Morceau{"x", 0, base64_encoder("zz")}, media::Fin{"x"},
                                                         media::Echec{"x", "introuvable"}})
    EXPECT_TRUE(std::holds_alternative<std::monostate>(media_appliquer(e, autre, 0, 0)));
  ASSERT_FALSE(code(media_appliquer(e, media::Morceau{"r", 0, base64_encoder(contenu.substr(0, 600))}, 0, 0)));
  ASSERT_FALSE(code(media_appliquer(e, media::Morceau{"r", 1, base64_encoder(contenu.substr(600))}, 0, 0)));
  auto fin = media_appliquer(e, media::Fin{"r"}, 0, 0);
  auto* complet = std::get_if<MediaComplet>(&fin);
  ASSERT_NE(complet, nullptr);
  EXPECT_EQ(complet->octets, contenu);
  EXPECT_EQ(complet->mime, "application/pdf; q=1");
  EXPECT_EQ(complet->nom, "Reçu mars.pdf");
  EXPECT_TRUE(std::holds_alternative<transfert::Televersement>(e.transfert));
  ASSERT_TRUE(complet->annulation);
  EXPECT_FALSE(complet->annulation->load());
  transfert_terminer(e, "autre", 20, 2'000);
  EXPECT_TRUE(e.en_cours);
  transfert_terminer(e, "r", 20, 2'000);
  EXPECT_FALSE(e.en_cours);
  EXPECT_EQ(e.pause_jusqua, 2'020u);
}

TEST(AssemblageMedia, LeDelaiDepuisLAppelDeLaPageSArreteAuTeleversement) {
  // Received within 150 s of the page call: the upload that follows is not
  // bounded by it, however long the line takes to carry it.
  EtatMedias e = courant("r");  // handed to the page at 1,000 ms
  ASSERT_FALSE(code(media_appliquer(e, media::Debut{"r", {}, {}, 3}, 1'000, 0)));
  ASSERT_FALSE(code(media_appliquer(e, media::Morceau{"r", 0, base64_encoder("abc")}, 150'000, 0)));
  EXPECT_TRUE(medias_expirer(e, 151'000, 2'000).empty());  // exactly 150 s stays
  auto fin = media_appliquer(e, media::Fin{"r"}, 151'000, 0);
  auto annulation = std::get<MediaComplet>(fin).annulation;
  for (uint64_t t : {151'001ull, 2'101'000ull, 86'400'000ull}) EXPECT_TRUE(medias_expirer(e, t, 2'000).empty()) << t;
  EXPECT_EQ(e.en_cours->request_id, "r");
  EXPECT_FALSE(e.pause_jusqua);
  EXPECT_FALSE(annulation->load());

  // Still being received one millisecond past it: expired, reported.
  EtatMedias lent = courant("l");
  ASSERT_FALSE(code(media_appliquer(lent, media::Debut{"l", {}, {}, 3}, 1'000, 0)));
  EXPECT_EQ(medias_expirer(lent, 151'001, 2'000), V{"l"});
  EXPECT_FALSE(lent.en_cours);
  EXPECT_EQ(lent.pause_jusqua, 153'001u);
}

TEST(TextesMedia, TypeNomEtAdresse) {
  struct Mime {
    std::optional<std::string> entree;
    std::string attendu;
  };
  const Mime mimes[] = {{std::nullopt, "application/octet-stream"},
                        {" image/jpeg ", "image/jpeg"},
                        {"image/png\u00A0", "image/png"},
                        {"\u2003\u3000image/png\u202F\n", "image/png"},
                        {"text/plain\u00A0; charset=utf-8", "application/octet-stream"},  // inside: not ASCII
                        {"\u00A0", "application/octet-stream"},
                        {"text/plain; charset=utf-8", "text/plain; charset=utf-8"},
                        {"imagejpeg", "application/octet-stream"},
                        {"image/jp eg", "application/octet-stream"},
                        {"image/", "application/octet-stream"},
                        {"image/jpé", "application/octet-stream"},
                        {"application/vnd.ms-excel+xml", "application/vnd.ms-excel+xml"},
                        {std::string(101, 'a'), "application/octet-stream"}};
  for (const auto& m : mimes) EXPECT_EQ(mime_nettoyer(m.entree), m.attendu) << m.entree.value_or("(absent)");

  EXPECT_EQ(nom_fichier_nettoyer(std::nullopt), std::nullopt);
  EXPECT_EQ(nom_fichier_nettoyer(std::string("\x01\x7f\xc2\x85 ")), std::nullopt);
  EXPECT_EQ(nom_fichier_nettoyer(std::string(" a\tb\xc2\x9f.txt ")), "ab.txt");
  EXPECT_EQ(nom_fichier_nettoyer(std::string(250, 'x'))->size(), 200u);
  // A byte that starts no well-formed character neither hides the control
  // character after it nor joins it: it becomes U+FFFD.
  EXPECT_EQ(nom_fichier_nettoyer(std::string("a\xC3\x0A" "b")), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(nom_fichier_nettoyer(std::string("\xE2\x1B\x9B.pdf")), "\xEF\xBF\xBD\xEF\xBF\xBD.pdf");
  EXPECT_EQ(nom_fichier_nettoyer(std::string("\xC3\x01\xA9t\xC3\xA9.txt")), "\xEF\xBF\xBD\xEF\xBF\xBDt\xC3\xA9.txt");

  EXPECT_EQ(nom_encoder("été 2024.pdf"), "%C3%A9t%C3%A9%202024.pdf");
  EXPECT_EQ(nom_encoder("a-_.!~*'()Z9"), "a-_.!~*'()Z9");
  EXPECT_EQ(nom_encoder("a/b%c"), "a%2Fb%25c");

  EXPECT_EQ(url_media("https://p.test/api//", "r-1"), "https://p.test/api/device/media/r-1");
  EXPECT_EQ(code_echec_media("trop_gros"), CodeEchecMedia::trop_gros);

  // The page call, and the report through the bridge when the page has no `telecharger`.
  auto s = script_telechargement({"r-1", "false_1@c.us_A", 0});
  EXPECT_NE(s.find("w.telecharger({\"id\":\"false_1@c.us_A\",\"requestId\":\"r-1\"})"), std::string::npos) << s;
  EXPECT_NE(s.find("{\"type\":\"media_echec\",\"request_id\":\"r-1\",\"erreur\":\"telechargement\","
                   "\"detail\":\"amorcage_absent\"}"),
            std::string::npos)
      << s;
}

TEST(TextesMedia, PauseDeDeuxACinqSecondes) {
  AleatoireGraine a(1);
  uint64_t min = UINT64_MAX, max = 0;
  for (int i = 0; i < 20'000; ++i) {
    uint64_t p = pause_tirer(a);
    min = std::min(min, p);
    max = std::max(max, p);
  }
  EXPECT_EQ(min, 2'000u);
  EXPECT_EQ(max, 5'000u);
}

// --- Whole transfers -------------------------------------------------------------------

class TransfertMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { passerelle_ = new PasserelleMedias(); }
  static void TearDownTestSuite() {
    delete passerelle_;
    passerelle_ = nullptr;
  }
  // Hands the media to the link as the page does, in chunks of 300,000 characters.
  static void page_envoie(BancMedias& b, const std::string& rid, const std::string& contenu,
                          std::optional<std::string> nom, std::optional<std::string> mime) {
    media_evenement_recevoir(*b.lien, media::Debut{rid, std::move(nom), std::move(mime), contenu.size()});
    uint64_t index = 0;
    for (size_t i = 0; i < contenu.size(); i += 225'000)
      media_evenement_recevoir(*b.lien, media::Morceau{rid, index++, base64_encoder(contenu.substr(i, 225'000))});
    media_evenement_recevoir(*b.lien, media::Fin{rid});
  }
  static inline PasserelleMedias* passerelle_ = nullptr;
};

TEST_F(TransfertMedia, MediaDeQuelquesMioArriveIntactAvecLeJeton) {
  BancMedias b;
  b.acces(passerelle_->base("ok") + "/");
  b.pret();
  b.demander("req-1");
  b.tour();
  ASSERT_EQ(b.evalues().size(), 1u);
  EXPECT_NE(b.evalues()[0].find("\"requestId\":\"req-1\""), std::string::npos);

  const std::string contenu = octets_aleatoires(3u << 20);
  page_envoie(b, "req-1", contenu, "photo été.jpg", "image/jpeg");
  auto r = passerelle_->requete();
  EXPECT_EQ(r.methode, "PUT");
  EXPECT_EQ(r.chemin, "/ok/device/media/req-1");
  EXPECT_EQ(r.entetes, (nlohmann::json{{"x-device-token", "jeton-secret"}, {"content-type", "image/jpeg"},
                                       {"x-media-nom", "photo%20%C3%A9t%C3%A9.jpg"}}));
  EXPECT_EQ(r.longueur, contenu.size());
  EXPECT_EQ(r.somme, sha256(contenu));
  EXPECT_FALSE(b.courante());
  EXPECT_TRUE(b.lignes().empty());
  EXPECT_TRUE(b.attentes.empty());
}

TEST_F(TransfertMedia, ChaqueFinDonneSaLigneEtSonRapport) {
  struct Cas {
    const char* nom;
    std::string prefixe;
    std::function<void(BancMedias&)> page;
    int televersements;  // PUTs the gateway saw
    std::string code;    // the report's code; empty: no report
    V lignes;
    std::vector<uint64_t> attentes;  // the 2 s waits between attempts
  };
  const std::string petit = octets_aleatoires(1'000);
  auto envoyer = [&](const std::string& contenu) {
    return [&, contenu](BancMedias& b) { page_envoie(b, "q", contenu, std::nullopt, std::nullopt); };
  };
  const std::string non_envoye = "Bureau : média non envoyé (réseau (aucun progrès depuis 500 ms))";
  const Cas cas[] = {
      {"morceau manquant", "ok",
       [&](BancMedias& b) {
         media_evenement_recevoir(*b.lien, media::Debut{"q", {}, {}, 1'000});
         media_evenement_recevoir(*b.lien, media::Fin{"q"});
       },
       0, "telechargement", {}, {}},
      {"morceau hors d'ordre", "ok",
       [&](BancMedias& b) {
         media_evenement_recevoir(*b.lien, media::Debut{"q", {}, {}, 1'000});
         media_evenement_recevoir(*b.lien, media::Morceau{"q", 1, base64_encoder(petit)});
       },
       0, "telechargement", {}, {}},
      {"taille au-delà de 16 Mio", "ok",
       [&](BancMedias& b) { media_evenement_recevoir(*b.lien, media::Debut{"q", {}, {}, 17u << 20}); }, 0,
       "trop_gros", {}, {}},
      {"échec de la page", "ok",
       [&](BancMedias& b) { media_evenement_recevoir(*b.lien, media::Echec{"q", "introuvable"}); }, 0,
       "introuvable", {}, {}},
      {"téléversé", "ok", envoyer(petit), 1, "", {}, {}},
      {"téléversement refusé (500): pas de rapport", "s500", envoyer(petit), 1, "",
       {"Bureau : média refusé par la passerelle (HTTP 500)"}, {}},
      {"téléversement refusé (404): pas de rapport", "s404", envoyer(petit), 1, "",
       {"Bureau : média refusé par la passerelle (HTTP 404)"}, {}},
      // Against 503 the report is answered 503 as well: two attempts, silent.
      {"passerelle indisponible deux fois (503)", "s503", envoyer(petit), 2, "telechargement",
       {"Bureau : média non envoyé (HTTP 503)"}, {2'000, 2'000}},
      // Takes nothing of the body (bigger than what the kernels hold).
      {"passerelle sourde", "sourd", envoyer(octets_aleatoires(16u << 20)), 2, "telechargement", {non_envoye},
       {2'000}},
      {"passerelle qui ne répond pas", "silencieux", envoyer(petit), 2, "telechargement", {non_envoye}, {2'000}},
      // No client for the upload (nor for its report, which says nothing).
      {"client HTTP impossible", "ok",
       [&](BancMedias& b) {
         b.lien->medias->services.http.ancre_pem = "pas un certificat";
         page_envoie(b, "q", petit, std::nullopt, std::nullopt);
       },
       0, "", {"Bureau : média non envoyé (client HTTP : ancre de confiance illisible (PEM attendu))"}, {}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    BancMedias b;
    b.lien->medias->services.progres_max_ms = 500;
    // No hop on the way here: the silent gateway's answer awaited no longer.
    b.lien->medias->services.debit_plancher_octets_s = 0;
    b.acces(passerelle_->base(c.prefixe));
    b.pret();
    b.demander("q");
    b.tour();
    ASSERT_EQ(b.courante(), "q");
    c.page(b);
    // The uploads first, then the report.
    for (int i = 0; i < c.televersements; ++i) {
      auto put = passerelle_->requete();
      EXPECT_EQ(put.methode, "PUT");
      EXPECT_EQ(put.chemin, "/" + c.prefixe + "/device/media/q");
    }
    if (!c.code.empty()) {
      for (size_t essai = 0; essai < (c.prefixe == "s503" ? 2u : 1u); ++essai) {
        auto rapport = passerelle_->requete();
        EXPECT_EQ(rapport.methode, "POST");
        EXPECT_EQ(rapport.chemin, "/" + c.prefixe + "/device/media/q/echec");
        EXPECT_EQ(rapport.entetes,
                  (nlohmann::json{{"x-device-token", "jeton-secret"}, {"content-type", "application/json"}}));
        EXPECT_EQ(rapport.texte, "{\"erreur\":\"" + c.code + "\"}");
      }
    }
    // Nothing else reached the gateway.
    EXPECT_TRUE(passerelle_->requete(300).methode.empty());
    EXPECT_EQ(b.lignes(), c.lignes);
    EXPECT_FALSE(b.courante());
    EXPECT_EQ(b.attentes, c.attentes);
    // The end of the transfer starts a pause of 2 to 5 s (against 503, before
    // the report's own 2 s wait).
    auto pause = b.etat([](EtatMedias& e) { return e.pause_jusqua; });
    ASSERT_TRUE(pause);
    uint64_t fin = b.horloge->monotone_ms() - (c.prefixe == "s503" ? 2'000 : 0);
    EXPECT_GE(*pause, fin + 2'000);
    EXPECT_LE(*pause, fin + 5'000);
  }
}

TEST_F(TransfertMedia, ExpirationsEnFileEtEnCours) {
  BancMedias b;
  b.acces(passerelle_->base("ok"));
  b.demander("vieille");
  b.horloge->avancer_ms(300'000);
  b.demander("neuve");
  b.tour();  // not ready: only the upkeep; exactly 300 s stays
  EXPECT_TRUE(passerelle_->requete(300).methode.empty());
  b.horloge->avancer_ms(1);
  b.tour();
  auto r = passerelle_->requete();
  EXPECT_EQ(r.chemin, "/ok/device/media/vieille/echec");
  EXPECT_TRUE(b.evalues().empty());  // never handed to the page

  // The transfer in progress stalls past 150 s from the page call.
  b.pret();
  b.tour();
  ASSERT_EQ(b.courante(), "neuve");
  media_evenement_recevoir(*b.lien, media::Debut{"neuve", {}, {}, 10});
  b.horloge->avancer_ms(150'000);
  b.tour();
  EXPECT_EQ(b.courante(), "neuve");
  b.horloge->avancer_ms(1);
  b.tour();
  EXPECT_FALSE(b.courante());
  EXPECT_EQ(passerelle_->requete().chemin, "/ok/device/media/neuve/echec");
  // A late chunk of the expired transfer is ignored, without a report.
  media_evenement_recevoir(*b.lien, media::Morceau{"neuve", 0, base64_encoder("0123456789")});
  EXPECT_TRUE(passerelle_->requete(300).methode.empty());
  EXPECT_TRUE(b.lignes().empty());
}

TEST_F(TransfertMedia, VueAbsenteOuDeconnexionEnCoursEtSansAcces) {
  BancMedias b;
  b.acces(passerelle_->base("ok"));
  b.pret();
  b.moteur->deconnexion_en_cours = true;
  b.demander("pendant-deconnexion");
  b.tour();
  EXPECT_TRUE(b.evalues().empty());
  EXPECT_EQ(passerelle_->requete().chemin, "/ok/device/media/pendant-deconnexion/echec");
  b.moteur->deconnexion_en_cours = false;

  b.sim.echouer("vue_evaluer", "vue fermée");
  b.horloge->avancer_ms(5'000);
  b.demander("refusee");
  b.tour();
  EXPECT_EQ(passerelle_->requete().chemin, "/ok/device/media/refusee/echec");
  EXPECT_EQ(b.lignes(), V{"WhatsApp : demande de média non remise à la page (vue fermée)"});
  b.sim.reussir("vue_evaluer");

  // No access: the upload says so, and no report is attempted.
  {
    std::lock_guard g(b.lien->acces_verrou);
    b.lien->acces.reset();
  }
  b.horloge->avancer_ms(5'000);
  b.demander("sans-acces");
  b.tour();
  page_envoie(b, "sans-acces", "abc", std::nullopt, std::nullopt);
  EXPECT_EQ(b.lignes(), V{"Bureau : média non envoyé (appareil non connecté)"});
  media_evenement_recevoir(*b.lien, media::Echec{"x", "introuvable"});
  EXPECT_TRUE(passerelle_->requete(300).methode.empty());
  EXPECT_FALSE(b.courante());
}

TEST_F(TransfertMedia, VingtDemandesUneALaFoisAvecLaPause) {
  BancMedias b;
  b.acces(passerelle_->base("ok"));
  b.pret();
  for (int i = 0; i < 20; ++i) b.demander("r" + std::to_string(i));
  std::vector<uint64_t> debuts;
  for (int i = 0; i < 20; ++i) {
    // Turns every 200 ms until the next request is handed to the page.
    size_t avant = b.evalues().size();
    for (int tours = 0; b.evalues().size() == avant && tours < 100; ++tours) {
      b.tour();
      if (b.evalues().size() == avant) b.horloge->avancer_ms(200);
    }
    ASSERT_EQ(b.evalues().size(), avant + 1) << i;
    debuts.push_back(b.horloge->monotone_ms());
    std::string rid = "r" + std::to_string(i);
    EXPECT_EQ(b.courante(), rid);
    EXPECT_EQ(b.etat([](EtatMedias& e) { return e.attente.size(); }), 19u - i);
    b.tour();  // one at a time: nothing else starts meanwhile
    EXPECT_EQ(b.evalues().size(), avant + 1);
    page_envoie(b, rid, "contenu " + rid, std::nullopt, "text/plain");
    EXPECT_EQ(passerelle_->requete().chemin, "/ok/device/media/" + rid);
  }
  for (size_t i = 1; i < debuts.size(); ++i) {
    uint64_t ecart = debuts[i] - debuts[i - 1];
    EXPECT_GE(ecart, 2'000u) << i;
    EXPECT_LE(ecart, 5'200u) << i;
  }
}

// --- Requests held by the gateway -------------------------------------------------------

// Requests that the gateway has not answered yet, answered by the test.
struct RequetesRetenues {
  struct Retenue {
    std::shared_ptr<const RequeteHttp> requete;
    FinHttp fin;
  };
  std::vector<Retenue> retenues;
  void brancher(BancMedias& b) {
    b.lien->medias->services.requeter = [this](const ClientHttp&, std::shared_ptr<const RequeteHttp> r, FinHttp fin) {
      retenues.push_back({std::move(r), std::move(fin)});
    };
  }
  void repondre(size_t i, long statut) {
    ReponseHttp r;
    r.statut = statut;
    retenues.at(i).fin(std::move(r));
  }
  void echouer(size_t i, const std::string& texte) { retenues.at(i).fin(erreur(texte)); }
  // A media handed whole by the page `recu_ms` after the page call, its
  // upload held.
  void televersement(BancMedias& b, uint64_t recu_ms = 0) {
    brancher(b);
    b.acces("https://passerelle.test");
    b.pret();
    b.demander("q");
    b.tour();
    media_evenement_recevoir(*b.lien, media::Debut{"q", {}, {}, 3});
    media_evenement_recevoir(*b.lien, media::Morceau{"q", 0, base64_encoder("abc")});
    b.horloge->avancer_ms(recu_ms);
    media_evenement_recevoir(*b.lien, media::Fin{"q"});
  }
};

TEST(TransfertMediaRetenu, UnTeleversementQuiAvanceNEstBorneQueParSaFin) {
  BancMedias b;
  RequetesRetenues gw;
  // Received just within the 150 s of the page call.
  gw.televersement(b, 150'000);
  ASSERT_EQ(gw.retenues.size(), 1u);
  const RequeteHttp& put = *gw.retenues[0].requete;
  EXPECT_EQ(put.methode, "PUT");
  // Bounded by its progress only.
  EXPECT_EQ(put.inactivite_max_ms, MEDIA_PROGRES_MAX_MS);
  EXPECT_TRUE(put.sans_delai_total);
  EXPECT_EQ(put.en_vol_max_ms, MEDIA_EN_VOL_MAX_MS);

  // 16 MiB at 64 kbit/s: some 35 minutes on the line, turn after turn.
  for (int minute = 0; minute < 40; ++minute) {
    b.horloge->avancer_ms(60'000);
    b.tour();
  }
  EXPECT_EQ(b.courante(), "q");
  EXPECT_EQ(gw.retenues.size(), 1u);  // no report, no second attempt
  EXPECT_FALSE(put.annulation->load());
  gw.repondre(0, 200);
  EXPECT_FALSE(b.courante());
  EXPECT_TRUE(b.etat([](EtatMedias& e) { return e.pause_jusqua.has_value(); }));
  EXPECT_TRUE(b.lignes().empty());
}

TEST(TransfertMediaRetenu, UnTeleversementArreteParLaPageDitSaFinSansSecondRapport) {
  BancMedias b;
  RequetesRetenues gw;
  gw.televersement(b);
  ASSERT_EQ(gw.retenues.size(), 1u);

  // The page gives up the request while it uploads: the transfer ends with
  // its report, and the upload is told to stop.
  media_evenement_recevoir(*b.lien, media::Echec{"q", "introuvable"});
  EXPECT_FALSE(b.courante());
  ASSERT_EQ(gw.retenues.size(), 2u);
  EXPECT_EQ(gw.retenues[1].requete->url, "https://passerelle.test/device/media/q/echec");
  EXPECT_TRUE(gw.retenues[0].requete->annulation->load());
  gw.repondre(1, 200);

  // The gateway asks for the same media again; the old upload's end, when
  // it comes, writes its line and nothing more: no second attempt, no
  // report, the new transfer untouched.
  b.horloge->avancer_ms(5'000);
  b.demander("q");
  b.tour();
  ASSERT_EQ(b.courante(), "q");
  auto pause = b.etat([](EtatMedias& e) { return e.pause_jusqua; });
  gw.echouer(0, "requête annulée");
  EXPECT_EQ(b.courante(), "q");
  EXPECT_EQ(b.etat([](EtatMedias& e) { return e.pause_jusqua; }), pause);
  EXPECT_EQ(gw.retenues.size(), 2u);
  EXPECT_TRUE(b.attentes.empty());
  EXPECT_EQ(b.lignes(), V{"Bureau : média non envoyé (réseau (requête annulée))"});
}

TEST(TransfertMediaRetenu, LesRapportsEnAttenteSontBornes) {
  BancMedias b;
  RequetesRetenues gw;
  gw.brancher(b);
  b.acces("https://passerelle.test");
  // A gateway that floods refused requests and answers no report.
  for (size_t i = 0; i < RAPPORTS_MEDIA_MAX + 8; ++i) echec_media_signaler(*b.lien, "r" + std::to_string(i), "introuvable");
  EXPECT_EQ(gw.retenues.size(), RAPPORTS_MEDIA_MAX);
  EXPECT_EQ(b.lignes(), V{"Bureau : échec de média non signalé (trop de rapports en attente)"});
  // One answer frees one place; the next drop is told again.
  gw.repondre(0, 200);
  echec_media_signaler(*b.lien, "s1", "introuvable");
  echec_media_signaler(*b.lien, "s2", "introuvable");
  EXPECT_EQ(gw.retenues.size(), RAPPORTS_MEDIA_MAX + 1);
  EXPECT_EQ(gw.retenues.back().requete->url, "https://passerelle.test/device/media/s1/echec");
  EXPECT_EQ(b.lignes(), V{"Bureau : échec de média non signalé (trop de rapports en attente)"});
  // A report answered 503 twice is one place until its second answer.
  gw.repondre(1, 503);
  EXPECT_EQ(b.attentes, std::vector<uint64_t>{2'000});
  ASSERT_EQ(gw.retenues.size(), RAPPORTS_MEDIA_MAX + 2);
  echec_media_signaler(*b.lien, "s3", "introuvable");
  EXPECT_EQ(gw.retenues.size(), RAPPORTS_MEDIA_MAX + 2);
  gw.repondre(RAPPORTS_MEDIA_MAX + 1, 503);
  // s3 was dropped in the same run as s2: no second line for it.
  EXPECT_EQ(b.lignes(), V{"Bureau : échec de média non signalé (HTTP 503)"});
  echec_media_signaler(*b.lien, "s4", "introuvable");
  EXPECT_EQ(gw.retenues.size(), RAPPORTS_MEDIA_MAX + 3);
}

TEST_F(TransfertMedia, UnePasserelleMuetteNeRetientNiLeRuntimeNiLesTransferts) {
  // Requests and timers as in the program: on the background HTTP loop.
  BancMedias b(true);
  b.lien->medias->services.progres_max_ms = 500;
  b.lien->medias->services.debit_plancher_octets_s = 0;
  b.acces(passerelle_->base("muet"));
  b.pret();
  // More reports than the shared runtime has workers, all held by the gateway.
  const size_t rapports = pool_partage().taille() + 2;
  for (size_t i = 0; i < rapports; ++i) echec_media_signaler(*b.lien, "refus" + std::to_string(i), "telechargement");
  for (size_t i = 0; i < rapports; ++i) EXPECT_EQ(passerelle_->requete().methode, "POST") << i;
  EXPECT_EQ(boucle_http_partagee().requetes_en_cours(), rapports);

  // The runtime of the page commands is free: a task runs at once.
  EXPECT_TRUE(pool_partage().attendre_inactif(std::chrono::milliseconds(0)));
  std::promise<void> fait;
  ASSERT_TRUE(pool_partage().soumettre([&] { fait.set_value(); }));
  EXPECT_EQ(fait.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

  // An upload taken whole and never answered ends by its progress bound,
  // twice, 2 s apart; then its line and its report (held too).
  b.demander("lent");
  b.tour();
  page_envoie(b, "lent", octets_aleatoires(200'000), std::nullopt, "image/png");
  EXPECT_EQ(passerelle_->requete().chemin, "/muet/device/media/lent");
  // The closed uploads, the second one and the report, in whichever order
  // the gateway tells them.
  V vues;
  for (int i = 0; i < 4; ++i) {
    std::istringstream l(passerelle_->ligne());
    std::string mot, vue;
    for (int k = 0; k < 3 && l >> mot; ++k) vue += (k ? " " : "") + mot;
    vues.push_back(vue);
  }
  std::sort(vues.begin(), vues.end());
  EXPECT_EQ(vues, (V{"FERME /muet/device/media/lent", "FERME /muet/device/media/lent",
                     "REQ POST /muet/device/media/lent/echec", "REQ PUT /muet/device/media/lent"}));
  EXPECT_TRUE(boucle_http_partagee().attendre_au_plus(rapports + 1, std::chrono::seconds(10)));
  EXPECT_FALSE(b.courante());
  EXPECT_EQ(b.lignes(), V{"Bureau : média non envoyé (réseau (aucun progrès depuis 500 ms))"});

  // The next media transfer goes on.
  b.horloge->avancer_ms(5'000);
  b.demander("suivante");
  b.tour();
  EXPECT_EQ(b.courante(), "suivante");
  EXPECT_EQ(b.evalues().size(), 2u);

  // The gateway answers the held reports at last.
  auto client = ClientHttp::creer({.ancre_pem = AutoriteTest::instance().ca_pem});
  ASSERT_TRUE(client.ok());
  auto liberer = client->executer(RequeteHttp::get(passerelle_->base("liberer")));
  ASSERT_TRUE(liberer.ok()) << liberer.erreur();
  EXPECT_TRUE(boucle_http_partagee().attendre_au_plus(0, std::chrono::seconds(10)));
  EXPECT_TRUE(b.lignes().empty());
  EXPECT_TRUE(passerelle_->requete(300).methode.empty());
}

}  // namespace
