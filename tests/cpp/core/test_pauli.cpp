/*
 * Tests Pauli-string expectation values and the Observable builder. Normalized random states,
 * random masks and a mixed density matrix are drawn from fixed-seed generators. pauli_expectations
 * is checked four ways: against a direct long-double sum, for identical bits across its two path
 * flags, across thread counts and kernel instruction sets, and against a slice-by-slice evaluation
 * built from group_by_x, slice_group_sums, tree_combine and pauli_value. The Observable tests
 * check sparse-term expansion, arithmetic with simplification, and the wording of each refusal.
 */
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <bit>
#include <cmath>
#include <complex>
#include <functional>
#include <cstring>
#include <random>
#include <vector>

#include "core/errors.hpp"
#include "core/observable.hpp"
#include "core/pauli.hpp"
#include "support/isa.hpp"

using namespace lumo::core;

namespace {

// Draws 2^n complex amplitudes with standard-normal real and imaginary parts, then scales them so
// that their squared magnitudes sum to 1.
std::vector<C64> random_amplitudes(std::size_t n, std::mt19937_64& rng) {
    std::normal_distribution<double> g;
    std::vector<C64> a(std::size_t{1} << n);
    double norm = 0;
    for (auto& v : a) {
        v = {g(rng), g(rng)};
        norm += v.norm_sq();
    }
    for (auto& v : a) v = (1.0 / std::sqrt(norm)) * v;
    return a;
}

// Narrows the double amplitudes to T, so the float state carries rounding from this step; this is
// why the float tolerance below is looser.
template <class T>
StateVector<T> state_of(std::size_t n, const std::vector<C64>& a) {
    std::vector<Complex<T>> amps(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) amps[i] = {static_cast<T>(a[i].re), static_cast<T>(a[i].im)};
    return StateVector<T>::from_amplitudes(n, std::move(amps));
}

// A mixture of two random pure states.
DensityMatrix<double> random_density(std::size_t n, std::mt19937_64& rng) {
    // Entry (r, c) is 0.3 a_r conj(a_c) + 0.7 b_r conj(b_c). Both pure states have unit norm and
    // the weights sum to 1, so the result is Hermitian with trace 1.
    const auto a = random_amplitudes(n, rng), b = random_amplitudes(n, rng);
    const std::size_t d = a.size();
    std::vector<C64> e(d * d);
    for (std::size_t r = 0; r < d; ++r)
        for (std::size_t c = 0; c < d; ++c) e[r * d + c] = 0.3 * (a[r] * a[c].conj()) + 0.7 * (b[r] * b[c].conj());
    return DensityMatrix<double>::from_entries(n, std::move(e));
}

// Returns count random masks whose x and z bits are limited to the low n qubits, followed by the
// identity and one Z-only mask. Each list therefore has count + 2 entries and always includes both
// special cases.
std::vector<PauliMask> random_masks(std::size_t n, std::size_t count, std::mt19937_64& rng) {
    std::vector<PauliMask> masks;
    const std::uint64_t all = (std::uint64_t{1} << n) - 1;
    for (std::size_t i = 0; i < count; ++i) masks.push_back({rng() & all, rng() & all});
    masks.push_back({0, 0});  // identity
    masks.push_back({0, rng() & all});  // diagonal
    return masks;
}

// P|j> = i^{#Y} (-1)^{|j & z|} |j ^ x>, summed plainly in long double.
std::complex<long double> pauli_apply(PauliMask m, std::size_t j) {
    std::complex<long double> ph(1, 0);
    // A qubit is Y where both its x and z bits are set, and each Y contributes a factor of i. For
    // example, x = 3 and z = 1 share one bit, which gives phase i.
    for (int k = 0; k < std::popcount(m.x & m.z); ++k) ph *= std::complex<long double>(0, 1);
    return (std::popcount(j & m.z) & 1) ? -ph : ph;
}

// Computes <a|P|a> as the sum over j of conj(a[j ^ x]) * phase(j) * a[j], because P sends |j> to
// |j ^ x>. Only the real part is returned.
long double reference(const std::vector<C64>& a, PauliMask m) {
    std::complex<long double> s = 0;
    for (std::size_t j = 0; j < a.size(); ++j) {
        const std::complex<long double> u(a[j].re, a[j].im), v(a[j ^ m.x].re, a[j ^ m.x].im);
        s += std::conj(v) * pauli_apply(m, j) * u;
    }
    return s.real();
}

// Computes Tr(rho P) as the sum over j of rho[j][j ^ x] * phase(j), because column j of P has its
// only nonzero entry in row j ^ x.
long double reference(const DensityMatrix<double>& rho, PauliMask m) {
    std::complex<long double> s = 0;
    for (std::size_t j = 0; j < rho.dim(); ++j) {
        const C64 r = rho.at(j, j ^ m.x);
        s += std::complex<long double>(r.re, r.im) * pauli_apply(m, j);
    }
    return s.real();
}

std::vector<std::uint64_t> bits(const std::vector<double>& v) {
    std::vector<std::uint64_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * sizeof(double));
    return b;
}

}  // namespace

TEST(Pauli, MatchesPlainSumOnStatesAndDensityMatrices) {
    std::mt19937_64 rng(5);
    for (std::size_t n = 1; n <= 10; ++n) {
        const auto a = random_amplitudes(n, rng);
        const auto masks = random_masks(n, 12, rng);
        const auto sv64 = pauli_expectations(state_of<double>(n, a), masks);
        const auto sv32 = pauli_expectations(state_of<float>(n, a), masks);
        // Density matrices are capped at 7 qubits, which keeps the 4^n-entry matrix and its double
        // loop small.
        const auto rho = random_density(std::min<std::size_t>(n, 7), rng);
        const auto dm_masks = random_masks(rho.n_qubits(), 12, rng);
        const auto dm = pauli_expectations(rho, dm_masks);
        for (std::size_t k = 0; k < masks.size(); ++k) {
            const double ref = static_cast<double>(reference(a, masks[k]));
            EXPECT_NEAR(sv64[k], ref, 1e-13) << "n=" << n << " k=" << k;
            EXPECT_NEAR(sv32[k], ref, 2e-6) << "n=" << n << " k=" << k;
            EXPECT_NEAR(dm[k], static_cast<double>(reference(rho, dm_masks[k])), 1e-13) << "n=" << n << " k=" << k;
        }
    }
}

// Every path computes the same tree: the same bits whichever one runs, on
// any thread count.
TEST(Pauli, PathsAndThreadCountsGiveTheSameBits) {
    std::mt19937_64 rng(9);
    const std::size_t n = 17;  // several chunks per group, pool in use
    const auto sv = state_of<double>(n, random_amplitudes(n, rng));
    auto masks = random_masks(n, 20, rng);
    for (std::size_t i = 0; i < 12; ++i) masks.push_back({0, rng() & ((1U << n) - 1)});  // many diagonal
    masks.push_back({std::uint64_t{1} << 3, 0});                                         // pair inside a block
    // The two flags (called block and full in the ISA loop below) choose computation paths.
    // {false, false} is the reference that every other flag pair, thread count and instruction set
    // must match bit for bit.
    const auto plain = bits(pauli_expectations(sv, masks, {false, false}));
    EXPECT_EQ(bits(pauli_expectations(sv, masks, {true, false})), plain);
    EXPECT_EQ(bits(pauli_expectations(sv, masks, {false, true})), plain);
    EXPECT_EQ(bits(pauli_expectations(sv, masks, {true, true})), plain);
    for (const int threads : {1, 2, 4}) {
        // global_control caps TBB's parallelism only while this object lives, which is one loop
        // turn.
        const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        EXPECT_EQ(bits(pauli_expectations(sv, masks)), plain) << threads << " threads";
    }
    const auto rho = random_density(7, rng);
    const auto dm_masks = random_masks(7, 20, rng);
    // For density matrices only the first flag is varied; the second is left at its default.
    EXPECT_EQ(bits(pauli_expectations(rho, dm_masks, {true, {}})),
              bits(pauli_expectations(rho, dm_masks, {false, {}})));
    // Every instruction set, each path, both precisions.
    const auto sv32 = state_of<float>(n, random_amplitudes(n, rng));
    // The float reference is taken before any use_kernel_isa call, so every instruction set is
    // compared against the same baseline.
    const auto plain32 = bits(pauli_expectations(sv32, masks, {false, false}));
    // The guard is held in scope around the loop that switches the kernel instruction set for each
    // turn.
    const lumo::test::IsaGuard guard;
    for (const KernelIsa isa : lumo::test::available_isas()) {
        use_kernel_isa(isa);
        for (const bool block : {false, true}) {
            for (const bool full : {false, true}) {
                EXPECT_EQ(bits(pauli_expectations(sv, masks, {block, full})), plain) << kernel_isa_name(isa);
                EXPECT_EQ(bits(pauli_expectations(sv32, masks, {block, full})), plain32) << kernel_isa_name(isa);
            }
        }
    }
}

// What a distributed run does with slices and partners gives the one-process bits.
TEST(Pauli, SlicesCombineToTheWholeState) {
    // Emulates a run split into 2^global slices of 2^local amplitudes. Each slice's partial sums
    // for one x-group are computed separately, then merged with tree_combine and turned into a
    // value by pauli_value; the result must equal the single-process value bit for bit.
    std::mt19937_64 rng(3);
    const std::size_t n = 9;
    const auto sv = state_of<double>(n, random_amplitudes(n, rng));
    const auto masks = random_masks(n, 30, rng);
    const auto whole = pauli_expectations(sv, masks);
    const std::span<const C64> amps(sv.amplitudes());
    for (const std::size_t global : {1U, 2U, 3U}) {
        // For example, n = 9 with global = 2 gives local = 7, which means 4 slices of 128
        // amplitudes each.
        const std::size_t local = n - global, slices = std::size_t{1} << global, size = std::size_t{1} << local;
        for (const PauliGroup& g : group_by_x(masks)) {
            std::vector<std::vector<double>> per_slice;
            for (std::size_t r = 0; r < slices; ++r) {
                const std::uint64_t offset = r * size;
                // A slice for which slice_leaves reports a count of 0 is skipped and adds no entry
                // to the column.
                if (slice_leaves(g.x, offset, local).count == 0) continue;
                // The x bits at or above local pick the slice that holds the partner amplitudes.
                // With x = 384 (bits 7 and 8) and local = 7, offset 0 pairs with offset 384, which
                // is slice 3. If x has no high bits, the partner lies inside the same slice and
                // nullptr is passed.
                const C64* partner = (g.x >> local) ? amps.data() + (offset ^ (g.x >> local << local)) : nullptr;
                per_slice.push_back(slice_group_sums<double>(amps.subspan(offset, size), offset, partner, g, masks));
            }
            // Column k gathers term k's partial sum from each contributing slice, in slice order,
            // before the tree combine.
            for (std::size_t k = 0; k < g.members.size(); ++k) {
                std::vector<double> column;
                for (const auto& s : per_slice) column.push_back(s[k]);
                const std::size_t m = g.members[k];
                const double v = pauli_value(masks[m], tree_combine(column), true);
                EXPECT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(whole[m]))
                    << global << " global bits, term " << m;
            }
        }
    }
}

TEST(Observable, BuildsCombinesAndSimplifies) {
    // Labels put qubit 0 on the right. In b, ZZ on qubits 1 and 2 of 3 expands to ZZI, and Y on
    // qubit 0 expands to IIY.
    const auto a = Observable::from_list({{"ZZI", {1.0, 0}}, {"XIX", {0.5, 0}}});
    const auto b = Observable::from_sparse_list({{"ZZ", {1, 2}, {1.0, 0}}, {"Y", {0}, {0, -0.25}}}, 3);
    EXPECT_EQ(b.terms()[0].label, "ZZI");
    EXPECT_EQ(b.terms()[1].label, "IIY");
    EXPECT_TRUE(a.is_real());
    EXPECT_FALSE(b.is_real());
    // a + b - 2a leaves b - a, so XIX becomes 0.5 - 1 = -0.5 and IIY keeps its weight of -0.25i.
    // The expected order puts XIX before IIY.
    const auto s = a.plus(b).minus(a.scaled({2.0, 0})).simplify();
    ASSERT_EQ(s.terms().size(), 2U);  // ZZI: 1 + 1 - 2 = 0 dropped
    EXPECT_EQ(s.terms()[0], (PauliTerm{"XIX", {-0.5, 0}}));
    EXPECT_EQ(s.terms()[1], (PauliTerm{"IIY", {0, -0.25}}));
}

// Each case builds a bad observable and must throw a UserError whose message contains the given
// fragment, which names the term index, the term text and the fault. A case that throws nothing is
// reported as accepted.
TEST(Observable, RefusesBadTermsNamingThem) {
    struct Case {
        std::function<void()> make;
        const char* text;
    };
    const double inf = INFINITY;
    // The last case multiplies 1e300 by 1e300, which is past the double range, so the scaling is
    // expected to be refused and to name the term.
    const Case cases[] = {
        {[] { Observable::from_list({{"ZZ", {1, 0}}, {"ZQ", {1, 0}}}); }, "term 1 \"ZQ\": letter \"Q\""},
        {[] { Observable::from_list({{"ZZ", {1, 0}}, {"ZZZ", {1, 0}}}); }, "term 1 \"ZZZ\": 3 letters for 2 qubits"},
        {[&] { Observable::from_list({{"Z", {inf, 0}}}); }, "term 0 \"Z\": weight inf is not finite"},
        {[] { Observable::from_list({}); }, "needs num_qubits"},
        {[] { Observable::from_sparse_list({{"ZZ", {0, 0}, {1, 0}}}, 3); }, "term 0 \"ZZ\": qubit 0 repeated"},
        {[] { Observable::from_sparse_list({{"Z", {3}, {1, 0}}}, 3); }, "qubit 3 out of range for 3 qubits"},
        {[] { Observable::from_sparse_list({{"ZZ", {0}, {1, 0}}}, 3); }, "2 letters for 1 qubits"},
        {[] { Observable::from_list({{"Z", {1, 0}}}).plus(Observable::from_list({{"ZZ", {1, 0}}})); },
         "on 1 and 2 qubits"},
        {[] { Observable::from_list({{"Z", {1e300, 0}}}).scaled({1e300, 0}); }, "term 0 \"Z\": weight 1e+300 times"},
    };
    for (const Case& c : cases) {
        try {
            c.make();
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const UserError& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
}
