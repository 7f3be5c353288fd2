// Measurement and reset against the plain four-sweep collapse (sum P(q = 1),
// zero the other half, sum the norm, scale; for a reset then swap the halves)
// bit for bit: outcomes, amplitudes including signed zeros and NaN, and the
// generator position, for every qubit, both precisions, states below and
// above the pool threshold, and degenerate states.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/rng.hpp"
#include "core/statevector.hpp"
#include "simulator/measurement.hpp"

using lumo::core::ChaCha12Rng;
using lumo::core::Complex;
using lumo::core::StateVector;
using namespace lumo::simulator;

namespace {

bool bit(std::uint64_t x, std::size_t q) { return q < 64 && ((x >> q) & 1U) != 0; }

template <class T>
std::uint8_t plain_collapse(StateVector<T>& sv, std::size_t q, ChaCha12Rng& rng) {
    auto& amps = sv.amplitudes();
    double p1 = 0.0;
    for (std::size_t i = 0; i < amps.size(); ++i)
        if (bit(i, q)) p1 += static_cast<double>(amps[i].re * amps[i].re + amps[i].im * amps[i].im);
    const bool one = rng.next_f64() < p1;
    for (std::size_t i = 0; i < amps.size(); ++i)
        if (bit(i, q) != one) amps[i] = Complex<T>{};
    double s = 0.0;
    for (const auto& a : amps) {
        const double re = a.re, im = a.im;
        s += re * re + im * im;
    }
    if (s > 0.0) {
        const T f = static_cast<T>(1.0 / std::sqrt(s));
        for (auto& a : amps) {
            a.re *= f;
            a.im *= f;
        }
    }
    return one ? 1 : 0;
}

template <class T>
void plain_reset(StateVector<T>& sv, std::size_t q, ChaCha12Rng& rng) {
    if (plain_collapse(sv, q, rng) == 0) return;
    auto& amps = sv.amplitudes();
    const std::size_t h = std::size_t{1} << q;
    for (std::size_t i = 0; i < amps.size(); ++i)
        if ((i & h) == 0) std::swap(amps[i], amps[i + h]);
}

template <class T>
bool same_bits(const StateVector<T>& a, const StateVector<T>& b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex<T>)) == 0;
}

// Random amplitudes, optionally scaled far down (f32 subnormals: the factor
// 1/sqrt(s) then overflows to inf, and 0 * inf gives NaN), or with zeros and a NaN.
template <class T>
StateVector<T> random_state(std::size_t n, std::uint64_t seed, int kind) {
    StateVector<T> sv(n);
    auto rng = ChaCha12Rng::seed_from_u64(seed);
    for (auto& a : sv.amplitudes()) {
        a.re = static_cast<T>(rng.next_f64() - 0.5);
        a.im = static_cast<T>(rng.next_f64() - 0.5);
        if (kind == 1) {
            const T tiny = sizeof(T) == 4 ? T(1e-41f) : T(1e-160);
            a.re *= tiny;
            a.im *= -tiny;
        }
        if (kind == 2 && rng.next_u32() % 3 == 0) a = Complex<T>{T(-0.0), T(0.0)};
    }
    if (kind == 2) sv.amplitudes()[1].im = std::numeric_limits<T>::quiet_NaN();
    if (kind == 3) {
        for (auto& a : sv.amplitudes()) a = Complex<T>{};
    }
    return sv;
}

template <class T>
class Collapse : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(Collapse, Precisions);

TYPED_TEST(Collapse, MatchesThePlainSweepsBitForBit) {
    using T = TypeParam;
    for (std::size_t n : {1u, 3u, 6u, 14u}) {
        for (int kind = 0; kind < 4; ++kind) {
            for (std::size_t q = 0; q < n; ++q) {
                for (std::uint64_t seed = 0; seed < (n > 6 ? 2u : 6u); ++seed) {
                    const std::string ctx = "n=" + std::to_string(n) + " kind=" + std::to_string(kind) +
                                            " q=" + std::to_string(q) + " seed=" + std::to_string(seed);
                    const StateVector<T> start = random_state<T>(n, 100 * seed + q + 7 * n, kind);
                    auto want = start, got = start;
                    auto r1 = ChaCha12Rng::seed_from_u64(seed), r2 = ChaCha12Rng::seed_from_u64(seed);
                    EXPECT_EQ(measure_qubit_inplace(got, q, r2), plain_collapse(want, q, r1)) << ctx;
                    EXPECT_TRUE(same_bits(got, want)) << ctx;
                    auto want_r = start, got_r = start;
                    plain_reset(want_r, q, r1);
                    reset_qubit(got_r, q, r2);
                    EXPECT_TRUE(same_bits(got_r, want_r)) << ctx;
                    EXPECT_EQ(r1.word_position(), r2.word_position()) << ctx;
                }
            }
        }
    }
}

// A qubit beyond the register (a direct call; the executor checks first)
// keeps everything as outcome 0 and still draws once.
TYPED_TEST(Collapse, QubitBeyondTheRegister) {
    using T = TypeParam;
    for (std::size_t q : {3u, 63u, 64u, 200u}) {
        const StateVector<T> start = random_state<T>(3, q, 0);
        auto want = start, got = start;
        auto r1 = ChaCha12Rng::seed_from_u64(1), r2 = ChaCha12Rng::seed_from_u64(1);
        EXPECT_EQ(measure_qubit_inplace(got, q, r2), plain_collapse(want, q, r1));
        EXPECT_TRUE(same_bits(got, want)) << q;
        reset_qubit(got, q, r2);
        plain_collapse(want, q, r1);  // outcome 0: the plain reset does not swap
        EXPECT_TRUE(same_bits(got, want)) << q;
        EXPECT_EQ(r1.word_position(), r2.word_position());
    }
}

}  // namespace
