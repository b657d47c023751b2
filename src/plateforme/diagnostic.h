#pragma once
// Diagnostics: one line each on standard error, nothing else (no time stamp,
// no level, no log file).
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kaldo {

// Writes `ligne` followed by a newline, in one write, so lines of several
// threads never mix. The line stays one line whatever it holds: its control
// characters and the bytes that are not UTF-8 are written escaped, as
// `citation` does, and past LIGNE_OCTETS_MAX bytes it is cut the same way.
void diagnostic(std::string_view ligne);

// Outside text quoted in a diagnostic (a gateway's or a page's text, a file's
// content, a reader's error naming a file's value, an address, a name) keeps at
// most this many bytes.
inline constexpr size_t CITATION_OCTETS_MAX = 300;
// A whole line, whatever it quotes.
inline constexpr size_t LIGNE_OCTETS_MAX = 8'192;

// `texte` as a line quotes it, the one way outside text goes into a line:
// every control character (U+0000 to U+001F, U+007F to U+009F) and the line
// and paragraph separators (U+2028, U+2029) written "\uXXXX", every byte
// that is not part of a well-formed UTF-8 character written "\xHH"; the
// result cut to at most `max` bytes, never inside a character nor an escape,
// and then followed by "… [coupé, N octets]" (N the length of `texte`).
// Plain text of at most `max` bytes comes back unchanged.
std::string citation(std::string_view texte, size_t max = CITATION_OCTETS_MAX);

// The cut of `citation` alone, for a text that a JSON writer escapes on its
// way into a line.
std::string citation_coupee(std::string_view texte, size_t max = CITATION_OCTETS_MAX);

// A broken invariant: one line on standard error (made one line as by
// `diagnostic`), then the process ends at once, whatever the thread.
[[noreturn]] void invariant_rompu(std::string_view ligne);

// Tests: every line also goes to `observateur` (empty function: stop).
void diagnostic_observer(std::function<void(std::string_view)> observateur);

}  // namespace kaldo
