#pragma once
// The local pages, carried inside the program as Brotli streams and served by
// the shell at the local origin.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kaldo {

struct PageStockee {
  std::string_view cle;   // "/index.html": the file name with a leading "/"
  std::string_view flux;  // one complete Brotli stream, referenced
};

class TablePages {
 public:
  TablePages() = default;
  // `pages` in key byte order; the streams are referenced, never copied.
  explicit TablePages(std::vector<PageStockee> pages);

  // The shell's preparation call: nothing to do.
  void preparer() const {}

  // The page's bytes, decompressed anew, or nothing when the key is not in the
  // table (keys are exact, case included) or its stream does not decode.
  std::optional<std::string> page_lire(std::string_view cle) const;

  // Every entry, in table order, still compressed.
  std::span<const PageStockee> pages_lister() const { return pages_; }

  // Content-security hashes for a page: none in this program.
  std::vector<std::string> empreintes_lire(std::string_view cle) const;

  // What the local origin answers for the path of a requested address (as it
  // stands in the address, percent-escapes included): the first page found
  // among the path's key, the key + ".html", the key + "/index.html" and
  // "/index.html". Nothing only when even "/index.html" is missing.
  std::optional<std::string> servir(std::string_view chemin) const;

  // The key tried first for a path (exposed for tests).
  static std::string cle_pour_chemin(std::string_view chemin);

 private:
  std::vector<PageStockee> pages_;
};

// The four pages built into the program.
TablePages pages_incorporees();

}  // namespace kaldo
