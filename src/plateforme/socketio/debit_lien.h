#pragma once
// What a TCP link carries toward the peer, measured from what the peer
// acknowledged as the kernel counts it, and only while the link set the
// pace: over the stretches in which the kernel held bytes it could not send
// yet. How fast the kernel takes writes says nothing of it (it takes hundreds
// of kilobytes at once, growing its buffer as it goes), nor does a stretch in
// which the kernel had nothing waiting (an idle link carries nothing, however
// fast it is).
//
// Those stretches are summed into slices of a second of busy time, and the
// rate is the least of the last slices (within a few seconds): the
// acknowledgements that come in a burst (buffers along the way filling or
// emptying at once) raise one slice, not the rate; the rate falls with the
// first slice of a slower link, and rises once the slower slices are old.
// Single-threaded; the times are given, so that a test sets them.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "plateforme/socketio/file_noyau.h"

namespace kaldo::sio {

class DebitLien {
 public:
  using Stable = std::chrono::steady_clock;

  // How long a slice's busy time is, how many slices are kept and how many
  // make a measure, how old a slice may be, and the longest gap between two
  // looks that still counts as one busy stretch (longer, the program was not
  // looking: what came meanwhile is not told apart).
  static constexpr std::chrono::microseconds TRANCHE{1'000'000};
  static constexpr size_t TRANCHES_MAX = 4, TRANCHES_MIN = 2;
  static constexpr std::chrono::milliseconds FENETRE{6000};
  static constexpr std::chrono::milliseconds ECART_MAX{150};

  // A look at the kernel at `t`.
  void noter(Stable::time_point t, const FileNoyau& k);

  // Bytes a second, once measured.
  std::optional<uint64_t> debit() const;

 private:
  struct Tranche {
    Stable::time_point fin;  // when it was complete
    uint64_t octets = 0;     // acknowledged over its stretches
    uint64_t us = 0;         // their length
  };
  std::deque<Tranche> tranches_;  // the last ones complete
  Tranche en_cours_;
  std::optional<FileNoyau> vu_;  // the kernel at the last look
  Stable::time_point quand_{};
};

}  // namespace kaldo::sio
