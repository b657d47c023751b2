/*
 * Checks strict JSON reading and the mapping between JSON text and C++ records. A record lists its
 * fields in `champs_json()`, and the reader, the writer and the error paths all work from that
 * list. The strict reader is tried first on raw text: duplicate keys, trailing text, invalid
 * UTF-8, NUL bytes and nesting depth. The record tests then go through `enregistrement_lire` and
 * `enregistrement_ecrire`, which add types, required fields and defaults. Most tests are tables of
 * input and expected outcome, so a new case is usually one more row.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plateforme/enregistrement.h"

using namespace kaldo;

namespace {

// The order of entries in `champs_json()` matters twice: it is the order keys are written in, and
// the position of each value when the record is read from an array, so `["orla.kaldo.test"]` fills
// `subdomain`.
struct Magasin {
  std::string subdomain;
  static auto champs_json() { return std::tuple{champ("subdomain", &Magasin::subdomain)}; }
};

struct Souhait {
  // The trailing underscore avoids the C++ keyword; the JSON key is `auto`, because the name given
  // to `champ` is what counts.
  std::optional<bool> auto_;
  static auto champs_json() { return std::tuple{champ("auto", &Souhait::auto_)}; }
};

// Mixes the kinds of field: required ones (`id`, `temps`), ones that may be missing and keep their
// default (`essais`, `extra`), and `note`, whose key is left out of the output when it holds
// nothing. In array form `note` still occupies the third position, so a `null` must stand there
// for `temps` to land in the fourth.
struct Ligne {
  std::string id;
  uint32_t essais = 0;
  std::optional<std::string> note;
  std::vector<int64_t> temps;
  Json extra;
  static auto champs_json() {
    return std::tuple{champ("id", &Ligne::id), champ("essais", &Ligne::essais, Presence::Facultatif),
                      champ_omis_si_vide("note", &Ligne::note), champ("temps", &Ligne::temps),
                      champ("extra", &Ligne::extra, Presence::Facultatif)};
  }
};

struct File {
  std::vector<Ligne> lignes;
  std::map<std::string, Magasin> par_nom;
  static auto champs_json() {
    return std::tuple{champ("lignes", &File::lignes), champ("par_nom", &File::par_nom)};
  }
};

}  // namespace

TEST(JsonStrict, RefuseDoublonsEtTexteFinalPartout) {
  struct Cas {
    const char* texte;
    bool valide;
  };
  const Cas cas[] = {
      {R"({"a":1})", true},
      {" \n{\"a\":1}\n\t ", true},
      {R"({"a":1,"a":1})", false},
      {R"({"x":{"a":1,"b":2,"a":3}})", false},
      {R"([{"a":1},{"a":2}])", true},  // one key per object, not per document
      {R"([{"a":1,"a":2}])", false},
      {R"({"a":1} x)", false},
      {R"({"a":1}{})", false},
      {"", false},
      {"{", false},
      {"\"\xff\"", false},  // not UTF-8
  };
  for (const auto& c : cas) {
    auto r = json_analyser(c.texte);
    EXPECT_EQ(r.ok(), c.valide) << c.texte;
  }
  auto r = json_analyser(R"({"a":1,"a":2})");
  ASSERT_FALSE(r.ok());
  // The message has to name the repeated key, in guillemets, so that a bad file can be corrected
  // by hand.
  EXPECT_NE(r.erreur().find("« a »"), std::string::npos) << r.erreur();
}

// Puts `dedans` in the innermost array: `imbrique(2, "1")` gives `[[1]]`, and the empty default
// gives `[[]]`.
std::string imbrique(int niveaux, const std::string& dedans = "") {
  return std::string(niveaux, '[') + dedans + std::string(niveaux, ']');
}

TEST(JsonStrict, ProfondeurBorneeAvantToutCopie) {
  // The rows sit on both sides of the limit. With n = 64, 63 arrays around one object make 64
  // levels and pass, while 64 arrays around it make 65 and fail.
  const int n = kProfondeurJsonMax;
  struct Cas {
    std::string texte;
    bool valide;
  } cas[] = {
      {imbrique(n), true},
      {imbrique(n + 1), false},
      {std::string(n - 1, '[') + "{\"a\":1}" + std::string(n - 1, ']'), true},
      {std::string(n, '[') + "{\"a\":1}" + std::string(n, ']'), false},  // objects count too
      // Brackets inside strings are text, escaped quotes included.
      {"[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]", true},
      // What a hostile page sends: 150,000 levels, nothing is built.
      {imbrique(150'000), false},
      {std::string(150'000, '['), false},
  };
  for (const auto& c : cas) {
    auto r = json_analyser(c.texte);
    // Some inputs are 300,000 bytes long, so a failure prints just the first 80.
    EXPECT_EQ(r.ok(), c.valide) << c.texte.substr(0, 80);
    auto o = json_analyser_ordonne(c.texte);
    EXPECT_EQ(o.ok(), c.valide) << c.texte.substr(0, 80);
  }
  auto r = json_analyser(imbrique(n + 1));
  ASSERT_FALSE(r.ok());
  // The limit is spelled out in this text, so changing `kProfondeurJsonMax` means changing the
  // expected message too.
  EXPECT_EQ(r.erreur(), "JSON trop imbriqué (plus de 64 niveaux)");
  // A narrower limit for a given input.
  EXPECT_FALSE(json_analyser(imbrique(3), 2).ok());
}

TEST(JsonStrict, LectureOrdonneeGardeLOrdreEtLesRegles) {
  auto o = json_analyser_ordonne(R"({"z":1,"a":{"y":2,"b":3},"m":[{"k":1,"c":2}]})");
  ASSERT_TRUE(o.ok()) << o.erreur();
  // The order z, a, m must survive at each level; the plain `Json` type would give the keys back
  // sorted.
  EXPECT_EQ(json_ecrire(*o), R"({"z":1,"a":{"y":2,"b":3},"m":[{"k":1,"c":2}]})");
  EXPECT_FALSE(json_analyser_ordonne(R"({"a":1,"b":{"c":1,"c":2}})").ok());
  EXPECT_FALSE(json_analyser_ordonne(R"({"a":1} x)").ok());
}

// What the parser would stop at (a NUL byte) must not hide what follows, and
// the nesting scan must judge the same bytes as the parser.
TEST(JsonStrict, OctetNulRefuseParTousLesLecteurs) {
  using namespace std::string_literals;
  const std::string profond_apres_nul = "[]\0"s + std::string(kProfondeurJsonMax + 1, '[');
  // These are `std::string` values built with the `s` suffix, which keeps the literal's full
  // length. Through a `const char*` each text would end at its first NUL, and `{}\0xx` would be
  // tested as a valid `{}`.
  const std::string cas[] = {
      "{}\0xx"s,
      "{}\0"s,
      "\0{}"s,
      "{\"subdomain\":\"orla\"}\0<html>"s,
      "{\"subdomain\":\"or\0la\"}"s,  // raw NUL inside a string
      "[1,\0 2]"s,
      profond_apres_nul,
  };
  for (const auto& texte : cas) {
    auto strict = json_analyser(texte);
    EXPECT_FALSE(strict.ok()) << testing::PrintToString(texte);
    EXPECT_FALSE(json_analyser_ordonne(texte).ok()) << testing::PrintToString(texte);
    EXPECT_FALSE(enregistrement_lire<Magasin>(texte).ok()) << testing::PrintToString(texte);
  }
  auto r = json_analyser("{}\0xx"s);
  ASSERT_FALSE(r.ok());
  // The offset counts from zero: the braces are bytes 0 and 1, the NUL is byte 2.
  EXPECT_EQ(r.erreur(), "JSON invalide (octet 2) : octet nul");
  // The escaped form is a string like any other.
  auto echappe = enregistrement_lire<Magasin>(R"({"subdomain":"or\u0000la"})");
  ASSERT_TRUE(echappe.ok()) << echappe.erreur();
  EXPECT_EQ(echappe->subdomain, "or\0la"s);
}

TEST(Enregistrement, LecturesDuFichierDeMagasin) {
  struct Cas {
    const char* texte;
    // `nullopt` means the read must fail, which differs from an empty string: `{"subdomain":""}`
    // is read successfully.
    std::optional<std::string> attendu;
  };
  // An unknown key such as `autre` is ignored in object form, but in array form a surplus element
  // is an error, as with `["a","b"]` for this one-field record.
  const Cas cas[] = {
      {R"({"subdomain":"Orla.Kaldo.test"})", "Orla.Kaldo.test"},
      {R"({"subdomain":""})", ""},
      {R"({"subdomain":"orla","autre":[1,{"z":2}]})", "orla"},
      {R"(["orla.kaldo.test"])", "orla.kaldo.test"},
      {"", std::nullopt},
      {"{}", std::nullopt},
      {"[]", std::nullopt},
      {R"(["a","b"])", std::nullopt},
      {R"({"subdomain":3})", std::nullopt},
      {R"({"subdomain":null})", std::nullopt},
      {R"({"subdomain":"a","subdomain":"a"})", std::nullopt},
      {R"({"subdomain":"a"} ,)", std::nullopt},
      {R"("orla")", std::nullopt},
  };
  for (const auto& c : cas) {
    auto r = enregistrement_lire<Magasin>(c.texte);
    if (c.attendu) {
      // ASSERT rather than EXPECT, since the next line dereferences `r`, which holds no record
      // after a failed read.
      ASSERT_TRUE(r.ok()) << c.texte << " : " << r.erreur();
      EXPECT_EQ(r->subdomain, *c.attendu);
    } else {
      EXPECT_FALSE(r.ok()) << c.texte;
    }
  }
}

TEST(Enregistrement, OptionnelAbsentNulOuTypeFaux) {
  struct Cas {
    const char* texte;
    bool valide;
    std::optional<bool> attendu;
  };
  // Missing and `null` both give an empty optional, but a value of another type is refused instead
  // of being treated as empty: neither `"oui"` nor `1` is converted to a bool.
  const Cas cas[] = {
      {"{}", true, std::nullopt},          {R"({"auto":null})", true, std::nullopt},
      {R"({"auto":false})", true, false},  {"[true]", true, true},
      {"[]", true, std::nullopt},          {R"({"auto":"oui"})", false, std::nullopt},
      {R"({"auto":1})", false, std::nullopt},
  };
  for (const auto& c : cas) {
    auto r = enregistrement_lire<Souhait>(c.texte);
    ASSERT_EQ(r.ok(), c.valide) << c.texte;
    if (c.valide) {
      EXPECT_EQ(r->auto_, c.attendu) << c.texte;
    }
  }
}

TEST(Enregistrement, EcritureDansLOrdreDeclareEtFormats) {
  EXPECT_EQ(enregistrement_ecrire(Souhait{true}, Format::Indente), "{\n  \"auto\": true\n}");
  EXPECT_EQ(enregistrement_ecrire(Magasin{"orla.kaldo.test"}, Format::Indente),
            "{\n  \"subdomain\": \"orla.kaldo.test\"\n}");

  Ligne l;
  l.id = "z";  // keys declared z-ish order: id, essais, (note omitted), temps, extra
  l.essais = 2;
  l.temps = {3, -1};
  // Parsed as b then a, yet expected below as a then b: declared order applies to the record's own
  // fields, while a free `Json` value sorts its keys.
  l.extra = Json::parse(R"({"b":1,"a":2})");
  EXPECT_EQ(enregistrement_ecrire(l, Format::Compact),
            R"({"id":"z","essais":2,"temps":[3,-1],"extra":{"a":2,"b":1}})");
  l.note = "x";
  EXPECT_EQ(enregistrement_ecrire(l), R"({"id":"z","essais":2,"note":"x","temps":[3,-1],"extra":{"a":2,"b":1}})");
  // Invalid UTF-8 in a member never throws.
  EXPECT_EQ(enregistrement_ecrire(Magasin{"a\xff"}), "{\"subdomain\":\"a\xEF\xBF\xBD\"}");
}

TEST(Enregistrement, ImbriqueAllerRetourEtErreursLocalisees) {
  File f;
  Ligne a;
  a.id = "1";
  a.temps = {1};
  f.lignes = {a};
  f.par_nom["x"] = Magasin{"x.kaldo.test"};
  auto texte = enregistrement_ecrire(f);
  auto relu = enregistrement_lire<File>(texte);
  ASSERT_TRUE(relu.ok()) << relu.erreur();
  // The records define no equality operator, so the round trip is judged by writing the reread
  // value again and comparing texts.
  EXPECT_EQ(enregistrement_ecrire(*relu), texte);

  struct Cas {
    const char* texte;
    const char* dans_erreur;
  };
  // Each error must carry the path to the faulty value, with indexes for arrays and the key for
  // maps. 4294967296 is 2^32, one more than a `uint32_t` can hold, and must be refused rather than
  // wrap to 0.
  const Cas cas[] = {
      {R"({"lignes":[{"id":"1","temps":[1.5]}],"par_nom":{}})", "lignes[0].temps[0]"},
      {R"({"lignes":[{"id":"1","essais":-1,"temps":[]}],"par_nom":{}})", "lignes[0].essais"},
      {R"({"lignes":[{"id":"1","essais":4294967296,"temps":[]}],"par_nom":{}})", "lignes[0].essais"},
      {R"({"lignes":[{"temps":[]}],"par_nom":{}})", "lignes[0].id"},
      {R"({"lignes":[],"par_nom":{"k":{"subdomain":1}}})", "par_nom.k.subdomain"},
  };
  for (const auto& c : cas) {
    auto r = enregistrement_lire<File>(c.texte);
    ASSERT_FALSE(r.ok()) << c.texte;
    EXPECT_NE(r.erreur().find(c.dans_erreur), std::string::npos) << r.erreur();
  }
  // Array form with a nested record in array form, a defaulted field left out.
  auto r = enregistrement_lire<File>(R"([[["7",1,null,[]]],{}])");
  // The outer positions are `lignes` and `par_nom`. The inner array gives id "7", essais 1, an
  // empty note and empty temps; the fifth position, `extra`, is absent and stays null.
  ASSERT_TRUE(r.ok()) << r.erreur();
  ASSERT_EQ(r->lignes.size(), 1u);
  EXPECT_EQ(r->lignes[0].id, "7");
  EXPECT_EQ(r->lignes[0].essais, 1u);
  EXPECT_TRUE(r->lignes[0].extra.is_null());
}

TEST(Enregistrement, ScriptSansSeparateursDeLigne) {
  Json v = std::string("a\u2028b\u2029c");
  // JSON allows U+2028 and U+2029 raw in strings, but older JavaScript treats them as line ends,
  // which would break a string literal in a script. Each becomes a six-character escape.
  EXPECT_EQ(json_pour_script(v), "\"a\\u2028b\\u2029c\"");
  EXPECT_EQ(json_pour_script(Json("</script>")), "\"</script>\"");
}

TEST(JsonStrict, CartesOuLaDerniereCleGagneEtProfondeurBornee) {
  OptionsAnalyse options;
  // The predicate receives the path of the object holding the repeated key. Comparing the whole
  // path, not just its last name, limits the exception to `chats` directly under the root.
  options.doublons_permis = [](const std::vector<std::string>& chemin) {
    return chemin == std::vector<std::string>{"chats"};
  };
  auto v = json_analyser(R"({"chats":{"a":1,"b":2,"a":3},"seq":1})", options);
  ASSERT_TRUE(v.ok()) << v.erreur();
  EXPECT_EQ((*v)["chats"]["a"], 3);
  // Anywhere else a key given twice stays an error: at the root, inside a
  // value of the map, and in an object of the same name deeper down.
  for (const char* texte : {R"({"chats":{},"seq":1,"seq":2})", R"({"chats":{"a":{"x":1,"x":2}}})",
                            R"({"l":[{"chats":{"a":1,"a":2}}]})"}) {
    auto r = json_analyser(texte, options);
    ASSERT_FALSE(r.ok()) << texte;
    EXPECT_NE(r.erreur().find("en double"), std::string::npos) << r.erreur();
  }

  OptionsAnalyse bornee;
  bornee.profondeur_max = 3;
  EXPECT_TRUE(json_analyser("[[[1]]]", bornee).ok());
  // Four levels: two arrays, the object, then the array under `a`, one more than the limit of 3.
  // The message quotes the limit in force, not the default.
  auto trop = json_analyser(R"([[{"a":[]}]])", bornee);
  ASSERT_FALSE(trop.ok());
  EXPECT_EQ(trop.erreur(), "JSON trop imbriqué (plus de 3 niveaux)");
  // Without a limit of its own the parse keeps the usual one.
  EXPECT_TRUE(json_analyser(std::string(kProfondeurJsonMax, '[') + std::string(kProfondeurJsonMax, ']'),
                            OptionsAnalyse{}).ok());
  EXPECT_FALSE(json_analyser(std::string(kProfondeurJsonMax + 1, '[') + std::string(kProfondeurJsonMax + 1, ']'),
                             OptionsAnalyse{}).ok());
}
