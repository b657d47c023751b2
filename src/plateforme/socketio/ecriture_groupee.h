#pragma once
// A stream layer for the WebSocket transport: the writes made while the
// layer below is still busy with an earlier one are gathered and leave in a
// single write (one system call for many frames) once it is done. A write
// made while nothing is in flight leaves at once, so a lone frame is never
// held back; the writer that knows more frames follow at once may ask for
// them to be gathered all the same (`grouper`), until it says the group is
// complete. Writes complete as soon as they are queued, while what waits
// is under a bound (kEcritureAttenteMax by default); the write that reaches it
// completes only once the layer below has taken what waited, so a peer that
// stops reading stops the writer instead of filling memory (frames the
// WebSocket layer answers by itself, pongs, included). A failure of the
// layer below is reported by the write held then and by those that follow.
//
// Single-threaded: every call and every completion runs on the executor of
// the layer below (the client's receiving thread).
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kaldo::sio {

inline constexpr std::size_t kEcritureAttenteMax = 1u << 20;

template <class Suivant>
class EcritureGroupee {
 public:
  using executor_type = typename Suivant::executor_type;
  using next_layer_type = Suivant;

  template <class... A>
  explicit EcritureGroupee(A&&... a) : suivant_(std::forward<A>(a)...) {}

  executor_type get_executor() noexcept { return suivant_.get_executor(); }
  Suivant& next_layer() noexcept { return suivant_; }
  const Suivant& next_layer() const noexcept { return suivant_; }

  template <class Tampons, class Rappel>
  void async_read_some(const Tampons& tampons, Rappel&& rappel) {
    suivant_.async_read_some(tampons, std::forward<Rappel>(rappel));
  }

  template <class Tampons, class Rappel>
  void async_write_some(const Tampons& tampons, Rappel&& rappel) {
    std::size_t n = 0;
    if (!erreur_) {
      for (auto it = boost::asio::buffer_sequence_begin(tampons); it != boost::asio::buffer_sequence_end(tampons);
           ++it) {
        boost::asio::const_buffer b(*it);
        auto* debut = static_cast<const char*>(b.data());
        attente_.insert(attente_.end(), debut, debut + b.size());
        n += b.size();
      }
      if (!en_vol_ && (!grouper_ || attente_.size() >= attente_max_)) vider();
    }
    if (erreur_ || attente_.size() < attente_max_) {
      boost::asio::post(get_executor(), boost::beast::bind_front_handler(std::forward<Rappel>(rappel), erreur_, n));
      return;
    }
    // The WebSocket layer makes one write at a time: at most one is held.
    auto r = std::make_shared<std::decay_t<Rappel>>(std::forward<Rappel>(rappel));
    retenue_ = [this, r, n](boost::beast::error_code ec) {
      boost::asio::post(get_executor(), boost::beast::bind_front_handler(std::move(*r), ec, n));
    };
  }

  // While on, what is written waits for the group to be complete, even with
  // nothing in flight; off, it leaves (now, if nothing is in flight).
  void grouper(bool oui) {
    grouper_ = oui;
    if (!oui && !en_vol_ && !attente_.empty()) vider();
  }

  // Bound of the bytes waiting behind the write in flight.
  void attente_max(std::size_t octets) { attente_max_ = octets == 0 ? 1 : octets; }

  // Bytes taken and not yet handed to the layer below in full (waiting, or
  // in the write in flight).
  std::size_t en_attente() const noexcept { return attente_.size() + envoi_.size(); }

  // Runs `suite` once everything has gone below (now, if that is already
  // so); a group under way leaves for it.
  void quand_vide(std::function<void()> suite) {
    if (!en_vol_ && attente_.empty()) return suite();
    grouper(false);
    suites_.push_back(std::move(suite));
  }

 private:
  void vider() {
    en_vol_ = true;
    envoi_.swap(attente_);
    attente_.clear();
    boost::asio::async_write(suivant_, boost::asio::buffer(envoi_),
                             [this](boost::beast::error_code ec, std::size_t) {
                               en_vol_ = false;
                               envoi_.clear();
                               if (ec) erreur_ = ec;
                               else if (!attente_.empty() && (!grouper_ || attente_.size() >= attente_max_)) vider();
                               if (retenue_ && (erreur_ || attente_.size() < attente_max_)) {
                                 auto r = std::move(retenue_);
                                 retenue_ = nullptr;
                                 r(erreur_);
                               }
                               if (en_vol_) return;
                               auto suites = std::move(suites_);
                               suites_.clear();
                               for (auto& s : suites) s();
                             });
  }

  Suivant suivant_;
  std::vector<char> attente_, envoi_;
  bool en_vol_ = false, grouper_ = false;
  std::size_t attente_max_ = kEcritureAttenteMax;
  std::function<void(boost::beast::error_code)> retenue_;  // the write held, if any
  boost::beast::error_code erreur_;
  std::vector<std::function<void()>> suites_;
};

// The WebSocket closing handshake ends with a teardown of the layer below:
// only once what was queued before it has left.
template <class Suivant, class Rappel>
void async_teardown(boost::beast::role_type role, EcritureGroupee<Suivant>& flux, Rappel&& rappel) {
  auto r = std::make_shared<std::decay_t<Rappel>>(std::forward<Rappel>(rappel));
  flux.quand_vide([&flux, role, r] {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, flux.next_layer(), std::move(*r));
  });
}

template <class Suivant>
void teardown(boost::beast::role_type role, EcritureGroupee<Suivant>& flux, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, flux.next_layer(), ec);
}

}  // namespace kaldo::sio
