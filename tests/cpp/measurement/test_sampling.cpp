/*
 * Checks that sampling from a state vector follows one cumulative-sum rule: each shot takes one
 * uniform draw and picks the first cumulative entry strictly above it. Local helpers rebuild that
 * cumulative list and search, and format indices as bit strings. Each test can then replay the
 * same seed through the reference and compare both the counts and where the generator ends up.
 * Typed tests repeat every check for double and float states, and further tests cover key formats,
 * in-place single-qubit measurement and reset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/gates.hpp"
#include "core/rng.hpp"
#include "core/statevector.hpp"
#include "simulator/measurement.hpp"

using lumo::core::ChaCha12Rng;
using lumo::core::Complex;
using lumo::core::StateVector;
using namespace lumo::simulator;

namespace {

template <class T>
StateVector<T> state_with(std::size_t n, const std::vector<Complex<T>>& amps) {
    // The whole amplitude vector is replaced after construction; every caller here passes 2^n
    // entries to match n qubits.
    StateVector<T> sv(n);
    sv.amplitudes() = amps;
    return sv;
}

// Amplitudes with probabilities 0.1, 0, 0.2, 0.05, 0.3, 0, 0.15, 0.2 and
// mixed phases; zero-probability states must never be drawn.
template <class T>
StateVector<T> three_qubit_state() {
    const double p[8] = {0.1, 0, 0.2, 0.05, 0.3, 0, 0.15, 0.2};
    std::vector<Complex<T>> amps(8);
    for (std::size_t i = 0; i < 8; ++i) {
        // Each index gets a different phase, so a sampler that used anything but |a|^2 would
        // disagree; the magnitude sqrt(p) makes |a|^2 equal p up to rounding in T.
        const double r = std::sqrt(p[i]), phase = 0.7 * static_cast<double>(i);
        amps[i] = {static_cast<T>(r * std::cos(phase)), static_cast<T>(r * std::sin(phase))};
    }
    return state_with<T>(3, amps);
}

// The documented rule, written out: 32-bit terms for 32-bit states, 64-bit
// running sum, last entry 1.0; outcome = first entry strictly above u.
template <class T>
std::vector<double> reference_cdf(const StateVector<T>& sv) {
    std::vector<double> cdf;
    double acc = 0.0;
    for (const auto& a : sv.amplitudes()) {
        // The square is formed in T before widening, so for float states each term is rounded to
        // float first, and only the running sum is kept in double.
        const T term = a.re * a.re + a.im * a.im;
        acc += static_cast<double>(term);
        cdf.push_back(acc);
    }
    // Forcing the last entry to 1.0 means any draw in [0, 1) finds an entry above it, even when
    // rounding leaves the true sum short of 1.
    cdf.back() = 1.0;
    return cdf;
}

std::size_t reference_index(const std::vector<double>& cdf, double u) {
    for (std::size_t i = 0; i < cdf.size(); ++i)
        if (cdf[i] > u) return i;
    return cdf.size() - 1;
}

std::string binary(std::uint64_t x, std::size_t width) {
    std::string s;
    // k runs from width - 1 down to 0, so the most significant bit comes first: binary(6, 3) is
    // "110", and width 0 gives an empty string.
    for (std::size_t k = width; k-- > 0;) s += ((x >> k) & 1) ? '1' : '0';
    return s;
}

template <class T>
class Sampling : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(Sampling, Precisions);

}  // namespace

TYPED_TEST(Sampling, CdfFollowsPrecisionRule) {
    using T = TypeParam;
    auto sv = three_qubit_state<T>();
    EXPECT_EQ(build_cdf(sv), reference_cdf(sv));
    // All-zero state: zeros with a final 1.0, every draw picks the last state.
    StateVector<T> zero = state_with<T>(2, std::vector<Complex<T>>(4));
    EXPECT_EQ(build_cdf(zero), (std::vector<double>{0, 0, 0, 1.0}));
    auto rng = ChaCha12Rng::seed_from_u64(3);
    EXPECT_EQ(sample(zero, 50, rng), (CountsMap{{"11", 50}}));
}

TYPED_TEST(Sampling, CountsMatchDrawsAndSearchRule) {
    using T = TypeParam;
    const auto sv = three_qubit_state<T>();
    const auto cdf = reference_cdf(sv);
    // Each pair sends a qubit to a classical bit: qubit 2 to bit 0 and qubit 0 to bit 1.
    const std::vector<CbitPair> map{{2, 0}, {0, 1}};
    for (std::uint64_t seed : {1u, 7u, 99u}) {
        auto draws = ChaCha12Rng::seed_from_u64(seed);
        CountsMap all, mapped;
        for (int s = 0; s < 5000; ++s) {
            const std::size_t x = reference_index(cdf, draws.next_f64());
            ++all[binary(x, 3)];
            // The key lists the highest classical bit first, so qubit 0 comes before qubit 2:
            // index 6 (110) has bit 0 clear and bit 2 set, giving "01".
            ++mapped[std::string{char('0' + ((x >> 0) & 1)), char('0' + ((x >> 2) & 1))}];
        }
        auto r1 = ChaCha12Rng::seed_from_u64(seed);
        EXPECT_EQ(sample(sv, 5000, r1), all) << seed;
        auto r2 = ChaCha12Rng::seed_from_u64(seed);
        EXPECT_EQ(sample_with_cbit_map(sv, 5000, std::span<const CbitPair>(map), 2, r2), mapped) << seed;
        // One draw per shot: both generators now sit where the reference one is.
        const std::uint64_t next = draws.next_u64();
        EXPECT_EQ(r1.next_u64(), next);
        EXPECT_EQ(r2.next_u64(), next);
        // Indices 1 and 5 have probability 0 in three_qubit_state, so their keys must never
        // appear.
        EXPECT_EQ(all.count("001") + all.count("101"), 0u);  // probability 0
    }
}

TYPED_TEST(Sampling, ManyShotsOverSparseState) {
    using T = TypeParam;
    // 10 qubits, every third amplitude and the top 24 zero; more shots than
    // one internal batch of draws.
    std::vector<Complex<T>> amps(1024);
    auto fill = ChaCha12Rng::seed_from_u64(8);
    double norm = 0;
    for (std::size_t i = 0; i < 1000; ++i) {
        // Every third index is left zero, and so is the tail from 1000 to 1023, which produces
        // runs of equal cumulative entries.
        if (i % 3 == 0) continue;
        amps[i] = {static_cast<T>(fill.next_f64()), static_cast<T>(fill.next_f64() - 0.5)};
        norm += double(amps[i].re) * amps[i].re + double(amps[i].im) * amps[i].im;
    }
    // Normalising by the double sum keeps the total near 1; reference_cdf still forces the last
    // entry to exactly 1.0.
    for (auto& a : amps) a = static_cast<T>(1 / std::sqrt(norm)) * a;
    const auto sv = state_with<T>(10, amps);
    const auto cdf = reference_cdf(sv);
    const std::uint64_t shots = (std::uint64_t{1} << 20) + 4321;
    auto draws = ChaCha12Rng::seed_from_u64(5);
    std::vector<std::uint64_t> per_index(1024);
    for (std::uint64_t s = 0; s < shots; ++s) {
        const double u = draws.next_f64();
        // upper_bound returns the first entry strictly greater than u, the same choice as
        // reference_index but in logarithmic time, which matters for over a million draws.
        const auto first_above = std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin();
        // The cap mirrors reference_index's fallback to the last state.
        ++per_index[std::min<std::size_t>(first_above, 1023)];
    }
    CountsMap expected;
    for (std::size_t i = 0; i < 1024; ++i)
        if (per_index[i] != 0) expected[binary(i, 10)] = per_index[i];
    auto rng = ChaCha12Rng::seed_from_u64(5);
    EXPECT_EQ(sample(sv, shots, rng), expected);
    // After 2^20 + 4321 shots the generator must sit where one draw per shot leaves it.
    EXPECT_EQ(rng.next_u64(), draws.next_u64());
}

TEST(SamplingRules, OutcomeIndexBoundaries) {
    // Entries 0 and 1 are both 0.25, so u = 0.25 is not below either and moves on to index 2; u =
    // 0.75 likewise goes to index 3.
    const std::vector<double> cdf{0.25, 0.25, 0.75, 1.0};
    const struct {
        double u;
        std::size_t index;
    } cases[] = {{0.0, 0}, {0.2499, 0}, {0.25, 2}, {0.5, 2}, {0.75, 3}, {0.9999999, 3}};
    for (const auto& c : cases) EXPECT_EQ(outcome_index(cdf, c.u), c.index) << c.u;
    // A list that does not reach u is capped at the last state.
    const std::vector<double> short_cdf{0.5, 0.9};
    // No entry exceeds 0.95, so the search falls back to the last index.
    EXPECT_EQ(outcome_index(short_cdf, 0.95), 1u);
}

TEST(SamplingRules, CdfFromProbabilitiesClampsNoise) {
    // Negative noise and NaN count as 0, so the sums run 0, 0.5, 0.5, 0.75, and the last entry
    // becomes 1.0.
    const std::vector<double> p{-1e-18, 0.5, std::nan(""), 0.25, 0.25};
    EXPECT_EQ(build_cdf(std::span<const double>(p)), (std::vector<double>{0.0, 0.5, 0.5, 0.75, 1.0}));
}

TEST(SamplingRules, KeyFormats) {
    // Keys put the highest qubit first and are zero-padded to the width: index 1 over 5 qubits
    // gives "00001".
    EXPECT_EQ(qubit_key(2, 2), "10");
    EXPECT_EQ(qubit_key(1, 5), "00001");
    EXPECT_EQ(qubit_key(0b1011, 4), "1011");
    // Index 2 of a 2-qubit register: qubit 1 set, qubit 0 clear.
    const struct {
        std::vector<CbitPair> map;
        std::size_t n_cbits;
        std::string key;
    } cases[] = {
        {{{0, 0}, {1, 1}}, 3, "010"},
        {{{0, 1}, {1, 1}}, 3, "010"},  // the later pair decides bit 1
        {{{1, 1}, {0, 1}}, 3, "000"},
        {{{1, 0}}, 3, "001"},
        {{{1, 5}, {1, 2}}, 3, "100"},  // classical bit 5 does not exist: skipped
        {{{1, 0}}, 0, ""},
        {{}, 2, "00"},
    };
    // In the case {{1, 1}, {0, 1}} both pairs write bit 1, and qubit 0 (clear) is written last,
    // giving "000".
    for (const auto& c : cases) EXPECT_EQ(cbit_key(2, c.map, c.n_cbits), c.key) << c.key;
}

TYPED_TEST(Sampling, DeterministicStateKeysAndNoDrawForZeroShots) {
    using T = TypeParam;
    std::vector<Complex<T>> amps(4);
    // All the amplitude sits on index 2, so every shot must give "10", or "010" under the 3-bit
    // map.
    amps[2] = {1, 0};
    const auto sv = state_with<T>(2, amps);
    const std::vector<CbitPair> map{{0, 0}, {1, 1}};
    auto rng = ChaCha12Rng::seed_from_u64(11);
    EXPECT_EQ(sample(sv, 100, rng), (CountsMap{{"10", 100}}));
    EXPECT_EQ(sample_with_cbit_map(sv, 100, std::span<const CbitPair>(map), 3, rng), (CountsMap{{"010", 100}}));
    EXPECT_EQ(sample_once(sv, rng), "10");

    auto untouched = ChaCha12Rng::seed_from_u64(5);
    auto fresh = ChaCha12Rng::seed_from_u64(5);
    // Zero shots return empty counts and consume no draw, so this generator still matches a fresh
    // one.
    EXPECT_TRUE(sample(sv, 0, untouched).empty());
    EXPECT_TRUE(sample_with_cbit_map(sv, 0, std::span<const CbitPair>(map), 3, untouched).empty());
    EXPECT_EQ(untouched.next_u64(), fresh.next_u64());
}

TYPED_TEST(Sampling, SampleOnceUsesOneDraw) {
    using T = TypeParam;
    const auto sv = three_qubit_state<T>();
    const auto cdf = reference_cdf(sv);
    auto rng = ChaCha12Rng::seed_from_u64(21);
    auto ref = ChaCha12Rng::seed_from_u64(21);
    // Each single sample must consume exactly one draw, in step with the reference.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(sample_once(sv, rng), binary(reference_index(cdf, ref.next_f64()), 3));
}

TYPED_TEST(Sampling, MeasureCollapsesAtComputedThreshold) {
    using T = TypeParam;
    const T k = static_cast<T>(lumo::core::kInvSqrt2);
    // p1 is formed like every other probability: the term in T, the sum in 64 bits.
    const double p1 = static_cast<double>(T(k * k));
    if constexpr (sizeof(T) == 8) {
        EXPECT_EQ(p1, 0.5000000000000001);
    }
    int ones = 0;
    for (std::uint64_t seed = 0; seed < 64; ++seed) {
        auto sv = state_with<T>(1, {{k, 0}, {k, 0}});
        auto rng = ChaCha12Rng::seed_from_u64(seed);
        // Copying the generator lets the test replay the very draw the measurement used.
        auto ref = rng;
        const int outcome = measure_qubit_inplace(sv, 0, rng);
        // Outcome 1 is chosen exactly when the draw is below the probability of qubit 0 being 1.
        EXPECT_EQ(outcome, ref.next_f64() < p1 ? 1 : 0);
        const auto& a = sv.amplitudes();
        // The discarded amplitude is zeroed exactly, and the survivor is rescaled to magnitude 1.
        EXPECT_EQ(a[1 - outcome], (Complex<T>{0, 0}));
        EXPECT_NEAR(a[outcome].re, 1.0, sizeof(T) == 8 ? 1e-15 : 1e-7);
        EXPECT_EQ(rng.next_u64(), ref.next_u64());
        ones += outcome;
    }
    // Over 64 seeds both outcomes must occur, so the draw really decides the result.
    EXPECT_GT(ones, 0);
    EXPECT_LT(ones, 64);
}

TEST(SamplingRules, MeasureDrawEqualToP1GivesZero) {
    // Find seeds whose first draw u has an exact square root r (r * r == u)
    // and put p1 = u on qubit 0: the boundary draw must give outcome 0.
    int checked = 0;
    for (std::uint64_t seed = 0; checked < 5 && seed < 1000; ++seed) {
        auto peek = ChaCha12Rng::seed_from_u64(seed);
        const double u = peek.next_f64();
        const double r = std::sqrt(u);
        // Only seeds whose draw squares back exactly are used, so the probability of 1 equals u
        // with no rounding and u < p1 fails.
        if (r * r != u) continue;
        StateVector<double> sv(1);
        sv.amplitudes() = {{std::sqrt(1.0 - u), 0}, {r, 0}};
        auto rng = ChaCha12Rng::seed_from_u64(seed);
        EXPECT_EQ(measure_qubit_inplace(sv, 0, rng), 0) << seed;
        ++checked;
    }
    EXPECT_EQ(checked, 5);
}

TYPED_TEST(Sampling, MeasureKeepsRelativeAmplitudesOfOtherQubits) {
    using T = TypeParam;
    // (|00> + 2i|01> + 2|11>)/3: measuring qubit 1 gives 1 with p = 4/9.
    const T third = T(1) / T(3);
    // Qubit 1 is set only in indices 2 and 3, so p(1) = |2/3|^2 = 4/9.
    auto base = state_with<T>(2, {{third, 0}, {0, 2 * third}, {0, 0}, {2 * third, 0}});
    for (std::uint64_t seed = 0; seed < 16; ++seed) {
        auto sv = base;
        auto rng = ChaCha12Rng::seed_from_u64(seed);
        const int outcome = measure_qubit_inplace(sv, 1, rng);
        const auto& a = sv.amplitudes();
        const double tol = sizeof(T) == 8 ? 1e-15 : 1e-6;
        if (outcome == 1) {
            EXPECT_EQ(a[0], (Complex<T>{}));
            EXPECT_EQ(a[1], (Complex<T>{}));
            EXPECT_NEAR(a[3].re, 1.0, tol);
        } else {
            EXPECT_EQ(a[3], (Complex<T>{}));
            // Outcome 0 keeps indices 0 and 1 divided by sqrt(5/9): 1/3 becomes 1/sqrt5 and 2/3
            // becomes 2/sqrt5.
            EXPECT_NEAR(a[0].re, 1.0 / std::sqrt(5.0), tol);
            EXPECT_NEAR(a[1].im, 2.0 / std::sqrt(5.0), tol);
        }
    }
}

TYPED_TEST(Sampling, ResetMovesSurvivorToZero) {
    using T = TypeParam;
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
        auto one = state_with<T>(1, {{0, 0}, {1, 0}});
        auto rng = ChaCha12Rng::seed_from_u64(seed);
        auto ref = rng;
        // On |1> the measurement always gives 1, then reset moves that amplitude to |0>.
        reset_qubit(one, 0, rng);
        EXPECT_EQ(one.amplitudes(), (std::vector<Complex<T>>{{1, 0}, {0, 0}}));
        ref.next_u64();
        EXPECT_EQ(rng.next_u64(), ref.next_u64());  // still exactly one draw
    }
    // Qubit 1 reset on (|10> + |11>)/sqrt2 keeps qubit 0's superposition.
    const T k = static_cast<T>(lumo::core::kInvSqrt2);
    auto sv = state_with<T>(2, {{0, 0}, {0, 0}, {k, 0}, {0, k}});
    auto rng = ChaCha12Rng::seed_from_u64(1);
    // Both nonzero amplitudes have qubit 1 set; reset moves them to indices 0 and 1, keeping k and
    // ik.
    reset_qubit(sv, 1, rng);
    const auto& a = sv.amplitudes();
    EXPECT_EQ(a[2], (Complex<T>{}));
    EXPECT_EQ(a[3], (Complex<T>{}));
    EXPECT_NEAR(a[0].re, lumo::core::kInvSqrt2, 1e-6);
    EXPECT_NEAR(a[1].im, lumo::core::kInvSqrt2, 1e-6);
}
