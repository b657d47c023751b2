// The WebSocket transport's write layer over a layer below that takes a write
// only when the test says so (a peer that reads when it pleases).
#include "plateforme/socketio/ecriture_groupee.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using kaldo::sio::EcritureGroupee;

// Keeps each write pending until `prendre` completes it.
class CoucheLente {
 public:
  using executor_type = asio::io_context::executor_type;
  explicit CoucheLente(asio::io_context& ioc) : ioc_(ioc) {}
  executor_type get_executor() { return ioc_.get_executor(); }

  template <class Tampons, class Rappel>
  void async_write_some(const Tampons& tampons, Rappel&& rappel) {
    std::string recu;
    for (auto it = asio::buffer_sequence_begin(tampons); it != asio::buffer_sequence_end(tampons); ++it) {
      asio::const_buffer b(*it);
      recu.append(static_cast<const char*>(b.data()), b.size());
    }
    ecritures.push_back(recu);
    auto r = std::make_shared<std::decay_t<Rappel>>(std::forward<Rappel>(rappel));
    en_cours_ = [this, r, n = recu.size()](beast::error_code ec) {
      asio::post(ioc_, beast::bind_front_handler(std::move(*r), ec, ec ? 0 : n));
    };
  }
  template <class Tampons, class Rappel>
  void async_read_some(const Tampons&, Rappel&&) {}

  bool occupee() const { return static_cast<bool>(en_cours_); }
  // Completes the write in progress.
  void prendre(beast::error_code ec = {}) {
    auto f = std::move(en_cours_);
    en_cours_ = nullptr;
    f(ec);
  }

  std::vector<std::string> ecritures;  // as the layer below received them

 private:
  asio::io_context& ioc_;
  std::function<void(beast::error_code)> en_cours_;
};

// A write's completion, once it has come.
struct Fin {
  std::optional<beast::error_code> ec;
  size_t n = 0;
};

struct Banc {
  asio::io_context ioc;
  EcritureGroupee<CoucheLente> flux{ioc};
  CoucheLente& dessous = flux.next_layer();

  Fin& ecrire(const std::string& texte) {
    fins.emplace_back(std::make_unique<Fin>());
    Fin* f = fins.back().get();
    flux.async_write_some(asio::buffer(texte), [f](beast::error_code ec, size_t n) {
      f->ec = ec;
      f->n = n;
    });
    executer();
    return *f;
  }
  void prendre(beast::error_code ec = {}) {
    dessous.prendre(ec);
    executer();
  }
  void executer() {
    ioc.restart();  // it stops each time it runs out of work
    ioc.poll();
  }
  std::vector<std::unique_ptr<Fin>> fins;
};

// Writes made while one is in flight leave together once it is done; they
// complete at once while what waits is under the bound, and the one that
// reaches the bound is held until the layer below has taken what waited.
TEST(EcritureGroupee, RegroupeEtRetientAuDelaDeLaBorne) {
  Banc b;
  b.flux.attente_max(10);
  auto& seule = b.ecrire("abc");
  EXPECT_EQ(b.dessous.ecritures, std::vector<std::string>{"abc"});  // a lone write leaves at once
  ASSERT_TRUE(seule.ec.has_value());
  EXPECT_FALSE(*seule.ec);
  EXPECT_EQ(seule.n, 3u);

  auto& sous_la_borne = b.ecrire("defg");
  EXPECT_TRUE(sous_la_borne.ec.has_value());
  auto& a_la_borne = b.ecrire("hijklm");  // 10 bytes waiting
  EXPECT_FALSE(a_la_borne.ec.has_value());
  EXPECT_EQ(b.dessous.ecritures.size(), 1u);

  b.prendre();
  EXPECT_EQ(b.dessous.ecritures, (std::vector<std::string>{"abc", "defghijklm"}));
  ASSERT_TRUE(a_la_borne.ec.has_value());
  EXPECT_FALSE(*a_la_borne.ec);
  EXPECT_EQ(a_la_borne.n, 6u);

  // A single write over the bound, with nothing in flight, leaves whole.
  b.prendre();
  EXPECT_FALSE(b.dessous.occupee());
  auto& grande = b.ecrire(std::string(25, 'z'));
  EXPECT_TRUE(grande.ec.has_value());
  EXPECT_EQ(b.dessous.ecritures.back(), std::string(25, 'z'));
}

// A failure of the layer below reaches the write held at the time, and every
// write after it.
TEST(EcritureGroupee, EchecDeLaCoucheDessousRenduALEcritureRetenue) {
  Banc b;
  b.flux.attente_max(4);
  b.ecrire("a");
  auto& retenue = b.ecrire("bcdef");
  EXPECT_FALSE(retenue.ec.has_value());
  b.prendre(asio::error::broken_pipe);
  ASSERT_TRUE(retenue.ec.has_value());
  EXPECT_EQ(*retenue.ec, asio::error::broken_pipe);
  auto& apres = b.ecrire("g");
  ASSERT_TRUE(apres.ec.has_value());
  EXPECT_EQ(*apres.ec, asio::error::broken_pipe);
  EXPECT_EQ(b.dessous.ecritures, std::vector<std::string>{"a"});
  EXPECT_FALSE(b.dessous.occupee());
}

// Frames the writer knows to follow one another wait for their group to be
// complete, even with nothing in flight, and leave in one write; a wait for
// everything to have gone below completes the group; and a group that
// reaches the bound leaves all the same, lest the writer wait on itself.
TEST(EcritureGroupee, UnGroupeAttendDEtreCompletPuisPartEnUneFois) {
  Banc b;
  b.flux.grouper(true);
  auto& premiere = b.ecrire("abc");
  b.ecrire("def");
  EXPECT_TRUE(premiere.ec.has_value());
  EXPECT_TRUE(b.dessous.ecritures.empty());
  b.flux.grouper(false);
  EXPECT_EQ(b.dessous.ecritures, std::vector<std::string>{"abcdef"});
  b.prendre();

  b.flux.grouper(true);
  b.ecrire("g");
  bool vide = false;
  b.flux.quand_vide([&] { vide = true; });
  EXPECT_FALSE(vide);
  EXPECT_EQ(b.dessous.ecritures.back(), "g");
  b.prendre();
  EXPECT_TRUE(vide);

  b.flux.attente_max(4);
  b.flux.grouper(true);
  b.ecrire("hi");
  auto& a_la_borne = b.ecrire("jk");
  EXPECT_EQ(b.dessous.ecritures.back(), "hijk");
  EXPECT_TRUE(a_la_borne.ec.has_value());
}

}  // namespace
