#pragma once
// Patterns of the access rules: window and webview labels, remote addresses.
#include <string>
#include <string_view>
#include <vector>

#include "plateforme/resultat.h"
#include "plateforme/url.h"

namespace kaldo {

// A whole-label pattern in which '*' stands for any run of characters (none
// included). Case counts. No other wildcard exists.
class MotifEtiquette {
 public:
  static Resultat<MotifEtiquette> analyser(std::string_view texte);
  bool correspond(std::string_view etiquette) const;
  const std::string& texte() const { return texte_; }

 private:
  std::string texte_;
  std::vector<std::string> morceaux_;  // the text cut at each '*'
};

// A remote address pattern that names a scheme and a host, as in
// "https://*.kaldo.test" or "https://web.whatsapp.com": port, user, password,
// path, query and fragment are left open. The host is either exact or "*."
// followed by a domain (any name ending with "." and the domain, at any depth,
// never the domain alone). Compared part by part on the parsed page address,
// never as text.
class MotifAdresse {
 public:
  static Resultat<MotifAdresse> analyser(std::string_view texte);
  bool correspond(const Url& page) const;
  const std::string& texte() const { return texte_; }
  const std::string& schema() const { return schema_; }
  const std::string& domaine() const { return domaine_; }
  bool sous_domaines() const { return sous_domaines_; }

 private:
  std::string texte_;
  std::string schema_;
  std::string domaine_;
  bool sous_domaines_ = false;
};

}  // namespace kaldo
