#pragma once
// A plain (re, im) pair with the textbook arithmetic. std::complex is avoided
// on purpose: its operator* follows C99 Annex G (NaN/inf recovery through a
// library call), which is slower and gives other results than the
// (xu - yv) + (xv + yu)i rule every kernel is specified with.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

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

// Where amplitudes start: at a cache line, so that no 64-byte vector of the
// kernels straddles two lines; from 4 MiB up at a 2 MiB (huge page) boundary.
inline std::size_t amplitude_alignment(std::size_t bytes) {
    return bytes >= (std::size_t{4} << 20) ? std::size_t{2} << 20 : 64;
}

}  // namespace lumo::core

// Amplitudes live in std::vector<Complex<T>> throughout (states, NumPy
// hand-overs, GPU uploads); the default allocator would place them 16 bytes
// into a cache line, which costs the 64-byte kernels up to half their speed.
// This allocator is the default one with that alignment.
template <class T>
struct std::allocator<lumo::core::Complex<T>> {
    using value_type = lumo::core::Complex<T>;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using propagate_on_container_move_assignment = std::true_type;
    using is_always_equal = std::true_type;

    constexpr allocator() noexcept = default;
    template <class U>
    constexpr allocator(const allocator<U>&) noexcept {}

    value_type* allocate(std::size_t n) {
        if (n > max_size()) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(value_type);
        return static_cast<value_type*>(::operator new(bytes, std::align_val_t{lumo::core::amplitude_alignment(bytes)}));
    }
    void deallocate(value_type* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(value_type);
        ::operator delete(p, std::align_val_t{lumo::core::amplitude_alignment(bytes)});
    }
    constexpr std::size_t max_size() const noexcept { return PTRDIFF_MAX / sizeof(value_type); }

    friend constexpr bool operator==(const allocator&, const allocator&) noexcept { return true; }
};
