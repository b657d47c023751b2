#pragma once
// Pairing: the shop's site hands the desk bridge the text of the gateway's
// pairing code; the computer registers itself with the gateway over HTTPS,
// stores the desk identity, clears the desk's queue files, switches WhatsApp
// on and shows its view.
//
// Threads: `appairer` runs on a worker of the shared pool (it waits for the
// gateway); the checks are pure and may run anywhere.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "coquille/coquille.h"
#include "plateforme/enregistrement.h"
#include "plateforme/http.h"
#include "plateforme/resultat.h"

namespace kaldo {

inline constexpr size_t QR_OCTETS_MAX = 1000;
inline constexpr std::string_view ALPHABET_CODE = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr size_t CODE_CARACTERES = 8;
inline constexpr uint32_t DELAI_APPAIRAGE_MS = 15'000;
// A pairing answer is a few hundred bytes; anything much larger is not one.
inline constexpr size_t REPONSE_APPAIRAGE_OCTETS_MAX = 16 * 1024;
inline constexpr std::string_view VARIABLE_HOTE_PASSERELLE = "KALDO_PASSERELLE_HOTE";

// The text of the pairing code, as the page passes it.
struct QrBrut {
  std::optional<uint64_t> v;
  std::optional<std::string> u;
  std::optional<std::string> c;
  static auto champs_json() {
    return std::tuple{champ("v", &QrBrut::v), champ("u", &QrBrut::u), champ("c", &QrBrut::c)};
  }
};

// The gateway's answer to a pairing.
struct ReponseAppairage {
  std::optional<std::string> id;
  std::optional<std::string> token;
  std::optional<std::string> name;
  std::optional<std::string> shopName;
  std::optional<std::string> kind;
  static auto champs_json() {
    return std::tuple{champ("id", &ReponseAppairage::id), champ("token", &ReponseAppairage::token),
                      champ("name", &ReponseAppairage::name),
                      champ("shopName", &ReponseAppairage::shopName),
                      champ("kind", &ReponseAppairage::kind)};
  }
};

// The gateway host pairing accepts: `valeur` (the variable's value) trimmed
// and lower-cased, else the built-in host when it is absent, not UTF-8 or
// blank.
std::string hote_passerelle_choisir(const char* valeur);
// The same, with KALDO_PASSERELLE_HOTE read now.
std::string hote_passerelle_configure();

// The pairing text's gateway address rule: "https://" and `hote` (ASCII case
// ignored) with nothing else (no user, password, port other than 443, query or
// fragment; no path but "/"; no space or control character anywhere). Pairing
// trims the text first.
bool adresse_passerelle_permise(std::string_view adresse, std::string_view hote);

// The address pairing stores as the identity's `u` for the gateway `hote`:
// "https://" and the host lower-cased, nothing after it. The identity file's
// `u` is taken only when it is exactly this text, byte for byte: the socket
// and the uploads are given `u` as it is written.
std::string adresse_passerelle(std::string_view hote);

// What a valid pairing text asks for.
struct DemandeAppairage {
  std::string code;  // normalised: trimmed, upper case
  std::string base;  // "https://" + the configured host
};

// The pairing text and the gateway address it carries, judged against the
// configured host. Errors: "qr_invalide", "passerelle_non_autorisee".
Resultat<DemandeAppairage> appairage_verifier(std::string_view qr, std::string_view hote);

// The request body: compact, keys in byte order.
std::string corps_appairage(std::string_view code, std::string_view nom);

// The gateway's answer by status and body text (empty when the body was over
// the cap or could not be read). A 200 or 201 needs an object, or an array of
// exactly the five values, with `id` and `token` not blank, `kind` absent or
// "bureau", and no control character (C0, DEL, C1) in `id`, `token`, `name`.
// Errors: "reponse_invalide", "code_invalide", "code_utilise", "code_expire",
// "erreur_serveur".
Resultat<ReponseAppairage> reponse_appairage_lire(long statut, std::string_view texte);

// The request, and what it gives: the usable answer or the error code
// ("reseau", with its line written, for a failure before the status is known;
// and the codes of reponse_appairage_lire, whose body counts as empty past
// REPONSE_APPAIRAGE_OCTETS_MAX or when its reading fails).
Resultat<ReponseAppairage> appairage_demander(const std::string& adresse, const std::string& corps,
                                              const OptionsHttp& options);

// What the shell gives the pairing.
struct OptionsAppairage {
  // The local data folder (created); none when unavailable.
  std::function<std::optional<std::filesystem::path>(Application&)> dossier;
  // The configured shop as stored in config.json.
  std::function<std::optional<std::string>(Application&)> magasin;
  // PEM certificates to trust instead of the system's (tests).
  std::string ancre_pem;
  // Where the request goes instead of the base address (tests run their
  // gateway on a port of their own).
  std::optional<std::string> base_requete;
};

// The options from the desk area's hooks (CrochetsBureau) of `app`.
OptionsAppairage options_appairage(const Application& app);

// Every step of the pairing after the caller check. Answers {"ok": true} or
// {"ok": false, "error": code}.
JsonOrdonne appairer(Application& app, std::string_view qr, const OptionsAppairage& options);

// The two shapes of the answer.
JsonOrdonne reponse_bureau_ok();
JsonOrdonne reponse_bureau_echec(std::string_view code);

}  // namespace kaldo
