/*
 * Operations on the WhatsApp engine's shared state: swapping the Passerelle, saving the send
 * history, taking snapshots, failing queued sends and drawing the pause between sends. State
 * changes are made under donnees_verrou and gather their events in a list, which is published once
 * the mutex is released. The history follows the same split: historique_copier takes a numbered
 * copy under the engine mutex, and historique_ecrire writes it later under its own lock. When both
 * are needed, donnees_verrou is taken before passerelle_verrou_.
 */
#include "whatsapp/moteur.h"

#include "plateforme/diagnostic.h"
#include "plateforme/enregistrement.h"
#include "plateforme/fichiers.h"

namespace kaldo {

// The last initialiser reads the member `horloge`, since `h` has been moved from by then;
// `horloge` must therefore be declared before `passerelle_` in the class.
MoteurWa::MoteurWa(std::optional<std::filesystem::path> chemin, Reglages r,
                   std::deque<int64_t> historique, std::shared_ptr<Horloge> h,
                   std::shared_ptr<Aleatoire> a)
    : historique_chemin(std::move(chemin)),
      reglages(r),
      horloge(std::move(h)),
      aleatoire(std::move(a)),
      actif(r.actif),
      passerelle_(std::make_shared<PasserelleLocale>(horloge)) {
  donnees.historique = std::move(historique);
  // The first send is due at once. The same instant serves as `debut`, from which silence is
  // counted until a first event arrives.
  donnees.prochain_envoi = horloge->monotone_ms();
  donnees.debut = donnees.prochain_envoi;
}

// Returns a shared copy, so the Passerelle stays alive for the caller even if it is replaced
// meanwhile.
std::shared_ptr<Passerelle> MoteurWa::passerelle_lire() const {
  std::shared_lock<std::shared_mutex> g(passerelle_verrou_);
  return passerelle_;
}

void MoteurWa::passerelle_remplacer(std::shared_ptr<Passerelle> nouvelle) {
  remplacer_(std::move(nouvelle), nullptr);
}

// Replaces the Passerelle if the current one is still `attendue`; otherwise returns false with
// nothing changed or published.
bool MoteurWa::passerelle_remplacer_si(const std::shared_ptr<Passerelle>& attendue,
                                       std::shared_ptr<Passerelle> nouvelle) {
  return remplacer_(std::move(nouvelle), &attendue);
}

// A null `attendue` means replace unconditionally. `nouvelle` must not be null, as it is
// dereferenced to publish.
bool MoteurWa::remplacer_(std::shared_ptr<Passerelle> nouvelle, const std::shared_ptr<Passerelle>* attendue) {
  std::shared_ptr<Passerelle> ancienne;
  ListeEvenements evenements;
  {
    // Under the engine mutex, so that no admission or hand-over sees the new
    // Passerelle with the old one's sends still queued.
    std::lock_guard<std::mutex> d(donnees_verrou);
    {
      std::unique_lock<std::shared_mutex> g(passerelle_verrou_);
      if (attendue && passerelle_ != *attendue) return false;
      // Copied rather than moved in, because `nouvelle` is used again below.
      ancienne = std::exchange(passerelle_, nouvelle);
    }
    // Must precede the next call, which fails queued sends whose number is no longer current.
    // Going from 3 to 4 with sends numbered 3, 0, 3 in the queue fails two and keeps the local
    // one.
    ++donnees.generation_passerelle;
    envois_delies_echouer(donnees, evenements);
  }
  // Publishes to the Passerelle just installed; asking for the current one again could return a
  // later replacement.
  evenements_publier(*nouvelle, std::move(evenements));
  // The old one is released outside the locks: its destructor may be long.
  return true;
}

// Says whether the latest write landed. With copy 8 written, a late copy 7 is skipped and gets the
// result of 8. Without a path there is nothing to save, which counts as success.
bool MoteurWa::historique_ecrire(const CopieHistorique& copie) {
  if (!historique_chemin) return true;
  std::lock_guard<std::mutex> g(ecriture_verrou_);
  // Two threads may copy under the engine mutex in one order and get here in
  // the other: the older copy must not overwrite the newer one.
  if (copie.generation <= generation_ecrite_) return generation_posee_;
  // Noted before the outcome is known, so a failed copy isn't written again under the same number;
  // a retry needs a new one from historique_copier.
  generation_ecrite_ = copie.generation;
  const uint64_t essai = horloge->monotone_ms();
  auto ecrit = fichier_ecrire_suivi(*historique_chemin, historique_texte(copie.valeurs), historique_etat_,
                                    HISTORIQUE_DEPART_OCTETS_MAX);
  generation_posee_ = ecrit.resultat.ok();
  historique_tourner(ecrit.tournant, ecrit.resultat ? std::string() : ecrit.resultat.erreur(), essai);
  return generation_posee_;
}

// Called with ecriture_verrou_ held. The error is copied under a second, briefly held lock, so
// that historique_en_echec and historique_relance_due don't wait for a disk write.
void MoteurWa::historique_tourner(Tournant tournant, const std::string& erreur, uint64_t essai) {
  {
    std::lock_guard<std::mutex> g(historique_echec_verrou_);
    historique_erreur_ = historique_etat_.erreur();
    historique_essai_ms_ = essai;
  }
  // One line when the writes start failing, one when they land again.
  if (tournant == Tournant::echec)
    diagnostic("WhatsApp : historique d'envois non sauvegardé (" + erreur + ")");
  else if (tournant == Tournant::reprise)
    diagnostic("WhatsApp : historique d'envois de nouveau sauvegardé");
}

// Gives the reason why the history could not be saved after one more send, or none when nothing
// stands in the way.
std::optional<std::string> MoteurWa::historique_place_manquante(const std::deque<int64_t>& historique) {
  if (!historique_chemin) return std::nullopt;
  // Far from full, the look is all it costs: no flush per send.
  if (fichier_place_assuree(*historique_chemin, HISTORIQUE_DEPART_OCTETS_MAX)) return std::nullopt;
  // The size its end waits for (historique_ecrire): the history now, grown
  // by what one send adds.
  const size_t octets =
      historique_texte({historique.begin(), historique.end()}).size() + HISTORIQUE_DEPART_OCTETS_MAX;
  std::lock_guard<std::mutex> g(ecriture_verrou_);
  // A failure already known is returned without probing the disk again.
  if (auto deja = historique_etat_.erreur()) return deja;
  auto manque = place_manquante(*historique_chemin, octets);
  if (!manque) return std::nullopt;
  // A shortage found here is recorded like a failed write: it sets the error and the time from
  // which the next retry is counted.
  historique_tourner(historique_etat_.constater(octets, manque).tournant, *manque, horloge->monotone_ms());
  return manque;
}

std::optional<std::string> MoteurWa::historique_en_echec() const {
  std::lock_guard<std::mutex> g(historique_echec_verrou_);
  return historique_erreur_;
}

// False while no write has failed; otherwise true once HISTORIQUE_RELANCE_MS has passed since the
// last attempt.
bool MoteurWa::historique_relance_due(uint64_t maintenant) const {
  std::lock_guard<std::mutex> g(historique_echec_verrou_);
  return historique_erreur_ && maintenant >= historique_essai_ms_ + HISTORIQUE_RELANCE_MS;
}

// --- State ------------------------------------------------------------------

ResumeWa wa_resume(MoteurWa& moteur) {
  bool actif = moteur.actif.load();
  std::lock_guard<std::mutex> g(moteur.donnees_verrou);
  return {actif, moteur.donnees.visible, moteur.donnees.pret()};
}

uint64_t historique_compter(const std::deque<int64_t>& historique, int64_t maintenant,
                            int64_t fenetre) {
  // The bound itself is outside the window: at 10000 with a window of 3600, a send at 6400 is not
  // counted and one at 6401 is.
  const int64_t seuil = maintenant - fenetre;
  uint64_t n = 0;
  for (int64_t t : historique) n += t > seuil;
  return n;
}

InstantaneMoteur wa_instantane(MoteurWa& moteur) {
  InstantaneMoteur s;
  // Held to the end, so that the state, the queue and the counters describe the same moment.
  std::lock_guard<std::mutex> g(moteur.donnees_verrou);
  const auto& d = moteur.donnees;
  const auto maintenant = static_cast<int64_t>(moteur.horloge->secondes_unix());
  s.actif = moteur.actif.load();
  s.etat = d.etat_effectif();
  s.raison = d.wa_raison();
  s.visible = d.visible;
  s.en_file = d.file.size();
  if (d.en_cours) s.en_cours = d.en_cours->id;
  s.envois_heure = historique_compter(d.historique, maintenant, FENETRE_HEURE_S);
  s.envois_jour = historique_compter(d.historique, maintenant, FENETRE_JOUR_S);
  s.reglages = moteur.reglages;
  const uint64_t mono = moteur.horloge->monotone_ms();
  // Gives 0 instead of wrapping around when `depuis` is not in the past; parts of a second are
  // dropped, so 2999 ms is 2 s.
  auto ecart_s = [&](uint64_t depuis) { return mono > depuis ? (mono - depuis) / 1000 : 0; };
  // Before any event the silence runs from `debut`, while dernier_evenement_s stays empty.
  s.silence_s = ecart_s(d.dernier_evenement.value_or(d.debut));
  if (d.dernier_evenement) s.dernier_evenement_s = ecart_s(*d.dernier_evenement);
  s.info = d.info;
  // The two Passerelle questions are asked inside the critical section: both
  // answer without taking any lock (see Passerelle).
  s.passerelle = moteur.passerelle_lire()->nom_passerelle();
  s.passerelle_connectee = moteur.passerelle_lire()->est_connectee();
  return s;
}

std::string instantane_json(const InstantaneMoteur& s) {
  JsonOrdonne o = JsonOrdonne::object();
  auto optionnel = [](const auto& v) { return v ? JsonOrdonne(*v) : JsonOrdonne(nullptr); };
  o["actif"] = s.actif;
  o["etat"] = etat_wa_nom(s.etat);
  o["raison"] = optionnel(s.raison);
  o["visible"] = s.visible;
  o["en_file"] = s.en_file;
  o["en_cours"] = optionnel(s.en_cours);
  o["envois_heure"] = s.envois_heure;
  o["envois_jour"] = s.envois_jour;
  o["reglages"] = enregistrement_vers_json(s.reglages);
  o["silence_s"] = s.silence_s;
  o["dernier_evenement_s"] = optionnel(s.dernier_evenement_s);
  o["info"] = s.info ? JsonOrdonne(*s.info) : JsonOrdonne(nullptr);
  o["passerelle"] = s.passerelle;
  o["passerelle_connectee"] = s.passerelle_connectee;
  return json_ecrire(o, Format::Compact);
}

void wa_reprendre(MoteurWa& moteur) {
  evt::Etat etat;
  {
    std::lock_guard<std::mutex> g(moteur.donnees_verrou);
    auto& d = moteur.donnees;
    // Without a restriction there is nothing to resume, and no state event is published.
    if (!d.restriction) return;
    d.restriction.reset();
    d.echecs_consecutifs = 0;
    // Built after the two resets and under the mutex, so it carries the state without the
    // restriction.
    etat = d.evenement_etat();
  }
  evenement_moteur_publier(moteur, std::move(etat));
}

// --- Events -----------------------------------------------------------------

std::shared_ptr<Passerelle> evenements_publier(MoteurWa& moteur, ListeEvenements evenements) {
  // Read once for the whole list, so that a replacement in the middle can't split it; returned so
  // the caller knows who received it.
  auto passerelle = moteur.passerelle_lire();
  evenements_publier(*passerelle, std::move(evenements));
  return passerelle;
}

void evenements_publier(Passerelle& passerelle, ListeEvenements evenements) {
  for (const auto& e : evenements) passerelle.publier(e);
}

void evenement_moteur_publier(MoteurWa& moteur, EvenementMoteur evenement) {
  ListeEvenements liste;
  liste.push_back(std::move(evenement));
  evenements_publier(moteur, std::move(liste));
}

void evenements_inserer_tete(ListeEvenements& liste, EvenementMoteur evenement) {
  liste.insert(liste.begin(), std::move(evenement));
}

void envois_echouer(DonneesMoteur& d, std::string_view code, ListeEvenements& liste) {
  while (!d.file.empty()) {
    // The id is still needed here, so this comes before the next line moves it out. Forgetting it
    // lets the same id be admitted again.
    envoi_oublier(d, d.file.front().id);
    liste.push_back(evt::Echec{std::move(d.file.front().id), std::string(code), std::nullopt});
    d.file.pop_front();
  }
}

void envoi_oublier(DonneesMoteur& d, const std::string& id) {
  // The newest first: an id is admitted once while it is listed.
  for (auto i = d.ids_recents.rbegin(); i != d.ids_recents.rend(); ++i)
    if (*i == id) {
      // base() of a reverse iterator points one element further on. In a, b, c with `i` on b,
      // i.base() is c and next(i).base() is b.
      d.ids_recents.erase(std::next(i).base());
      return;
    }
}

// Exact match against a closed list; any other code gives false, such as "incertain" for a send
// cut off at the page.
bool code_non_envoye(std::string_view code) {
  return code == "pas_pret" || code == "pas_amorce" || code == "pas_whatsapp" || code == "texte_invalide" ||
         code == "numero_invalide" || code == "webview_absente" || code == CODE_NON_ENREGISTRE;
}

namespace {

// With the engine mutex held.
bool lie_courant(const DonneesMoteur& d, const Envoi& envoi) {
  // 0 marks a local send, which stays valid across replacements.
  return envoi.passerelle == 0 || envoi.passerelle == d.generation_passerelle;
}

}  // namespace

void envois_delies_echouer(DonneesMoteur& d, ListeEvenements& liste) {
  // The iterator moves by ++ for a send that stays and by the result of erase for one that goes,
  // so none is skipped and the order is kept.
  for (auto i = d.file.begin(); i != d.file.end();) {
    if (lie_courant(d, *i)) {
      ++i;
      continue;
    }
    envoi_oublier(d, i->id);
    liste.push_back(evt::Echec{std::move(i->id), "pas_pret", std::string(DETAIL_PASSERELLE_REMPLACEE)});
    i = d.file.erase(i);
  }
}

// Takes the engine mutex itself, so a caller already holding it must use lie_courant instead.
bool envoi_lie_courant(MoteurWa& moteur, const Envoi& envoi) {
  std::lock_guard<std::mutex> g(moteur.donnees_verrou);
  return lie_courant(moteur.donnees, envoi);
}

void restriction_poser(DonneesMoteur& d, const std::string& raison, ListeEvenements& liste) {
  // The first restriction stands: a second one neither changes the reason nor repeats the alert.
  if (d.restriction) return;
  d.restriction = raison;
  // Listed before the failures, so the cause is published ahead of its effects.
  liste.push_back(evt::Alerte{raison, std::nullopt});
  envois_echouer(d, "restreint", liste);
}

// --- Pacing and history -----------------------------------------------------

void rythme_tirer(const MoteurWa& moteur, DonneesMoteur& d, uint64_t maintenant_ms) {
  const uint64_t min = moteur.reglages.delai_min_s;
  const uint64_t max = moteur.reglages.delai_max_s;
  // Both bounds are included: 20 to 30 gives n = 11, and r % 11 adds 0 to 10. With max below min,
  // n is 1 and the pause is min.
  const uint64_t n = max >= min ? max - min + 1 : 1;
  // n is 0 only when the range covers every 64-bit value.
  const uint64_t r = moteur.aleatoire->entre(0, UINT64_MAX);
  // When n has wrapped to 0, r is used directly, as a modulo by 0 is undefined; min is 0 in that
  // case.
  const uint64_t pause_s = min + (n == 0 ? r : r % n);
  // A pause beyond the clock's range (a hand-edited settings file) saturates.
  d.prochain_envoi = pause_s > (UINT64_MAX - maintenant_ms) / 1000 ? UINT64_MAX
                                                                   : maintenant_ms + pause_s * 1000;
}

// Call with the engine mutex held: the number and the values must belong together for
// historique_ecrire to tell which copy is newer.
CopieHistorique historique_copier(DonneesMoteur& d) {
  return {++d.generation_historique, {d.historique.begin(), d.historique.end()}};
}

// Writes the form historique_lire accepts, such as [1,2], or [] when empty.
std::string historique_texte(const std::vector<int64_t>& valeurs) {
  std::string s = "[";
  for (size_t i = 0; i < valeurs.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(valeurs[i]);
  }
  s += ']';
  return s;
}

// One bad element refuses the whole text. The accepted values are counted in `lu`, so its size is
// the index of the bad one.
Resultat<std::vector<int64_t>> historique_lire(std::string_view texte) {
  auto valeur = json_analyser(texte);
  if (!valeur) return erreur(valeur.erreur());
  if (!valeur->is_array()) return erreur("un tableau d'entiers attendu");
  std::vector<int64_t> lu;
  lu.reserve(valeur->size());
  for (const auto& v : *valeur) {
    // An unsigned value above INT64_MAX fails this test and is excluded from the next, so it
    // reaches the error instead of turning negative.
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
      lu.push_back(static_cast<int64_t>(v.get<uint64_t>()));
    else if (v.is_number_integer() && !v.is_number_unsigned())
      lu.push_back(v.get<int64_t>());
    else
      return erreur("élément " + std::to_string(lu.size()) + " : un entier signé sur 64 bits attendu");
  }
  return lu;
}

std::deque<int64_t> historique_charger(const std::optional<std::filesystem::path>& chemin,
                                       int64_t maintenant) {
  std::deque<int64_t> historique;
  if (!chemin) return historique;
  auto texte = fichier_lire(*chemin);
  // A file that can't be read, a missing one included, starts an empty history without a
  // diagnostic; one that is read but malformed gets a line below.
  if (!texte) return historique;
  auto lu = historique_lire(*texte);
  if (!lu) {
    diagnostic("WhatsApp : historique d'envois illisible (" + citation(lu.erreur()) + "), repart de zéro");
    return historique;
  }
  // Drops what has left the day window, with the same strict bound as historique_compter, so no
  // entry the counters need is lost.
  for (int64_t t : *lu)
    if (t > maintenant - FENETRE_JOUR_S) historique.push_back(t);
  return historique;
}

}  // namespace kaldo
