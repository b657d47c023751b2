/*
 * Parses JSON text strictly into nlohmann values and writes such values back as text. The parsing
 * functions go through analyser, which refuses a NUL byte, then scans the nesting depth, and only
 * then lets the parser drive ConstructeurStrict through its SAX events. That builder keeps a stack
 * of open containers and the last key read, and any error it notes becomes the message of the
 * result. Writing goes through one dump helper, with a second pass over its bytes for text meant
 * for a script. The last helpers word the type errors that the record codecs report.
 */
#include "plateforme/enregistrement.h"

#include <set>

namespace kaldo {

namespace {

// Builds the value like nlohmann's own DOM builder, and refuses a key that
// its object already holds (the stock parser keeps the last one silently).
template <class J>
class ConstructeurStrict : public nlohmann::json_sax<J> {
 public:
  using Base = nlohmann::json_sax<J>;
  using typename Base::binary_t;
  using typename Base::number_float_t;
  using typename Base::number_integer_t;
  using typename Base::number_unsigned_t;
  using typename Base::string_t;

  ConstructeurStrict(J& racine, const OptionsAnalyse* options) : racine_(racine), options_(options) {}

  bool null() override { return placer(nullptr); }
  bool boolean(bool v) override { return placer(v); }
  bool number_integer(number_integer_t v) override { return placer(v); }
  bool number_unsigned(number_unsigned_t v) override { return placer(v); }
  bool number_float(number_float_t v, const string_t&) override { return placer(v); }
  bool string(string_t& v) override { return placer(std::move(v)); }
  bool binary(binary_t& v) override { return placer(J::binary(std::move(v))); }

  // Asks doublons_permis about the path of the object being opened. Index 0 is skipped because the
  // root has no key. In {"a":[{"b":{}}]}, opening the innermost object gives "a" from the array's
  // level, "" from the array element's level, then "b" from cle_.
  bool start_object(std::size_t) override {
    bool permis = false;
    if (options_ && options_->doublons_permis) {
      std::vector<std::string> chemin;
      for (size_t i = 1; i < pile_.size(); ++i) chemin.push_back(pile_[i].cle_parent);
      if (!pile_.empty()) chemin.push_back(pile_.back().valeur->is_array() ? std::string() : cle_);
      permis = options_->doublons_permis(chemin);
    }
    // Saved now, because the keys read inside this object will overwrite cle_.
    std::string cle_parent = (!pile_.empty() && pile_.back().valeur->is_object()) ? cle_ : std::string();
    J* o = placer_conteneur(J::object());
    if (!o) return false;
    pile_.push_back({o, {}, permis, std::move(cle_parent)});
    return true;
  }
  bool key(string_t& v) override {
    auto& haut = pile_.back();
    // The set records the key even where repeats are permitted; there the later value overwrites
    // the earlier one in placer_conteneur. Otherwise returning false stops the parse.
    if (!haut.cles.insert(v).second && !haut.doublons_permis) {
      erreur_ = "clé « " + v + " » en double";
      return false;
    }
    cle_ = std::move(v);
    return true;
  }
  bool end_object() override {
    pile_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    std::string cle_parent = (!pile_.empty() && pile_.back().valeur->is_object()) ? cle_ : std::string();
    J* a = placer_conteneur(J::array());
    if (!a) return false;
    pile_.push_back({a, {}, false, std::move(cle_parent)});
    return true;
  }
  bool end_array() override {
    pile_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (erreur_.empty()) {
      std::string quoi = ex.what();
      // "[json.exception.parse_error.101] parse error at line 1, column 4: …"
      auto p = quoi.find("] ");
      if (p != std::string::npos) quoi = quoi.substr(p + 2);
      erreur_ = "JSON invalide (octet " + std::to_string(position) + ") : " + quoi;
    }
    return false;
  }

  const std::string& erreur() const { return erreur_; }

 private:
  struct Niveau {
    // Points into the parent's storage. It stays valid because a parent gains no element while one
    // of its children is open.
    J* valeur;
    std::set<std::string> cles;
    bool doublons_permis = false;
    std::string cle_parent;  // the key this container sits under ("" in an array)
  };

  template <class V>
  bool placer(V&& v) {
    return placer_conteneur(J(std::forward<V>(v))) != nullptr;
  }
  // Puts v at the root, at the end of the open array, or under cle_ in the open object, and
  // returns where it landed so that a container can be filled in place. An empty pile_ means v is
  // the whole document.
  J* placer_conteneur(J v) {
    if (pile_.empty()) {
      racine_ = std::move(v);
      return &racine_;
    }
    J* parent = pile_.back().valeur;
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    J& place = (*parent)[cle_];
    place = std::move(v);
    return &place;
  }

  J& racine_;
  // Null when the caller gave no options: a repeated key is then an error in every object.
  const OptionsAnalyse* options_;
  std::vector<Niveau> pile_;
  std::string cle_;
  std::string erreur_;
};

template <class J>
std::string ecrire(const J& v, Format format) {
  // An indent of -1 puts everything on one line. ensure_ascii is false, so non-ASCII text stays as
  // UTF-8 bytes, which proteger_separateurs needs to find its sequences.
  return v.dump(format == Format::Indente ? 2 : -1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string proteger_separateurs(std::string s) {
  // U+2028 is E2 80 A8, U+2029 is E2 80 A9; they only occur inside strings.
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xE2 && i + 2 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      r += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      r += s[i];
    }
  }
  return r;
}

template <class J>
Resultat<J> analyser(std::string_view texte, int profondeur_max, const OptionsAnalyse* options = nullptr) {
  // The parser takes a NUL byte for the end of the input and would ignore
  // what follows; no JSON text holds one (inside strings it must be escaped),
  // so it is refused here, and the nesting scan below and the parser read the
  // same bytes.
  if (auto nul = texte.find('\0'); nul != std::string_view::npos)
    return erreur("JSON invalide (octet " + std::to_string(nul) + ") : octet nul");
  // Checked on the text, before any value exists: nothing deeper than the
  // limit is ever built, copied or destroyed.
  if (json_trop_imbrique(texte, profondeur_max)) {
    return erreur("JSON trop imbriqué (plus de " + std::to_string(profondeur_max) + " niveaux)");
  }
  J racine;
  ConstructeurStrict<J> constructeur(racine, options);
  // strict = true: only white space may follow the value.
  bool ok = J::sax_parse(texte.begin(), texte.end(), &constructeur,
                         nlohmann::detail::input_format_t::json, true);
  // After a failure racine may be partly built; it is dropped and only the error leaves.
  if (!ok) {
    if (constructeur.erreur().empty()) return erreur("JSON invalide");
    return erreur(constructeur.erreur());
  }
  return racine;
}

}  // namespace

// Counts openers minus closers outside strings and stops at the first opener past limite. With a
// limit of 2, [[1],[2]] passes, since the count falls back to 1 between the inner arrays, and [[[
// fails at its third bracket. Kinds of bracket are not matched; syntax is left to the parser.
bool json_trop_imbrique(std::string_view texte, int limite) {
  int profondeur = 0;
  bool chaine = false, echappe = false;
  for (char c : texte) {
    if (chaine) {
      // A backslash shields just the next character, so in "a\"[" the escaped quote does not end
      // the string and the bracket is not counted.
      if (echappe) echappe = false;
      else if (c == '\\') echappe = true;
      else if (c == '"') chaine = false;
      continue;
    }
    if (c == '"') chaine = true;
    else if (c == '[' || c == '{') {
      if (++profondeur > limite) return true;
    } else if (c == ']' || c == '}') {
      --profondeur;
    }
  }
  return false;
}

Resultat<Json> json_analyser(std::string_view texte, int profondeur_max) {
  return analyser<Json>(texte, profondeur_max);
}

Resultat<Json> json_analyser(std::string_view texte, const OptionsAnalyse& options) {
  int profondeur = options.profondeur_max > 0 ? static_cast<int>(options.profondeur_max) : kProfondeurJsonMax;
  return analyser<Json>(texte, profondeur, &options);
}

Resultat<JsonOrdonne> json_analyser_ordonne(std::string_view texte, int profondeur_max) {
  return analyser<JsonOrdonne>(texte, profondeur_max);
}

std::string json_ecrire(const Json& valeur, Format format) { return ecrire(valeur, format); }
std::string json_ecrire(const JsonOrdonne& valeur, Format format) { return ecrire(valeur, format); }

// The escapes are valid JSON too, so the result parses to the same value as the unescaped text.
std::string json_pour_script(const Json& valeur) {
  return proteger_separateurs(ecrire(valeur, Format::Compact));
}
std::string json_pour_script(const JsonOrdonne& valeur) {
  return proteger_separateurs(ecrire(valeur, Format::Compact));
}

namespace detail_json {

std::string nom_type(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "un booléen";
    case Json::value_t::string: return "un texte";
    // The parser stores 5 as unsigned and -5 as signed; a message names both the same way.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "un nombre entier";
    case Json::value_t::number_float: return "un nombre";
    case Json::value_t::object: return "un objet";
    case Json::value_t::array: return "un tableau";
    default: return "une valeur";
  }
}

// For the path "compte", "un nombre entier" expected and a string received, the text ends with "un
// nombre entier attendu, un texte reçu".
std::string erreur_type(std::string_view chemin, std::string_view attendu, const Json& v) {
  return "type invalide pour « " + std::string(chemin) + " » : " + std::string(attendu) +
         " attendu, " + nom_type(v) + " reçu";
}

}  // namespace detail_json

}  // namespace kaldo
