/*
 * Finds a page by key in a sorted table and decompresses its Brotli stream anew on every read. A
 * request path is first normalised into a key, then up to four candidate keys are read in turn
 * until one yields a page. The table holds only views of keys and streams, so the storage behind
 * them must outlive it.
 */
#include "contexte/pages.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "plateforme/url.h"

namespace incorpore {
std::string_view page_demarrage_auto();
std::string_view page_index();
std::string_view page_onglets();
std::string_view page_whatsapp_test();
}  // namespace incorpore

namespace kaldo {

TablePages::TablePages(std::vector<PageStockee> pages) : pages_(std::move(pages)) {}

std::optional<std::string> TablePages::page_lire(std::string_view cle) const {
  if (pages_.empty()) return std::nullopt;
  // Binary search: an entry out of key order could be missed although it is in the table.
  auto it = std::lower_bound(pages_.begin(), pages_.end(), cle,
                             [](const PageStockee& p, std::string_view c) { return p.cle < c; });
  if (it == pages_.end() || it->cle != cle) return std::nullopt;

  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> etat(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!etat) return std::nullopt;
  constexpr std::size_t morceau = 4096;
  std::string sortie;
  // The compressed size is the first guess: 3000 bytes holding a 10000-byte page grow to 6000,
  // then 12000, and are cut to 10000 on success. The minimum of 1 matters because doubling 0 would
  // never grow.
  sortie.resize(std::max<std::size_t>(it->flux.size(), 1));
  std::size_t ecrits = 0;
  std::size_t lus = 0;
  for (;;) {
    // At most one piece of input is offered at a time.
    std::size_t taille = std::min(morceau, it->flux.size() - lus);
    const uint8_t* entree = reinterpret_cast<const uint8_t*>(it->flux.data() + lus);
    std::size_t entree_dispo = taille;
    // Recomputed each round, since the resize below may move the buffer.
    uint8_t* dest = reinterpret_cast<uint8_t*>(sortie.data() + ecrits);
    std::size_t dest_dispo = sortie.size() - ecrits;
    auto r = BrotliDecoderDecompressStream(etat.get(), &entree_dispo, &entree, &dest_dispo,
                                           &dest, nullptr);
    // The decoder lowers entree_dispo by what it consumed: 4096 offered with 96 left adds 4000,
    // and those 96 are offered again.
    lus += taille - entree_dispo;
    ecrits = sortie.size() - dest_dispo;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream make it no valid page stream.
      if (lus != it->flux.size()) return std::nullopt;
      sortie.resize(ecrits);
      return sortie;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      sortie.resize(sortie.size() * 2);
      continue;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      if (lus >= it->flux.size()) return std::nullopt;  // truncated stream
      continue;
    }
    return std::nullopt;  // BROTLI_DECODER_RESULT_ERROR
  }
}

std::vector<std::string> TablePages::empreintes_lire(std::string_view) const { return {}; }

std::string TablePages::cle_pour_chemin(std::string_view chemin) {
  // Only one slash is cut, so "/" becomes empty and then "/index.html".
  if (!chemin.empty() && chemin.back() == '/') chemin.remove_suffix(1);
  std::string decode = utf8_reparer(pourcent_decoder(chemin));
  std::string_view reste = decode;
  if (reste.empty()) reste = "index.html";
  else if (reste.front() == '/') reste.remove_prefix(1);
  // Parts separated by "/" or "\" are joined with "/"; "." and ".." stay.
  std::string cle = "/";
  for (char c : reste) cle += (c == '\\') ? '/' : c;
  return cle;
}

std::optional<std::string> TablePages::servir(std::string_view chemin) const {
  std::string cle = cle_pour_chemin(chemin);
  // "/onglets" misses as it stands and is found as "/onglets.html". A stream that fails to decode
  // is passed over like a missing key.
  for (const std::string& candidat : {cle, cle + ".html", cle + "/index.html",
                                      std::string("/index.html")}) {
    if (auto page = page_lire(candidat)) return page;
  }
  return std::nullopt;
}

TablePages pages_incorporees() {
  // Rows must stay sorted by key for the search in page_lire; insert a new page at its sorted
  // place.
  return TablePages({
      {"/demarrage-auto.html", incorpore::page_demarrage_auto()},
      {"/index.html", incorpore::page_index()},
      {"/onglets.html", incorpore::page_onglets()},
      {"/whatsapp-test.html", incorpore::page_whatsapp_test()},
  });
}

}  // namespace kaldo
