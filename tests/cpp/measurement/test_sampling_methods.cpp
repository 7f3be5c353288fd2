// The streaming sampler against the table-based one (sample_cdf over
// build_cdf, the sampler as it always was): the same counts and the same
// generator position for every seed, shot count, size, precision and key
// format, also at the edges of the cumulative sum.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/density.hpp"
#include "core/gates.hpp"
#include "core/memory_limit.hpp"
#include "core/rng.hpp"
#include "core/statevector.hpp"
#include "simulator/density_ops.hpp"
#include "simulator/measurement.hpp"

using lumo::core::ChaCha12Rng;
using lumo::core::Complex;
using lumo::core::DensityMatrix;
using lumo::core::StateVector;
using namespace lumo::simulator;

namespace {

constexpr std::optional<SamplingMethod> kMethods[] = {std::nullopt, SamplingMethod::Streaming,
                                                      SamplingMethod::Table};

std::string method_name(std::optional<SamplingMethod> m) {
    if (!m) return "chosen";
    return *m == SamplingMethod::Streaming ? "streaming" : "table";
}

// Shapes of the distribution that stress the running sum.
enum class Shape {
    Dense,      // every state likely, total 1 up to rounding
    Sparse,     // two of three amplitudes zero: repeated cumulative entries
    ZeroTail,   // the upper half zero: draws past the mass land on the last, empty state
    BelowOne,   // total 0.999: draws above it also land on the last state
    AboveOne,   // total 1.001: the sum passes 1 before the end
    FirstOnly,  // all mass on index 0
};
constexpr Shape kShapes[] = {Shape::Dense,    Shape::Sparse,   Shape::ZeroTail,
                             Shape::BelowOne, Shape::AboveOne, Shape::FirstOnly};

template <class T>
StateVector<T> shaped_state(std::size_t n, Shape shape, std::uint64_t seed) {
    StateVector<T> sv(n);
    auto& amps = sv.amplitudes();
    auto fill = ChaCha12Rng::seed_from_u64(seed);
    for (std::size_t i = 0; i < amps.size(); ++i) {
        const bool zero = (shape == Shape::Sparse && i % 3 != 1) ||
                          (shape == Shape::ZeroTail && i >= amps.size() / 2 && amps.size() > 1) ||
                          (shape == Shape::FirstOnly && i != 0);
        if (!zero) amps[i] = {static_cast<T>(fill.next_f64() - 0.5), static_cast<T>(fill.next_f64() - 0.5)};
    }
    double norm = 0;
    for (const auto& a : amps) norm += double(a.re) * a.re + double(a.im) * a.im;
    if (norm == 0) return sv;
    const double total = shape == Shape::BelowOne ? 0.999 : shape == Shape::AboveOne ? 1.001 : 1.0;
    const T f = static_cast<T>(std::sqrt(total / norm));
    for (auto& a : amps) a = f * a;
    return sv;
}

// Samples with every method and compares with the table-based sampler: the
// counts and where each leaves the generator.
template <class T>
void expect_methods_agree(const StateVector<T>& sv, const std::vector<double>& cdf, std::uint64_t shots,
                          std::uint64_t seed, std::span<const CbitPair> map, const std::string& what,
                          std::span<const std::optional<SamplingMethod>> methods = kMethods) {
    const std::size_t n_cbits = 3;
    auto ref_rng = ChaCha12Rng::seed_from_u64(seed);
    const CountsMap ref = map.empty() ? sample_cdf(cdf, sv.n_qubits(), shots, ref_rng)
                                      : sample_cdf_with_cbit_map(cdf, shots, map, n_cbits, ref_rng);
    std::uint64_t total = 0;
    for (const auto& [key, count] : ref) total += count;
    ASSERT_EQ(total, shots) << what;
    const std::uint64_t next = ref_rng.next_u64();
    for (const auto method : methods) {
        auto rng = ChaCha12Rng::seed_from_u64(seed);
        const CountsMap got = map.empty() ? sample(sv, shots, rng, method)
                                          : sample_with_cbit_map(sv, shots, map, n_cbits, rng, method);
        EXPECT_EQ(got, ref) << what << " " << method_name(method);
        EXPECT_EQ(rng.next_u64(), next) << what << " " << method_name(method);
    }
}

template <class T>
class SamplingMethods : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(SamplingMethods, Precisions);

const std::vector<CbitPair> kMap{{0, 2}, {1, 0}, {0, 1}};

}  // namespace

TYPED_TEST(SamplingMethods, SameCountsAsTableForSizesShapesAndSeeds) {
    using T = TypeParam;
    const std::uint64_t shot_counts[] = {0, 1, 2, 7, 1000};
    for (std::size_t n : {1, 2, 3, 5, 8, 13, 17}) {
        for (Shape shape : kShapes) {
            const auto sv = shaped_state<T>(n, shape, 100 * n + static_cast<std::uint64_t>(shape));
            const auto cdf = build_cdf(sv);
            for (std::uint64_t shots : shot_counts) {
                for (std::uint64_t seed = 0; seed < (n < 10 ? 12u : 3u); ++seed) {
                    const std::string what = "n=" + std::to_string(n) + " shape=" +
                                             std::to_string(static_cast<int>(shape)) + " shots=" +
                                             std::to_string(shots) + " seed=" + std::to_string(seed);
                    expect_methods_agree(sv, cdf, shots, seed, {}, what);
                    if (n >= 2) expect_methods_agree(sv, cdf, shots, seed, kMap, what + " map");
                }
            }
        }
    }
}

// Around one batch of draws and across several: the chosen method streams one
// batch and switches to the table for more; streaming pinned re-sums for every
// batch. Many draws each, so one precision and only the methods that differ.
TEST(SamplingMethodsRules, SameCountsAtBatchBoundaries) {
    const auto sv = shaped_state<double>(6, Shape::Sparse, 61);
    const auto cdf = build_cdf(sv);
    const std::optional<SamplingMethod> chosen[] = {std::nullopt};
    const std::optional<SamplingMethod> both[] = {std::nullopt, SamplingMethod::Streaming};
    expect_methods_agree(sv, cdf, kSampleBatch, 1, {}, "one batch", chosen);
    expect_methods_agree(sv, cdf, kSampleBatch + 1, 2, {}, "two batches", both);
    const std::optional<SamplingMethod> streaming[] = {SamplingMethod::Streaming};
    expect_methods_agree(sv, cdf, kSampleBatch + 1, 3, kMap, "two batches, map", streaming);
}

TYPED_TEST(SamplingMethods, SameCountsForAMillionShotsAndLargeStates) {
    using T = TypeParam;
    const std::optional<SamplingMethod> chosen[] = {std::nullopt};
    {
        const auto sv = shaped_state<T>(10, Shape::Dense, 10);
        expect_methods_agree(sv, build_cdf(sv), 1'000'000, 3, {}, "n=10", chosen);
    }
    const auto sv = shaped_state<T>(24, Shape::ZeroTail, 24);
    const auto cdf = build_cdf(sv);
    expect_methods_agree(sv, cdf, 1000, 1, {}, "n=24", chosen);
    expect_methods_agree(sv, cdf, 1000, 4, kMap, "n=24 map", chosen);
}

TYPED_TEST(SamplingMethods, SampleOnceFollowsTheTableSearch) {
    using T = TypeParam;
    for (Shape shape : kShapes) {
        const auto sv = shaped_state<T>(7, shape, 7);
        const auto cdf = build_cdf(sv);
        auto rng = ChaCha12Rng::seed_from_u64(static_cast<std::uint64_t>(shape));
        auto ref = rng;
        for (int i = 0; i < 300; ++i) EXPECT_EQ(sample_once(sv, rng), qubit_key(outcome_index(cdf, ref.next_f64()), 7));
        EXPECT_EQ(rng.next_u64(), ref.next_u64());
    }
}

// A NaN amplitude makes every later cumulative entry NaN, which is never <= u:
// every method and the single-draw sampler must place each draw where
// outcome_index does, not where one particular search's probes fall.
TYPED_TEST(SamplingMethods, NanAndInfiniteAmplitudesFollowTheSearchRule) {
    using T = TypeParam;
    for (T bad : {std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::infinity()}) {
        for (std::size_t at : {0u, 1u, 37u, 200u}) {
            auto sv = shaped_state<T>(8, Shape::Dense, 8);
            // Empty states before it make the table search gallop past it.
            for (std::size_t i = at > 10 ? at - 10 : 0; i < at; ++i) sv.amplitudes()[i] = {};
            sv.amplitudes()[at] = {bad, 0};
            const auto cdf = build_cdf(sv);
            auto draws = ChaCha12Rng::seed_from_u64(at);
            CountsMap expected;
            for (int s = 0; s < 2000; ++s) ++expected[qubit_key(outcome_index(cdf, draws.next_f64()), 8)];
            for (const auto method : kMethods) {
                auto rng = ChaCha12Rng::seed_from_u64(at);
                EXPECT_EQ(sample(sv, 2000, rng, method), expected) << at << " " << method_name(method);
            }
            auto once = ChaCha12Rng::seed_from_u64(at);
            auto ref = once;
            EXPECT_EQ(sample_once(sv, once), qubit_key(outcome_index(cdf, ref.next_f64()), 8)) << at;
        }
    }
}

// Draws that equal a cumulative entry exactly select the next state with a
// nonzero probability, skipping empty ones, in every method. Seeds are chosen
// so that the first draw u has an exact square root r and r * r is the first
// cumulative entry.
TEST(SamplingMethodsRules, DrawOnABoundarySelectsTheNextLikelyState) {
    int checked = 0;
    for (std::uint64_t seed = 0; checked < 5 && seed < 1000; ++seed) {
        auto peek = ChaCha12Rng::seed_from_u64(seed);
        const double u = peek.next_f64();
        const double r = std::sqrt(u);
        if (r * r != u) continue;
        StateVector<double> sv(2);
        sv.amplitudes() = {{r, 0}, {0, 0}, {0, std::sqrt((1.0 - u) / 2)}, {std::sqrt((1.0 - u) / 2), 0}};
        for (const auto method : kMethods) {
            auto rng = ChaCha12Rng::seed_from_u64(seed);
            EXPECT_EQ(sample(sv, 1, rng, method), (CountsMap{{"10", 1}})) << seed << " " << method_name(method);
        }
        auto rng = ChaCha12Rng::seed_from_u64(seed);
        EXPECT_EQ(sample_once(sv, rng), "10") << seed;
        ++checked;
    }
    EXPECT_EQ(checked, 5);
}

// Given probabilities (a density matrix's diagonal) whose partial sums are
// the sorted draws themselves: every draw sits on a boundary, some of them
// repeated by zero terms, and negative noise and NaN count as 0.
TEST(SamplingMethodsRules, ProbabilitiesWithBoundaryDrawsAndNoise) {
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        auto peek = ChaCha12Rng::seed_from_u64(seed);
        std::vector<double> draws(16);
        for (auto& d : draws) d = peek.next_f64();
        std::sort(draws.begin(), draws.end());
        std::vector<double> p;
        double prev = 0;
        for (std::size_t i = 0; i < draws.size(); ++i) {
            p.push_back(draws[i] - prev);
            prev = draws[i];
            if (i % 3 == 0) p.push_back(0.0);
            if (i % 5 == 0) p.push_back(-1e-17);
            if (i % 7 == 0) p.push_back(std::nan(""));
        }
        p.push_back(1.0 - prev);
        const std::size_t n_qubits = 6;
        p.resize(std::size_t{1} << n_qubits, 0.0);  // zero tail
        const auto full_cdf = build_cdf(std::span<const double>(p));
        // Differences of neighbouring draws are mostly exact, so most partial
        // sums are the draws themselves.
        std::size_t hits = 0;
        for (double d : draws) hits += std::count(full_cdf.begin(), full_cdf.end() - 1, d) > 0;
        EXPECT_GE(hits, 8u) << seed;
        for (std::uint64_t shots : {1u, 16u, 5000u}) {
            auto ref_rng = ChaCha12Rng::seed_from_u64(seed);
            const auto ref = sample_cdf(full_cdf, n_qubits, shots, ref_rng);
            auto ref_map_rng = ChaCha12Rng::seed_from_u64(seed);
            const auto ref_map = sample_cdf_with_cbit_map(full_cdf, shots, kMap, 3, ref_map_rng);
            for (const auto method : kMethods) {
                auto rng = ChaCha12Rng::seed_from_u64(seed);
                EXPECT_EQ(sample_probabilities(p, n_qubits, shots, rng, method), ref) << seed << " " << shots;
                auto map_rng = ChaCha12Rng::seed_from_u64(seed);
                EXPECT_EQ(sample_probabilities_with_cbit_map(p, shots, kMap, 3, map_rng, method), ref_map)
                    << seed << " " << shots;
            }
        }
    }
    auto rng = ChaCha12Rng::seed_from_u64(1);
    auto fresh = ChaCha12Rng::seed_from_u64(1);
    EXPECT_TRUE(sample_probabilities({}, 0, 10, rng).empty());
    EXPECT_EQ(rng.next_u64(), fresh.next_u64());
}

TYPED_TEST(SamplingMethods, DensityDiagonalSameCountsAsTable) {
    using T = TypeParam;
    const std::size_t n = 5;
    DensityMatrix<T> rho(n);
    const auto h = lumo::core::matrix_2x2<T>(lumo::core::make_gate(lumo::core::GateKind::H));
    const auto ry = lumo::core::matrix_2x2<T>(lumo::core::make_gate(lumo::core::GateKind::Ry, 0.7));
    for (std::size_t q = 0; q < n; ++q) rho.apply_unitary_1q(q % 2 ? ry : h, q);
    rho.entries()[0].re = T(-1e-7);  // negative noise on the diagonal counts as 0
    const auto diag = rho.diagonal_probabilities();
    const auto cdf = build_cdf(std::span<const double>(diag));
    const struct {
        std::uint64_t shots, seed;
    } rows[] = {{1, 3}, {1, 4}, {999, 3}, {999, 4}, {20000, 5}};
    for (const auto [shots, seed] : rows) {
        auto ref_rng = ChaCha12Rng::seed_from_u64(seed);
        const auto ref = sample_cdf(cdf, n, shots, ref_rng);
        auto ref_map_rng = ChaCha12Rng::seed_from_u64(seed);
        const auto ref_map = sample_cdf_with_cbit_map(cdf, shots, kMap, 3, ref_map_rng);
        auto rng = ChaCha12Rng::seed_from_u64(seed);
        EXPECT_EQ(sample_density(rho, shots, n, rng), ref) << shots;
        auto map_rng = ChaCha12Rng::seed_from_u64(seed);
        EXPECT_EQ(sample_density_with_cbit_map(rho, shots, kMap, 3, map_rng), ref_map) << shots;
        EXPECT_EQ(rng.next_u64(), ref_rng.next_u64());
        EXPECT_EQ(map_rng.next_u64(), ref_map_rng.next_u64());
        for (const auto method : kMethods) {
            auto pinned = ChaCha12Rng::seed_from_u64(seed);
            EXPECT_EQ(sample_probabilities(diag, n, shots, pinned, method), ref) << shots;
        }
    }
}

// The table is chosen only for more than one batch and only when it fits
// beside the state; the memory asked for is what the choice allocates.
TEST(SamplingMethodsRules, MethodChoiceAndItsMemory) {
    const std::size_t have = lumo::core::physical_memory_bytes();
    const std::size_t small = 1024, small_bytes = small * 16;
    EXPECT_EQ(choose_sampling_method(small, small_bytes, 0), SamplingMethod::Streaming);
    EXPECT_EQ(choose_sampling_method(small, small_bytes, kSampleBatch), SamplingMethod::Streaming);
    EXPECT_EQ(choose_sampling_method(small, small_bytes, kSampleBatch + 1), SamplingMethod::Table);
    EXPECT_EQ(sampling_bytes(SamplingMethod::Streaming, small, 10), 80u);
    EXPECT_EQ(sampling_bytes(SamplingMethod::Streaming, std::size_t{1} << 40, 1000), 8000u);
    EXPECT_EQ(sampling_bytes(SamplingMethod::Streaming, small, std::uint64_t{1} << 40), kSampleBatch * 8);
    EXPECT_EQ(sampling_bytes(SamplingMethod::Table, small, kSampleBatch + 1), kSampleBatch * 8 + small * 8);
    EXPECT_EQ(sampling_bytes(SamplingMethod::Table, SIZE_MAX / 4, 1), SIZE_MAX);
    // A state of half the memory: its 64-bit table (a quarter, 16-byte
    // amplitudes) fits, a state of 3/4 leaves no room for it.
    const std::size_t half = have / 2 / 16 * 16, three_quarters = have / 4 * 3 / 16 * 16;
    EXPECT_EQ(choose_sampling_method(half / 16, half, kSampleBatch + 1), SamplingMethod::Table);
    EXPECT_EQ(choose_sampling_method(three_quarters / 16, three_quarters, kSampleBatch + 1),
              SamplingMethod::Streaming);
    EXPECT_EQ(choose_sampling_method(SIZE_MAX / 8, SIZE_MAX, kSampleBatch + 1), SamplingMethod::Streaming);
}
