// A small stand-in for std::expected, for compilers whose standard library
// cannot provide it (clang 14 with libstdc++ 12, used for the fuzz builds).
// It covers the surface the launcher uses; the g++ builds never see it.
#pragma once
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ov {

// Wraps an error so that expected can tell it from a value, even when both have the same type.
template <typename E>
class unexpected {
 public:
  template <typename G = E>
  constexpr explicit unexpected(G&& e) : e_(std::forward<G>(e)) {}
  constexpr const E& error() const& { return e_; }
  constexpr E& error() & { return e_; }
  constexpr E&& error() && { return std::move(e_); }
  bool operator==(const unexpected&) const = default;

 private:
  E e_;
};
// Taking E by value drops const and references, so unexpected(r.error()) deduces the plain error
// type.
template <typename E>
unexpected(E) -> unexpected<E>;

// Thrown by value() on a failed result; it carries its own copy of the error, so it may outlive
// that result.
template <typename E>
class bad_expected_access : public std::exception {
 public:
  explicit bad_expected_access(E e) : e_(std::move(e)) {}
  const char* what() const noexcept override { return "bad expected access"; }
  const E& error() const { return e_; }

 private:
  E e_;
};

// Holds the value at variant index 0 and the error at index 1. Every access goes by index, never
// by type, so T and E may be the same type.
template <typename T, typename E>
class [[nodiscard]] expected {
 public:
  using value_type = T;
  using error_type = E;

  // A default-made result is a success holding T{}, not an error; it exists only where T can be
  // made from nothing.
  constexpr expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // Lets a function return a plain value. The first two conditions keep this template from taking
  // another expected or an unexpected<E> as the value when T could be built from one; those must
  // reach the copy, move and error constructors.
  template <typename U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
           !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>> &&
           std::is_constructible_v<T, U>) constexpr expected(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // G may differ from E as long as E can be built from it.
  template <typename G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <typename G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const { return v_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }
  // On a failed result std::get throws std::bad_variant_access, whereas value() throws
  // bad_expected_access with the error inside. error() on a success throws the variant's exception
  // too.
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr T& value() & {
    if (!has_value()) throw bad_expected_access<E>(error());
    return **this;
  }
  constexpr const T& value() const& {
    if (!has_value()) throw bad_expected_access<E>(error());
    return **this;
  }
  constexpr T&& value() && {
    if (!has_value()) throw bad_expected_access<E>(error());
    return std::move(**this);
  }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  template <typename U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }
  // Runs f only on a success. f must return a result type that can be built from unexpected<E>,
  // because a failure passes through as that type.
  template <typename F>
  constexpr auto and_then(F&& f) const& {
    using R = std::remove_cvref_t<std::invoke_result_t<F, const T&>>;
    return has_value() ? std::invoke(std::forward<F>(f), **this) : R(unexpected<E>(error()));
  }
  // f returns a bare value, which is wrapped here. A void f cannot be wrapped that way, so it is
  // called first and an empty success is returned.
  template <typename F>
  constexpr auto transform(F&& f) const& {
    using U = std::remove_cvref_t<std::invoke_result_t<F, const T&>>;
    if (!has_value()) return expected<U, E>(unexpected<E>(error()));
    if constexpr (std::is_void_v<U>) {
      std::invoke(std::forward<F>(f), **this);
      return expected<U, E>();
    } else {
      return expected<U, E>(std::invoke(std::forward<F>(f), **this));
    }
  }
  template <typename F>
  constexpr auto transform_error(F&& f) const& {
    using G = std::remove_cvref_t<std::invoke_result_t<F, const E&>>;
    if (has_value()) return expected<T, G>(**this);
    return expected<T, G>(unexpected<G>(std::invoke(std::forward<F>(f), error())));
  }
  // The variant compares indexes first, so a value never equals an error, even with equal
  // contents.
  friend bool operator==(const expected& a, const expected& b) { return a.v_ == b.v_; }

 private:
  std::variant<T, E> v_;
};

// With no value to store, a flag and an error member replace the variant. E must be
// default-constructible, since a success still holds an E{}.
template <typename E>
class [[nodiscard]] expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() : has_(true) {}
  template <typename G>
  constexpr expected(const unexpected<G>& u) : has_(false), e_(u.error()) {}
  template <typename G>
  constexpr expected(unexpected<G>&& u) : has_(false), e_(std::move(u).error()) {}

  constexpr bool has_value() const { return has_; }
  constexpr explicit operator bool() const { return has_; }
  constexpr void operator*() const {}
  constexpr void value() const {
    if (!has_) throw bad_expected_access<E>(e_);
  }
  // On a success this returns the default-made error instead of throwing, so has_value() has to be
  // checked first.
  constexpr E& error() & { return e_; }
  constexpr const E& error() const& { return e_; }
  constexpr E&& error() && { return std::move(e_); }
  template <typename F>
  constexpr auto and_then(F&& f) const& {
    using R = std::remove_cvref_t<std::invoke_result_t<F>>;
    return has_ ? std::invoke(std::forward<F>(f)) : R(unexpected<E>(e_));
  }
  template <typename F>
  constexpr auto transform_error(F&& f) const& {
    using G = std::remove_cvref_t<std::invoke_result_t<F, const E&>>;
    if (has_) return expected<void, G>();
    return expected<void, G>(unexpected<G>(std::invoke(std::forward<F>(f), e_)));
  }
  // Two successes are equal without looking at e_; errors are compared only when both sides
  // failed.
  friend bool operator==(const expected& a, const expected& b) { return a.has_ == b.has_ && (a.has_ || a.e_ == b.e_); }

 private:
  bool has_;
  E e_{};
};

}  // namespace ov
