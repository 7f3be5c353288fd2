/*
 * Checks the density-matrix simulator against independent references, in both double and float
 * precision. Most tests build one circuit twice, as a state vector and as rho, and compare rho
 * entrywise with |psi><psi| or with a sum of such outer products, computed in double. Kraus
 * channels, measurement collapse and reset are checked against their definitions, down to zero
 * signs and the exact random draw taken. The helpers in the anonymous namespace send drawn gates
 * to the matching density operation and compare row-major entries. The remaining tests pin fault
 * messages, the refusal of oversized registers, and whether averaged noisy trajectories match the
 * channel's density result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/density.hpp"
#include "core/fault.hpp"
#include "core/gates.hpp"
#include "core/memory_limit.hpp"
#include "core/noise.hpp"
#include "core/rng.hpp"
#include "core/statevector.hpp"
#include "support/fault_text.hpp"
#include "support/random_gates.hpp"

using namespace lumo::core;

namespace {

template <class T>
class Density : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
// Each TYPED_TEST below runs once per listed precision, first double and then float.
TYPED_TEST_SUITE(Density, Precisions);

using lumo::test::fault_text;
using lumo::test::SplitMix64;

// The four ones sit at row-major positions 0, 6, 9 and 15, that is (0,0), (1,2), (2,1) and (3,3),
// so basis indices 1 and 2 are exchanged. Every other entry stays zero from value-initialisation.
template <class T>
Mat4<T> swap_matrix() {
    Mat4<T> m{};
    m[0] = m[6] = m[9] = m[15] = {1, 0};
    return m;
}

// Each gate goes to the density operation of the same shape as its
// state-vector kernel, with the same matrix.
template <class T>
void apply_gate(DensityMatrix<T>& rho, const Gate& g, const std::vector<std::size_t>& t) {
    // The targets vector is indexed without checks, so it must hold as many qubits as the shape
    // needs: one, two (control first), or three. ControlledSwap takes no matrix.
    switch (gate_info(g.kind).shape) {
        case GateShape::Single: return rho.apply_unitary_1q(matrix_2x2<T>(g), t[0]);
        case GateShape::Controlled: return rho.apply_controlled_1q(block_matrix<T>(g), t[0], t[1]);
        case GateShape::DoublyControlled:
            return rho.apply_doubly_controlled_1q(block_matrix<T>(g), t[0], t[1], t[2]);
        case GateShape::TwoQubit: return rho.apply_unitary_2q(matrix_4x4<T>(g), t[0], t[1]);
        case GateShape::ControlledSwap: return rho.apply_controlled_swap(t[0], t[1], t[2]);
    }
}

using Op = lumo::test::DrawnGate;

// Every kind that fits in n qubits, then `length` more, on distinct qubits.
std::vector<Op> random_circuit(std::size_t n, std::size_t length, SplitMix64& gen) {
    return lumo::test::every_kind_then_random(gen, n, length);
}

// The size check comes first so the loop's indexing stays in range. ASSERT stops at the first
// differing entry and reports the label with the flat row-major index i*dim+j.
template <class T>
void expect_matrix(const DensityMatrix<T>& rho, const std::vector<Complex<double>>& expected, double tol,
                   const std::string& what) {
    ASSERT_EQ(rho.entries().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NEAR(rho.entries()[i].re, expected[i].re, tol) << what << " entry " << i;
        ASSERT_NEAR(rho.entries()[i].im, expected[i].im, tol) << what << " entry " << i;
    }
}

template <class T>
std::vector<Complex<double>> entries_of(const DensityMatrix<T>& rho) {
    std::vector<Complex<double>> out;
    for (const auto& e : rho.entries()) out.push_back({e.re, e.im});
    return out;
}

// DensityMatrix(n) starts as |0..0><0..0|, which SmallKnownStates confirms. The ops are applied in
// list order, just as the state-vector loops apply them.
template <class T>
DensityMatrix<T> prepared(std::size_t n, const std::vector<Op>& ops) {
    DensityMatrix<T> rho(n);
    for (const auto& op : ops) apply_gate(rho, op.gate, op.targets);
    return rho;
}

}  // namespace

// For n from 1 to 6, three random circuits each add 40 gates after one of every kind. Every
// resulting rho must equal the outer product of the state vector run through the same gates.
TYPED_TEST(Density, MatchesPureStateOfSameCircuit) {
    using T = TypeParam;
    // The float tolerance is looser because rounding builds up over roughly 40 gates in 32-bit
    // arithmetic.
    const double tol = sizeof(T) == 8 ? 1e-12 : 2e-5;
    SplitMix64 gen(2024);
    for (std::size_t n = 1; n <= 6; ++n) {
        for (int round = 0; round < 3; ++round) {
            const auto ops = random_circuit(n, 40, gen);
            StateVector<T> sv(n);
            for (const auto& op : ops) apply_gate_typed(sv, op.gate, std::span<const std::size_t>(op.targets));
            const auto rho = prepared<T>(n, ops);
            const auto& psi = sv.amplitudes();
            std::vector<Complex<double>> outer;
            for (const auto& a : psi)
                for (const auto& b : psi) {
                    const Complex<double> x{a.re, a.im}, y{b.re, b.im};
                    // x times conj(y) is entry (i, j) = psi_i conj(psi_j). Pushed in this nested
                    // order, it lands at index i*dim+j, matching rho's layout.
                    outer.push_back(x * y.conj());
                }
            expect_matrix(rho, outer, tol, "n=" + std::to_string(n));
        }
    }
}

TYPED_TEST(Density, GeneralMatricesMatchStateKernels) {
    using T = TypeParam;
    // Non-symmetric, non-unitary matrices: rho <- M rho M^dagger must still
    // equal |M psi><M psi|, which catches transposed or unconjugated factors
    // and swapped qubit roles that the symmetric CZ and SWAP cannot.
    const std::size_t n = 4;
    std::mt19937_64 gen(99);
    std::uniform_real_distribution<double> coef(-0.6, 0.6);
    // Both parts are drawn from [-0.6, 0.6], so the matrices built from c() are in general neither
    // unitary nor Hermitian.
    auto c = [&] { return Complex<T>{static_cast<T>(coef(gen)), static_cast<T>(coef(gen))}; };
    StateVector<T> sv(n);
    DensityMatrix<T> rho(n);
    const Mat2<T> h = matrix_2x2<T>(make_gate(GateKind::H));
    // Hadamards on every qubit turn |0000> into a uniform state with all amplitudes nonzero. Every
    // entry of rho then takes part from the first step.
    for (std::size_t q = 0; q < n; ++q) {
        apply_single_qubit_gate(sv, h, q);
        rho.apply_unitary_1q(h, q);
    }
    for (int step = 0; step < 40; ++step) {
        std::vector<std::size_t> qs{0, 1, 2, 3};
        // Shuffling gives qs four distinct qubits in random roles, so controls and targets land on
        // different positions each step.
        std::shuffle(qs.begin(), qs.end(), gen);
        const Mat2<T> m{c(), c(), c(), c()};
        switch (step % 4) {
            case 0:
                apply_single_qubit_gate(sv, m, qs[0]);
                rho.apply_unitary_1q(m, qs[0]);
                break;
            case 1:
                apply_controlled_gate(sv, m, qs[0], qs[1]);
                rho.apply_controlled_1q(m, qs[0], qs[1]);
                break;
            case 2:
                apply_doubly_controlled_gate(sv, m, qs[0], qs[1], qs[2]);
                rho.apply_doubly_controlled_1q(m, qs[0], qs[1], qs[2]);
                break;
            default: {
                Mat4<T> u;
                for (auto& e : u) e = c();
                apply_two_qubit_gate(sv, u, qs[0], qs[1]);
                rho.apply_unitary_2q(u, qs[0], qs[1]);
            }
        }
        // Keep magnitudes near 1 for both, with the same factor.
        double norm = 0;
        // The norm comes from sv alone, in double. rho is scaled by f squared because rho = psi
        // psi^dagger is quadratic in psi. Without this, 40 non-unitary steps would drive
        // magnitudes far from 1 and past the float tolerance.
        for (const auto& a : sv.amplitudes()) norm += double(a.re) * a.re + double(a.im) * a.im;
        const T f = static_cast<T>(1 / std::sqrt(norm)), f2 = f * f;
        for (auto& a : sv.amplitudes()) a = f * a;
        for (auto& e : rho.entries()) e = f2 * e;
    }
    const auto& psi = sv.amplitudes();
    std::vector<Complex<double>> outer;
    for (const auto& a : psi)
        for (const auto& b : psi) outer.push_back(Complex<double>{a.re, a.im} * Complex<double>{b.re, -b.im});
    expect_matrix(rho, outer, sizeof(T) == 8 ? 1e-12 : 1e-4, "general");
}

TYPED_TEST(Density, KrausMapIsOperatorSum) {
    using T = TypeParam;
    // On rho = |psi><psi| the channel gives sum_k |K_k psi><K_k psi|.
    SplitMix64 gen(5);
    // One 3-qubit state is shared by every Kraus list and every target below.
    const auto ops_circuit = random_circuit(3, 10, gen);
    StateVector<T> sv(3);
    for (const auto& op : ops_circuit) apply_gate_typed(sv, op.gate, std::span<const std::size_t>(op.targets));
    std::vector<std::vector<Mat2<T>>> lists;
    for (const auto& ch : {NoiseChannel::bit_flip(0.3), NoiseChannel::phase_flip(0.45),
                           NoiseChannel::depolarizing(0.7), NoiseChannel::amplitude_damping(0.6)})
        lists.push_back(ch.template kraus_operators<T>());
    // A dense operator list, beyond the four channels' sparse shapes.
    const T half = static_cast<T>(std::sqrt(0.5));
    // Each of these two unitaries is scaled by sqrt(0.5), so K1^dagger K1 + K2^dagger K2 = 0.5 I +
    // 0.5 I = I. That makes the dense pair a complete operator list.
    Mat2<T> ry = matrix_2x2<T>(make_gate(GateKind::U, 0.7, 0.3, -1.1)), hd = matrix_2x2<T>(make_gate(GateKind::H));
    for (auto& e : ry) e = half * e;
    for (auto& e : hd) e = half * e;
    lists.push_back({ry, hd});
    for (std::size_t l = 0; l < lists.size(); ++l) {
        for (std::size_t target = 0; target < 3; ++target) {
            const auto& kraus = lists[l];
            // 64 entries is the 8x8 matrix of 3 qubits. It starts at zero and accumulates one
            // outer product per Kraus operator.
            std::vector<Complex<double>> expected(64);
            for (const auto& k : kraus) {
                // Each operator acts on a fresh copy of the original psi, not on the result of the
                // previous operator.
                StateVector<T> kpsi = sv;
                apply_single_qubit_gate(kpsi, k, target);
                const auto& a = kpsi.amplitudes();
                for (std::size_t i = 0; i < 8; ++i)
                    for (std::size_t j = 0; j < 8; ++j)
                        expected[i * 8 + j] = expected[i * 8 + j] + Complex<double>{a[i].re, a[i].im} *
                                                                        Complex<double>{a[j].re, -a[j].im};
            }
            // rho is rebuilt for every list and target because apply_kraus_1q changes it in place.
            auto rho = prepared<T>(3, ops_circuit);
            rho.apply_kraus_1q(kraus, target);
            expect_matrix(rho, expected, sizeof(T) == 8 ? 1e-12 : 2e-5, "list " + std::to_string(l));
        }
    }
}

TYPED_TEST(Density, SmallKnownStates) {
    using T = TypeParam;
    using C = Complex<T>;
    const Mat2<T> h = matrix_2x2<T>(make_gate(GateKind::H));
    const Mat2<T> x = matrix_2x2<T>(make_gate(GateKind::X));

    DensityMatrix<T> one(1);
    // A fresh one-qubit register holds exactly |0><0|: 1 at (0,0) and zeros elsewhere.
    EXPECT_EQ(one.entries(), (std::vector<C>{{1, 0}, {0, 0}, {0, 0}, {0, 0}}));
    one.apply_unitary_1q(h, 0);
    expect_matrix(one, std::vector<Complex<double>>(4, {0.5, 0}), 1e-7, "H|0>");

    DensityMatrix<T> two(2);
    two.apply_unitary_1q(x, 1);
    // X on qubit 1 of 2 gives basis index 2. Its diagonal entry (2,2) sits at flat index 2*4+2 =
    // 10.
    EXPECT_EQ(two.entries()[10], (C{1, 0}));
    EXPECT_EQ(two.entries()[0], (C{0, 0}));

    DensityMatrix<T> bell(2);
    bell.apply_unitary_1q(h, 0);
    bell.apply_controlled_1q(x, 0, 1);
    std::vector<Complex<double>> expected(16);
    // The Bell state has amplitudes only at indices 0 and 3. Its nonzero entries are (0,0), (0,3),
    // (3,0) and (3,3), at flat indices 0, 3, 12 and 15.
    for (std::size_t i : {0, 3, 12, 15}) expected[i] = {0.5, 0};
    expect_matrix(bell, expected, 1e-7, "bell");

    // |101><101| -> |011><011| under Fredkin(0; 1, 2).
    DensityMatrix<T> three(3);
    three.apply_unitary_1q(x, 0);
    three.apply_unitary_1q(x, 2);
    // X on qubits 0 and 2 sets index 1+4 = 5. Swapping qubits 1 and 2 under control 0 moves bit 2
    // to bit 1, giving index 1+2 = 3, so the weight moves from (5,5) to (3,3).
    three.apply_controlled_swap(0, 1, 2);
    EXPECT_EQ(three.at(3, 3), (C{1, 0}));
    EXPECT_EQ(three.at(5, 5), (C{0, 0}));

    // Amplitude damping with gamma 1 takes |1><1| to |0><0|.
    DensityMatrix<T> decay(1);
    decay.apply_unitary_1q(x, 0);
    const auto ops = NoiseChannel::amplitude_damping(1.0).template kraus_operators<T>();
    decay.apply_kraus_1q(ops, 0);
    // Exact equality holds in both precisions, not just equality within a tolerance.
    EXPECT_EQ(decay.entries(), (std::vector<C>{{1, 0}, {0, 0}, {0, 0}, {0, 0}}));
}

TYPED_TEST(Density, ChannelZerosArePositive) {
    using T = TypeParam;
    // The operator sum starts from a zero accumulator, so entries that cancel
    // to zero are +0: NumPy would print a -0 as "-0.". |-><-| (and the same
    // after other gate pairs) has negative coherences that these channels wipe.
    const struct {
        GateKind g1, g2;
        NoiseChannel channel;
    } cases[] = {
        {GateKind::H, GateKind::Z, NoiseChannel::phase_flip(0.5)},
        {GateKind::H, GateKind::Z, NoiseChannel::depolarizing(1.0)},
        {GateKind::X, GateKind::H, NoiseChannel::amplitude_damping(1.0)},
        {GateKind::Sx, GateKind::Sdg, NoiseChannel::phase_flip(0.5)},
    };
    // Each case builds a state with negative coherences, then applies a channel that cancels them.
    // For example, H then Z gives |-><-| with off-diagonals of -0.5.
    for (const auto& c : cases) {
        DensityMatrix<T> rho(1);
        rho.apply_unitary_1q(matrix_2x2<T>(make_gate(c.g1)), 0);
        rho.apply_unitary_1q(matrix_2x2<T>(make_gate(c.g2)), 0);
        rho.apply_kraus_1q(c.channel.template kraus_operators<T>(), 0);
        for (std::size_t i = 0; i < 4; ++i) {
            const auto& e = rho.entries()[i];
            // The test fails only for a negative zero. Nonzero entries, and positive zeros, always
            // pass.
            EXPECT_FALSE(e.re == 0 && std::signbit(e.re)) << noise_text(c.channel) << " entry " << i;
            EXPECT_FALSE(e.im == 0 && std::signbit(e.im)) << noise_text(c.channel) << " entry " << i;
        }
    }
}

TYPED_TEST(Density, MeasureAndReset) {
    using T = TypeParam;
    using C = Complex<T>;
    const Mat2<T> h = matrix_2x2<T>(make_gate(GateKind::H));
    const Mat2<T> x = matrix_2x2<T>(make_gate(GateKind::X));
    // Only the H-built entries use this tolerance. The zero and one states are checked for exact
    // outcomes.
    const double tol = sizeof(T) == 8 ? 1e-15 : 1e-6;
    int ones = 0;
    for (std::uint64_t seed = 0; seed < 32; ++seed) {
        DensityMatrix<T> plus(1);
        plus.apply_unitary_1q(h, 0);
        auto rng = ChaCha12Rng::seed_from_u64(seed);
        // ref is a copy of the generator, so its first next_f64 is the very draw measure_collapse
        // should consume.
        auto ref = rng;
        // p0 = 2 * (K * K) rounded in the precision, widened.
        const double p0 = static_cast<double>(plus.at(0, 0).re);
        const bool outcome = plus.measure_collapse(0, rng);
        // The outcome is one exactly when the draw u is at least p0. With p0 = 0.5, a draw of 0.3
        // gives zero and 0.7 gives one.
        EXPECT_EQ(outcome, !(ref.next_f64() < p0));
        EXPECT_EQ(rng.next_u64(), ref.next_u64());  // exactly one draw
        // In a 2x2 row-major matrix, flat index 0 is (0,0) and index 3 is (1,1). The surviving
        // projector has its 1 there.
        const std::size_t kept = outcome ? 3 : 0;
        for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(plus.entries()[i].re, i == kept ? 1.0 : 0.0, tol);
        ones += outcome;

        DensityMatrix<T> zero(1), one(1);
        one.apply_unitary_1q(x, 0);
        // These outcomes are fixed whatever is drawn. With p0 = 1, u < 1 always gives zero. With
        // p0 = 0, u < 0 never holds, so the outcome is one.
        EXPECT_FALSE(zero.measure_collapse(0, rng));
        EXPECT_TRUE(one.measure_collapse(0, rng));
    }
    // Over 32 seeds both outcomes must appear. A collapse that ignored the draw would fail one of
    // these bounds.
    EXPECT_GT(ones, 0);
    EXPECT_LT(ones, 32);

    // Reset takes |1><1| and |+><+| to |0><0| without drawing.
    DensityMatrix<T> one(1), plus(1);
    one.apply_unitary_1q(x, 0);
    plus.apply_unitary_1q(h, 0);
    one.reset_qubit(0);
    plus.reset_qubit(0);
    EXPECT_EQ(one.entries(), (std::vector<C>{{1, 0}, {0, 0}, {0, 0}, {0, 0}}));
    EXPECT_NEAR(plus.entries()[0].re, 1.0, tol);
    // After resetting |+><+|, every entry except (0,0) must be an exact complex zero.
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(plus.entries()[i], (C{}));
}

// At 7 qubits the sweeps run on the pool: against their definitions, entry
// by entry, on arbitrary entries (zeros of both signs included).
TYPED_TEST(Density, CollapseAndResetMatchTheirDefinitionsOnThePool) {
    using T = TypeParam;
    using C = Complex<T>;
    // With 7 qubits, dim is 128 and rho has 16384 entries.
    constexpr std::size_t n = 7, dim = std::size_t{1} << n;
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> d(-0.02, 0.02);
    std::vector<C> entries(dim * dim);
    for (auto& e : entries) {
        // About one part in eight is a signed zero, split evenly between +0 and -0. The rest are
        // small values in [-0.02, 0.02].
        const auto pick = [&] { return gen() % 8 == 0 ? (gen() % 2 ? T(0) : -T(0)) : static_cast<T>(d(gen)); };
        e = {pick(), pick()};
    }
    // Each diagonal real part is 1/128, which is exact in both precisions. The 64 indices with bit
    // q clear therefore sum to p0 = 0.5 exactly for any q, so f below is 2.
    for (std::size_t i = 0; i < dim; ++i) entries[i * dim + i].re = T(1) / T(dim);
    // A byte comparison tells -0 from +0 and catches any difference in rounding that a numeric
    // comparison would hide.
    const auto same_bits = [](const std::vector<C>& a, const std::vector<C>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(C)) == 0;
    };
    // The qubits tested are the lowest, a middle one and the highest: 0, 3 and 6.
    for (const std::size_t q : {std::size_t{0}, std::size_t{3}, n - 1}) {
        const std::size_t h = std::size_t{1} << q;
        auto reset = DensityMatrix<T>::from_entries(n, entries);
        reset.reset_qubit(q);
        // want is value-initialised, so the entries reset does not write stay as +0.
        std::vector<C> want(entries.size());
        for (std::size_t i = 0; i < dim; ++i)
            for (std::size_t j = 0; j < dim; ++j)
                if (!(i & h) && !(j & h)) want[i * dim + j] = entries[i * dim + j] + entries[(i + h) * dim + j + h];
        EXPECT_TRUE(same_bits(reset.entries(), want)) << "reset q=" << q;

        for (std::uint64_t seed : {1, 2, 3}) {
            auto rho = DensityMatrix<T>::from_entries(n, entries);
            auto rng = ChaCha12Rng::seed_from_u64(seed);
            auto ref = rng;
            const bool one = rho.measure_collapse(q, rng);
            double p0 = 0.0;
            for (std::size_t i = 0; i < dim; ++i)
                if (!(i & h)) p0 += static_cast<double>(entries[i * dim + i].re);
            // Clamping keeps p0 within [0, 1] before it is compared with the draw and used as a
            // divisor.
            p0 = std::clamp(p0, 0.0, 1.0);
            const bool want_one = !(ref.next_f64() < p0);
            ASSERT_EQ(one, want_one);
            const T f = static_cast<T>(1.0 / (one ? 1.0 - p0 : p0));
            const std::size_t keep = one ? h : 0;
            for (std::size_t i = 0; i < dim; ++i)
                for (std::size_t j = 0; j < dim; ++j) {
                    // Only entries whose row and column bits for q both equal the outcome survive.
                    // They are scaled by f in precision T, and every other entry becomes +0 times
                    // f.
                    C e = (i & h) == keep && (j & h) == keep ? entries[i * dim + j] : C{};
                    want[i * dim + j] = {e.re * f, e.im * f};
                }
            EXPECT_TRUE(same_bits(rho.entries(), want)) << "collapse q=" << q << " seed=" << seed;
        }
    }
}

// The diagonal entries are at flat indices 0, 5, 10 and 15. The expected vector shows the rule:
// the real part becomes the probability, the tiny negative at 5 and the NaN at 15 both come out as
// 0.0, and the imaginary 0.25 at 10 is ignored.
TYPED_TEST(Density, DiagonalProbabilities) {
    using T = TypeParam;
    std::vector<Complex<T>> e(16);
    e[0] = {T(0.5), 0};
    e[5] = {T(-1e-18), 0};
    e[10] = {T(0.5), T(0.25)};
    e[15] = {std::numeric_limits<T>::quiet_NaN(), 0};
    e[1] = {T(0.3), 0};  // off-diagonal entries do not count
    const auto rho = DensityMatrix<T>::from_entries(2, e);
    EXPECT_EQ(rho.diagonal_probabilities(), (std::vector<double>{0.5, 0.0, 0.5, 0.0}));
}

TYPED_TEST(Density, PreconditionFaults) {
    using T = TypeParam;
    DensityMatrix<T> rho(3);
    const Mat2<T> x = matrix_2x2<T>(make_gate(GateKind::X));
    const Mat4<T> sw = swap_matrix<T>();
    // This empty operator list drives both Kraus fault cases.
    const std::vector<Mat2<T>> none;
    auto rng = ChaCha12Rng::seed_from_u64(0);
    // Each call must fail with exactly the paired text, as captured by fault_text. The Korean
    // messages are compared byte for byte.
    const struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[] { DensityMatrix<T> r(0); }, "qubit 수는 1 이상이어야 합니다"},
        {[&] { rho.apply_unitary_1q(x, 3); }, "apply_unitary_1q: target 3 가 범위 벗어남 (n_qubits=3)"},
        {[&] { rho.apply_unitary_2q(sw, 1, 1); },
         "assertion failed: q0 < self.n_qubits && q1 < self.n_qubits && q0 != q1"},
        {[&] { rho.apply_unitary_2q(sw, 0, 7); },
         "assertion failed: q0 < self.n_qubits && q1 < self.n_qubits && q0 != q1"},
        {[&] { rho.apply_controlled_1q(x, 2, 2); },
         "assertion failed: ctrl != tgt && ctrl < self.n_qubits && tgt < self.n_qubits"},
        {[&] { rho.apply_doubly_controlled_1q(x, 0, 0, 9); },
         "assertion failed: c1 != c2 && c1 != tgt && c2 != tgt"},
        {[&] { rho.apply_doubly_controlled_1q(x, 0, 1, 9); },
         "assertion failed: c1 < self.n_qubits && c2 < self.n_qubits && tgt < self.n_qubits"},
        {[&] { rho.apply_controlled_swap(1, 9, 9); }, "assertion failed: ctrl != t1 && ctrl != t2 && t1 != t2"},
        {[&] { rho.apply_controlled_swap(5, 0, 1); },
         "assertion failed: ctrl < self.n_qubits && t1 < self.n_qubits && t2 < self.n_qubits"},
        {[&] { rho.apply_kraus_1q(none, 4); }, "apply_kraus_1q: target 4 가 범위 벗어남 (n_qubits=3)"},
        {[&] { rho.apply_kraus_1q(none, 0); }, "apply_kraus_1q: kraus 가 비었음"},
        {[&] { rho.measure_collapse(3, rng); }, "assertion failed: q < self.n_qubits"},
        {[&] { rho.reset_qubit(3); }, "assertion failed: q < self.n_qubits"},
        {[] { DensityMatrix<T>::from_entries(2, std::vector<Complex<T>>(3)); },
         "DensityMatrix::from_entries: entries 길이 3 가 4^n_qubits 와 다름 (n_qubits=2)"},
    };
    // The lambdas capture rho and rng by reference, so failed calls act on the shared objects
    // checked next.
    for (const auto& c : cases) EXPECT_EQ(fault_text(c.call), c.message);
    // rho must still equal a fresh 3-qubit register. The next draw from rng must equal the first
    // draw of the same seed, so no failing call consumed randomness.
    EXPECT_EQ(rho.entries(), DensityMatrix<T>(3).entries());  // nothing changed, nothing drawn
    auto fresh = ChaCha12Rng::seed_from_u64(0);
    EXPECT_EQ(rng.next_u64(), fresh.next_u64());
}

// Each size must throw StateTooLargeError from the constructor. The largest, all bits set, is the
// maximum size_t value.
TYPED_TEST(Density, OversizedRegistersRefusedBeforeAllocating) {
    using T = TypeParam;
    // 4^n entries: 20 qubits need terabytes, 32 and more overflow the address
    // width, and 2^63 must not wrap the entry count back to something small.
    for (std::size_t n : {std::size_t{20}, std::size_t{32}, std::size_t{1} << 63, ~std::size_t{0}})
        EXPECT_THROW(DensityMatrix<T>{n}, StateTooLargeError) << n;
}

TYPED_TEST(Density, TrajectoriesAverageToChannel) {
    using T = TypeParam;
    // A 3-qubit circuit with every channel kind between entangling gates.
    const std::size_t n = 3;
    SplitMix64 gen(77);
    // Two independent random circuits surround the noise, so the channels act on entangled states.
    const auto a = random_circuit(n, 6, gen);
    const auto b = random_circuit(n, 6, gen);
    const std::vector<std::pair<NoiseChannel, std::size_t>> noise{
        {NoiseChannel::bit_flip(0.2), 0},
        {NoiseChannel::phase_flip(0.3), 1},
        {NoiseChannel::depolarizing(0.4), 2},
        {NoiseChannel::amplitude_damping(0.35), 0},
        {NoiseChannel::amplitude_damping(0.6), 2},
    };
    DensityMatrix<T> rho(n);
    for (const auto& op : a) apply_gate(rho, op.gate, op.targets);
    // The five channels run in list order on their qubits, between circuits a and b, in the exact
    // density evolution.
    for (const auto& [ch, q] : noise) rho.apply_kraus_1q(ch.template kraus_operators<T>(), q);
    for (const auto& op : b) apply_gate(rho, op.gate, op.targets);

    // dim is 2^3 = 8. The 20000 shots set the statistical bound derived below.
    const std::size_t dim = 8, shots = 20000;
    std::vector<Complex<double>> mean(dim * dim);
    auto rng = ChaCha12Rng::seed_from_u64(4242);
    for (std::size_t s = 0; s < shots; ++s) {
        StateVector<T> sv(n);
        for (const auto& op : a) apply_gate_typed(sv, op.gate, std::span<const std::size_t>(op.targets));
        // apply_to draws from rng and applies one Kraus branch per shot. The mean of psi
        // psi^dagger over shots estimates the channel's output.
        for (const auto& [ch, q] : noise) ch.apply_to(sv, q, rng);
        for (const auto& op : b) apply_gate_typed(sv, op.gate, std::span<const std::size_t>(op.targets));
        const auto& psi = sv.amplitudes();
        for (std::size_t i = 0; i < dim; ++i)
            for (std::size_t j = 0; j < dim; ++j) {
                const Complex<double> x{psi[i].re, psi[i].im}, y{psi[j].re, psi[j].im};
                mean[i * dim + j] = mean[i * dim + j] + x * y.conj();
            }
    }
    // Dividing the accumulated sum by the shot count turns it into the sample mean.
    for (auto& m : mean) m = (1.0 / double(shots)) * m;
    // For a normalised psi, |psi_i|^2 lies in [0, 1] and the real and
    // imaginary parts of psi_i conj(psi_j) (i != j) in [-1/2, 1/2], so each
    // sample has standard deviation at most 1/2 and each mean at most
    // 0.5/sqrt(20000) ~ 0.0035. Six of those (0.021) is crossed by chance with
    // probability ~2e-9 per component, ~3e-7 over all 128, and the seed is fixed.
    expect_matrix(rho, mean, 6 * 0.5 / std::sqrt(double(shots)), "trajectory mean");
}
