/*
 * Turns successive looks at the kernel's counters into a rate: `noter` adds each busy gap to the
 * slice under way, `debit` reads the finished ones.
 */
#include "plateforme/socketio/debit_lien.h"

#include <algorithm>

namespace kaldo::sio {

void DebitLien::noter(Stable::time_point t, const FileNoyau& k) {
  if (vu_ && vu_->non_envoyes > 0 && k.non_envoyes > 0 && t >= quand_ && t - quand_ <= ECART_MAX) {
    // A count lower than the last one adds zero instead of wrapping around.
    en_cours_.octets += k.acquittes - std::min(k.acquittes, vu_->acquittes);
    en_cours_.us += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t - quand_).count());
    if (en_cours_.us >= static_cast<uint64_t>(TRANCHE.count())) {
      en_cours_.fin = t;
      tranches_.push_back(en_cours_);
      en_cours_ = {};
      if (tranches_.size() > TRANCHES_MAX) tranches_.pop_front();
    }
  }
  quand_ = t;
  vu_ = k;
  while (!tranches_.empty() && t - tranches_.front().fin > FENETRE) tranches_.pop_front();
}

std::optional<uint64_t> DebitLien::debit() const {
  if (tranches_.size() < TRANCHES_MIN) return std::nullopt;
  uint64_t d = UINT64_MAX;
  // 1,500,000 bytes over 1,200,000 us make 1,250,000 a second.
  for (const auto& t : tranches_) d = std::min(d, t.octets * 1'000'000 / std::max<uint64_t>(t.us, 1));
  return d;
}

}  // namespace kaldo::sio
