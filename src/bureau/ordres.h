#pragma once
// The order registry (bureau-ordres.json): every gateway order the desk link
// took, keyed by the gateway's attemptId, with its pruning and its file.
//
// The writer runs with the registry lock held by its caller (whichever thread
// publishes or acknowledges); the reader is used by the link start.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "plateforme/ecriture_differee.h"
#include "plateforme/resultat.h"

namespace kaldo {

enum class EtatOrdre { en_file, en_cours, envoye, echoue, sans_whatsapp };

// The order's outcome is known: it has a final report.
inline bool etat_final(EtatOrdre e) {
  return e == EtatOrdre::envoye || e == EtatOrdre::echoue || e == EtatOrdre::sans_whatsapp;
}

// "en_file", "en_cours", "envoye", "echoue", "sans_whatsapp".
std::string_view etat_ordre_texte(EtatOrdre etat);
std::optional<EtatOrdre> etat_ordre_lire(std::string_view texte);

struct Ordre {
  std::string message_id;
  EtatOrdre etat = EtatOrdre::en_file;
  std::optional<std::string> wa_id;
  std::optional<std::string> erreur;
  std::optional<std::string> code_erreur;
  bool ack_serveur = false;
  int64_t t = 0;  // unix seconds of the last change
  std::optional<std::string> cmid;
  bool operator==(const Ordre&) const = default;
};

// attemptId -> order.
using Registre = std::map<std::string, Ordre>;

// The most one order adds to the registry's file when it leaves: its entry
// `en_cours`, its three identifiers (at most 200 bytes each) written with
// every byte escaped, its fixed keys and the longest `t`. What the file must
// be able to grow by for an order to be taken again once its saves failed
// (the end of their failing state, ecriture_differee.h).
inline constexpr size_t ORDRE_DEPART_OCTETS_MAX = 4096;

inline constexpr int64_t DUREE_ORDRE_ACQUITTE_S = 172'800;  // two days
inline constexpr size_t ORDRES_MAX = 500;
// The registry's hard bound. No order the gateway has not acknowledged is
// ever pruned: an order sent, or whose sending may have started, is the
// memory that the same attemptId must not go out twice, and any final one is
// an outcome the gateway is still owed. Where the bound must hold, new orders
// are refused as not ready instead (the gateway sends them again later):
// `registre_plein`.
inline constexpr size_t ORDRES_PLAFOND = 1000;

// Compact JSON {attemptId:{eight keys},...}, absent texts as null; {} when empty.
std::string ordres_serialiser(const Registre& registre);

// Strict reading (a key twice inside an order, a missing or wrongly typed
// field, an unknown etat, text after the value: error). An attemptId given
// twice keeps the later order. Error: the JSON reader's text.
Resultat<Registre> ordres_lire(std::string_view texte);

// The pruning alone: acknowledged orders older than two days (t < now -
// 172,800), then, above 500 orders, the oldest acknowledged ones (stable by t)
// until 500 remain or none is left.
void registre_elaguer(Registre& registre, int64_t maintenant);

// True when the registry, pruned, holds ORDRES_PLAFOND orders or more: a new
// order is not taken.
bool registre_plein(const Registre& registre);

// The start of the line of a failed save of the registry.
inline constexpr std::string_view LIGNE_REGISTRE_NON_SAUVE = "Bureau : registre des ordres non sauvegardé (";

// Prunes `registre` in place, then, when `dossier` is given, writes
// bureau-ordres.json. Failures write "Bureau : registre des ordres non
// sérialisé ({})" or "Bureau : registre des ordres non sauvegardé ({})".
// The ticket of the content handed over (number 0 without `dossier`).
JetonEcriture registre_ecrire(const std::optional<std::filesystem::path>& dossier, Registre& registre,
                              int64_t maintenant);

}  // namespace kaldo
