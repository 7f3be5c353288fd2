#pragma once
// A plain (re, im) pair with the textbook arithmetic. std::complex is avoided
// on purpose: its operator* follows C99 Annex G (NaN/inf recovery through a
// library call), which is slower and gives other results than the
// (xu - yv) + (xv + yu)i rule every kernel is specified with.

#include <array>

namespace lumo::core {

template <class T>
struct Complex {
    T re{};
    T im{};

    friend constexpr Complex operator+(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
    friend constexpr Complex operator-(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
    friend constexpr Complex operator*(Complex a, Complex b) {
        return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
    }
    friend constexpr Complex operator*(T s, Complex a) { return {s * a.re, s * a.im}; }
    friend constexpr bool operator==(Complex a, Complex b) = default;
    constexpr Complex conj() const { return {re, -im}; }
    constexpr T norm_sq() const { return re * re + im * im; }
};

using C64 = Complex<double>;
using C32 = Complex<float>;

// Row-major 2x2 (m00, m01, m10, m11) and 4x4 matrices.
template <class T>
using Mat2 = std::array<Complex<T>, 4>;
template <class T>
using Mat4 = std::array<Complex<T>, 16>;

static_assert(sizeof(C64) == 16 && sizeof(C32) == 8, "layout must match complex128/complex64");

}  // namespace lumo::core
