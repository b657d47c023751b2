#pragma once
// The command bridge, host side, shared by every backend. A backend hands it
// each message of the page-side script, with the calling webview, its window
// and the address of the document that sent the message; the bridge consults
// the access gate, runs the shell's own page operations, hands the program's
// commands to the command handler and answers exactly once, on the main
// thread. It also keeps the pages' event subscriptions and builds the scripts
// that deliver host events to pages.
//
// Message of the page-side script (JSON text):
//   {"commande": "<name>", "arguments": <object>}   or
//   {"commande": "<name>", "octets": "<base64>"}    (a raw-bytes call)
// Delivery to a page: the script returned by `livraisons`, which calls
//   window.__KALDO_INTERNE__.recevoir({"evenement": …, "charge": …})
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coquille/coquille.h"

namespace kaldo {

// Names of the shell's own page operations, as pages call them and as the
// access table keys them: "plugin:<family>|<operation>".
namespace op {
inline constexpr std::string_view EVENEMENT_ECOUTER = "plugin:event|listen";
inline constexpr std::string_view EVENEMENT_OUBLIER = "plugin:event|unlisten";
inline constexpr std::string_view EVENEMENT_EMETTRE = "plugin:event|emit";
inline constexpr std::string_view EVENEMENT_EMETTRE_VERS = "plugin:event|emit_to";
inline constexpr std::string_view APP_NOM = "plugin:app|name";
inline constexpr std::string_view APP_VERSION = "plugin:app|version";
inline constexpr std::string_view APP_IDENTIFIANT = "plugin:app|identifier";
inline constexpr std::string_view APP_VERSION_COQUILLE = "plugin:app|toolkit_version";
inline constexpr std::string_view APP_TYPE_PAQUET = "plugin:app|bundle_type";
inline constexpr std::string_view APP_MULTI_FENETRES = "plugin:app|supports_multiple_windows";
inline constexpr std::string_view CHEMIN_BASE = "plugin:path|basename";
inline constexpr std::string_view CHEMIN_DOSSIER = "plugin:path|dirname";
inline constexpr std::string_view CHEMIN_EXTENSION = "plugin:path|extname";
inline constexpr std::string_view CHEMIN_ABSOLU = "plugin:path|is_absolute";
inline constexpr std::string_view CHEMIN_JOINDRE = "plugin:path|join";
inline constexpr std::string_view CHEMIN_NORMALISER = "plugin:path|normalize";
inline constexpr std::string_view CHEMIN_RESOUDRE = "plugin:path|resolve";
inline constexpr std::string_view CHEMIN_CONNU = "plugin:path|resolve_directory";
inline constexpr std::string_view FENETRE_LISTE = "plugin:window|get_all_windows";
inline constexpr std::string_view FENETRE_TAILLE_INTERIEURE = "plugin:window|inner_size";
inline constexpr std::string_view FENETRE_ECHELLE = "plugin:window|scale_factor";
inline constexpr std::string_view FENETRE_PLEIN_ECRAN = "plugin:window|is_fullscreen";
inline constexpr std::string_view FENETRE_VISIBLE = "plugin:window|is_visible";
inline constexpr std::string_view FENETRE_TITRE = "plugin:window|title";
inline constexpr std::string_view VUE_LISTE = "plugin:webview|get_all_webviews";
inline constexpr std::string_view VUE_POSITION = "plugin:webview|webview_position";
inline constexpr std::string_view VUE_TAILLE = "plugin:webview|webview_size";
inline constexpr std::string_view VUE_IMPRIMER = "plugin:webview|print";
}  // namespace op

// The longest page message the bridge reads (bytes of JSON text): room for
// the largest file a page may hand over (20 MiB of Base64) and its record.
// A longer message, or one nested deeper than the strict reader allows, is
// refused with "message de page invalide" without being parsed further.
inline constexpr size_t TAILLE_MESSAGE_PAGE_MAX = 32u * 1024 * 1024;

// True for a name of the shell's own operations (implemented or not).
bool est_operation_coquille(std::string_view commande);
// The operations the bridge carries out. Any other shell operation that the
// gate lets through goes to the command handler (a component the program
// provides, such as start with the computer); when it declines, the call is
// refused with "opération de la coquille non disponible : {}".
const std::vector<std::string_view>& operations_coquille_realisees();

class Pont {
 public:
  Pont(Application& app, GestionnaireCommandes commandes);

  // One message of a page. Called on the main thread. `repondre` runs once,
  // on the main thread (at once or later), with the answer.
  void recevoir(std::string vue, std::string fenetre, std::string adresse_document,
                std::string_view message, Invocation::Repondeur repondre);

  // A new document was loaded in the webview, or it was closed: its event
  // subscriptions end.
  void document_nouveau(std::string_view vue);

  // The webviews to reach for an event, each with the script to evaluate.
  // `cible` empty: every subscribed webview; otherwise the webview with that
  // label or the webviews of the window with that label.
  std::vector<std::pair<std::string, std::string>> livraisons(std::string_view cible,
                                                              std::string_view evenement,
                                                              const JsonOrdonne& charge) const;

  // Evaluates the delivery scripts (failures of one webview are skipped).
  void diffuser(std::string_view cible, std::string_view evenement, const JsonOrdonne& charge) const;

  // The delivery script of one event.
  static std::string script_livraison(std::string_view evenement, const JsonOrdonne& charge);

 private:
  void operation(const std::shared_ptr<Invocation>& appel);

  Application& app_;
  GestionnaireCommandes commandes_;
  mutable std::mutex m_;
  // webview label -> event name -> subscription ids of the page
  std::map<std::string, std::map<std::string, std::set<long long>>, std::less<>> abonnements_;
};

}  // namespace kaldo
