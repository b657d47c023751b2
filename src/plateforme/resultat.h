/*
 * Lets a function return either its value or `erreur(...)` from the same body, since both convert
 * implicitly to Resultat. Callers test the result before reading it: with a value type, asking for
 * the side not held throws std::bad_variant_access.
 */
#pragma once
// Failures are values: a Resultat holds either the value or the error.
#include <string>
#include <utility>
#include <variant>

namespace kaldo {

template <class E>
struct Erreur {
  E valeur;
};
template <class E>
Erreur(E) -> Erreur<E>;
inline Erreur<std::string> erreur(std::string texte) { return {std::move(texte)}; }

template <class T, class E = std::string>
class Resultat {
 public:
  // Alternatives are chosen by index because T and E may be the same type, as in
  // Resultat<std::string>.
  Resultat(T v) : etat_(std::in_place_index<0>, std::move(v)) {}
  template <class F>
  Resultat(Erreur<F> e) : etat_(std::in_place_index<1>, E(std::move(e.valeur))) {}

  bool ok() const { return etat_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& valeur() & { return std::get<0>(etat_); }
  const T& valeur() const& { return std::get<0>(etat_); }
  T&& valeur() && { return std::get<0>(std::move(etat_)); }
  const E& erreur() const { return std::get<1>(etat_); }
  T* operator->() { return &valeur(); }
  const T* operator->() const { return &valeur(); }
  T& operator*() & { return valeur(); }
  const T& operator*() const& { return valeur(); }

 private:
  std::variant<T, E> etat_;
};

// A result with no value: success, or the error.
template <class E>
class Resultat<void, E> {
 public:
  Resultat() = default;
  template <class F>
  Resultat(Erreur<F> e) : erreur_(E(std::move(e.valeur))), echec_(true) {}

  bool ok() const { return !echec_; }
  explicit operator bool() const { return ok(); }
  // Unlike the general template, this does not throw on success: it returns the
  // default-constructed E.
  const E& erreur() const { return erreur_; }

 private:
  E erreur_{};
  bool echec_ = false;
};

}  // namespace kaldo
