/*
 * Tests the state-vector gate kernels against independent references. For each gate kind a local
 * dense matrix is built from 2x2 definitions and applied either per index or as the full 2^n
 * matrix, then compared with apply_gate_typed in float and double. Further tests demand bit-exact
 * agreement with naive loops that use the same product formula. Others check how basis states
 * move, two phase identities, and fault messages that must leave the state unchanged. The last two
 * check size limits and the wording of StateTooLargeError messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/fault.hpp"
#include "core/gates.hpp"
#include "core/memory_limit.hpp"
#include "core/statevector.hpp"

using namespace lumo::core;

namespace {

using Dense = std::vector<C64>;  // row-major 2^k x 2^k

// The local action of a gate on its k qubits, built from the gate's
// definition: local index = sum of bit(targets[j]) * 2^j.
Dense local_matrix(const Gate& g) {
    const int k = g.n_qubits();
    const std::size_t d = std::size_t{1} << k;
    Dense u(d * d);
    // Starting from the identity means every row the switch leaves alone maps its index to itself.
    for (std::size_t i = 0; i < d; ++i) u[i * d + i] = {1, 0};
    // The two rows differ only at the target's local bit. Arguments (1, 2) give rows 1 and 3,
    // where the control at local bit 0 is set. Arguments (3, 4) give rows 3 and 7, where both
    // controls are set. Arguments (0, 1) give a plain one-qubit gate.
    const auto set_block = [&](std::size_t base, std::size_t stride, const Mat2<double>& m) {
        // Rows/columns base and base + stride get the 2x2 block.
        const std::size_t idx[2] = {base, base + stride};
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c) u[idx[r] * d + idx[c]] = m[2 * r + c];
    };
    // Builds the 2x2 matrix of a fresh gate of the given kind with the given parameters, for use
    // as a controlled block.
    const auto m1 = [](GateKind kind, double a = 0, double b = 0, double c = 0) {
        return matrix_2x2<double>(make_gate(kind, a, b, c));
    };
    const auto& p = g.params;
    switch (g.kind) {
        case GateKind::CNOT: set_block(1, 2, m1(GateKind::X)); break;
        case GateKind::CY: set_block(1, 2, m1(GateKind::Y)); break;
        case GateKind::CH: set_block(1, 2, m1(GateKind::H)); break;
        case GateKind::CRx: set_block(1, 2, m1(GateKind::Rx, p[0])); break;
        case GateKind::CRy: set_block(1, 2, m1(GateKind::Ry, p[0])); break;
        case GateKind::CRz: set_block(1, 2, m1(GateKind::Rz, p[0])); break;
        case GateKind::CP: set_block(1, 2, m1(GateKind::P, p[0])); break;
        case GateKind::CU3: set_block(1, 2, m1(GateKind::U, p[0], p[1], p[2])); break;
        // CU scales every entry of its U block by e^{i p[3]}; because this is a block, the factor
        // applies only where the control is set.
        case GateKind::CU: {
            Mat2<double> m = m1(GateKind::U, p[0], p[1], p[2]);
            for (auto& e : m) e = C64{std::cos(p[3]), std::sin(p[3])} * e;
            set_block(1, 2, m);
            break;
        }
        // CZ negates only local index 3, where both bits are set; its diagonal entry is 3 * 4 + 3
        // = 15.
        case GateKind::CZ: u[15] = {-1, 0}; break;
        // SWAP exchanges local indices 1 and 2, the two states in which the bits differ.
        case GateKind::SWAP:
            u[1 * 4 + 1] = u[2 * 4 + 2] = {0, 0};
            u[1 * 4 + 2] = u[2 * 4 + 1] = {1, 0};
            break;
        case GateKind::Toffoli: set_block(3, 4, m1(GateKind::X)); break;
        case GateKind::Fredkin:  // control bit 0; swap bits 1 and 2: local 3 <-> 5
            u[3 * 8 + 3] = u[5 * 8 + 5] = {0, 0};
            u[3 * 8 + 5] = u[5 * 8 + 3] = {1, 0};
            break;
        // Every other kind is treated as a one-qubit gate and uses its own 2x2 matrix.
        default: set_block(0, 1, matrix_2x2<double>(g)); break;
    }
    return u;
}

// Gathers the target bits of i into a local index, with targets[j] going to bit j. With targets
// {2, 0} and i = 0b101, bit 2 becomes local bit 0 and bit 0 becomes local bit 1, which gives 3.
std::size_t local_index(std::size_t i, const std::vector<std::size_t>& targets) {
    std::size_t l = 0;
    for (std::size_t j = 0; j < targets.size(); ++j) l |= ((i >> targets[j]) & 1) << j;
    return l;
}

// The inverse of local_index: writes the bits of l back at the target positions and leaves every
// other bit of i alone.
std::size_t with_local(std::size_t i, std::size_t l, const std::vector<std::size_t>& targets) {
    for (std::size_t j = 0; j < targets.size(); ++j) {
        i &= ~(std::size_t{1} << targets[j]);
        i |= ((l >> j) & 1) << targets[j];
    }
    return i;
}

// Per-index reference in 64 bits: out[i] = sum_c u[l(i)][c] * in[i with local bits c].
std::vector<C64> reference_apply(const Dense& u, const std::vector<std::size_t>& targets, const std::vector<C64>& in) {
    // Cost is 2^n * 2^k with k at most 3. This serves the 12- and 13-qubit runs, where a dense
    // 13-qubit matrix would take 2^26 entries of 16 bytes, or 1 GiB.
    const std::size_t d = std::size_t{1} << targets.size();
    std::vector<C64> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::size_t r = local_index(i, targets);
        C64 acc{};
        for (std::size_t c = 0; c < d; ++c) acc = acc + u[r * d + c] * in[with_local(i, c, targets)];
        out[i] = acc;
    }
    return out;
}

// The full 2^n x 2^n matrix, for small n: nonzero only where the bits
// outside the targets agree.
std::vector<C64> dense_apply(const Dense& u, const std::vector<std::size_t>& targets, const std::vector<C64>& in) {
    // Here n counts amplitudes, not qubits. mask marks the target bits, and a row and a column
    // that agree off the mask take the local entry.
    const std::size_t n = in.size(), d = std::size_t{1} << targets.size();
    std::size_t mask = 0;
    for (auto t : targets) mask |= std::size_t{1} << t;
    std::vector<C64> full(n * n);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c)
            if ((r & ~mask) == (c & ~mask)) full[r * n + c] = u[local_index(r, targets) * d + local_index(c, targets)];
    std::vector<C64> out(n);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c) out[r] = out[r] + full[r * n + c] * in[c];
    return out;
}

// Normalizes in double and only then narrows to T, so the float and double runs with the same seed
// start from the roundings of the same state.
template <class T>
void fill_random(StateVector<T>& sv, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd;
    double norm = 0;
    std::vector<C64> v(sv.size());
    for (auto& a : v) {
        a = {nd(rng), nd(rng)};
        norm += a.norm_sq();
    }
    const double s = 1 / std::sqrt(norm);
    for (std::size_t i = 0; i < v.size(); ++i)
        sv.data()[i] = {static_cast<T>(v[i].re * s), static_cast<T>(v[i].im * s)};
}

template <class T>
std::vector<C64> widen(const StateVector<T>& sv) {
    std::vector<C64> v(sv.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = {sv.data()[i].re, sv.data()[i].im};
    return v;
}

// Makes one gate of every kind by casting each int below kGateKindCount to a GateKind. The first
// n_params parameters come from fixed non-trivial angles, so rotations differ from the identity.
std::vector<Gate> all_gates() {
    std::vector<Gate> gates;
    const double params[4] = {0.731, -1.937, 2.413, 0.389};
    for (int k = 0; k < static_cast<int>(kGateKindCount); ++k) {
        Gate g = make_gate(static_cast<GateKind>(k));
        for (int j = 0; j < g.n_params(); ++j) g.params[j] = params[j];
        gates.push_back(g);
    }
    return gates;
}

// Target lists that cover the lowest and the top qubit, both orders, and
// qubits far apart.
std::vector<std::vector<std::size_t>> target_lists(int arity, std::size_t n) {
    // Lists with a repeated qubit are dropped by checking a sorted copy for adjacent equal
    // entries. With n = 3, mid = 1 and top = 2, so {mid, 1} and {mid, top, 1} are removed.
    const std::size_t top = n - 1, mid = n / 2;
    std::vector<std::vector<std::size_t>> lists;
    if (arity == 1) lists = {{0}, {1}, {mid}, {top}};
    if (arity == 2) lists = {{0, 1}, {1, 0}, {0, top}, {top, 0}, {mid, 1}, {top, mid}};
    if (arity == 3) lists = {{0, 1, 2}, {2, 1, 0}, {top, 0, mid}, {0, mid, top}, {mid, top, 1}, {1, 0, top}};
    std::vector<std::vector<std::size_t>> valid;
    for (auto& l : lists) {
        auto s = l;
        std::sort(s.begin(), s.end());
        if (std::adjacent_find(s.begin(), s.end()) == s.end()) valid.push_back(l);
    }
    return valid;
}

template <class T>
class StateVectorTyped : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
// Every TYPED_TEST below runs once with double and once with float amplitudes.
TYPED_TEST_SUITE(StateVectorTyped, Precisions);

TYPED_TEST(StateVectorTyped, EveryGateMatchesReference) {
    using T = TypeParam;
    // The tolerance is multiplied by the largest real or imaginary component of the input, so it
    // follows the state's scale.
    const double tol = sizeof(T) == 8 ? 1e-14 : 2e-6;  // relative to the largest amplitude
    for (const std::size_t n : {3u, 12u, 13u}) {
        for (const Gate& g : all_gates()) {
            const Dense u = local_matrix(g);
            for (const auto& targets : target_lists(g.n_qubits(), n)) {
                StateVector<T> sv(n);
                // The seed depends on n and the gate kind, so each combination is reproducible.
                fill_random(sv, n * 1000 + static_cast<int>(g.kind));
                const std::vector<C64> in = widen(sv);
                // At 3 qubits the full 8x8 matrix is used as a second, independent reference;
                // larger sizes use the per-index sum.
                const std::vector<C64> want = n == 3 ? dense_apply(u, targets, in) : reference_apply(u, targets, in);
                apply_gate_typed(sv, g, std::span<const std::size_t>(targets));
                double scale = 0;
                for (const auto& a : in) scale = std::max({scale, std::abs(a.re), std::abs(a.im)});
                const std::size_t d = std::size_t{1} << targets.size();
                for (std::size_t i = 0; i < sv.size(); ++i) {
                    const C64 got{sv.data()[i].re, sv.data()[i].im};
                    const std::size_t r = local_index(i, targets);
                    // An identity row in u means the gate must not touch that amplitude, so exact
                    // equality is required there instead of a tolerance.
                    bool unit_row = true;
                    for (std::size_t c = 0; c < d; ++c) unit_row &= u[r * d + c] == (c == r ? C64{1, 0} : C64{});
                    if (unit_row) {
                        // Untouched amplitudes keep their bits.
                        ASSERT_EQ(got, in[i]) << gate_text(g) << " n=" << n << " index " << i;
                    } else {
                        ASSERT_NEAR(got.re, want[i].re, tol * scale) << gate_text(g) << " n=" << n << " index " << i;
                        ASSERT_NEAR(got.im, want[i].im, tol * scale) << gate_text(g) << " n=" << n << " index " << i;
                    }
                }
            }
        }
    }
}

TYPED_TEST(StateVectorTyped, ParallelAndSequentialBodiesAgree) {
    // The same circuit on 12 qubits (sequential) and on 13 qubits with the top
    // qubit left at |0> (thread pool): the lower half must match bit for bit.
    using T = TypeParam;
    StateVector<T> small(12), large(13);
    fill_random(small, 7);
    // large copies small into its lower 4096 amplitudes and zeroes the rest, so it is the same
    // state with qubit 12 at |0>.
    std::copy(small.data(), small.data() + small.size(), large.data());
    std::fill(large.data() + small.size(), large.data() + large.size(), Complex<T>{});
    std::mt19937_64 rng(11);
    for (int step = 0; step < 200; ++step) {
        const auto gates = all_gates();
        const Gate g = gates[rng() % gates.size()];
        // Targets are drawn only from qubits 0 to 11, so qubit 12 is never acted on. Shuffling and
        // then truncating gives distinct targets in random order.
        std::vector<std::size_t> q(12);
        for (std::size_t i = 0; i < q.size(); ++i) q[i] = i;
        std::shuffle(q.begin(), q.end(), rng);
        q.resize(g.n_qubits());
        apply_gate_typed(small, g, std::span<const std::size_t>(q));
        apply_gate_typed(large, g, std::span<const std::size_t>(q));
    }
    // memcmp compares raw bytes, so even a difference in the sign of zero fails.
    ASSERT_EQ(std::memcmp(small.data(), large.data(), small.size() * sizeof(Complex<T>)), 0);
    for (std::size_t i = small.size(); i < large.size(); ++i) ASSERT_EQ(large.data()[i], Complex<T>{});
}

// Plain index loops in the run's precision: every product is
// (xu - yv) + (xv + yu)i and rows are summed in matrix order, so the kernels
// must agree bit for bit whatever their loop structure.
template <class T>
void naive_pair(std::vector<Complex<T>>& a, const Mat2<T>& m, std::size_t i, std::size_t j) {
    const Complex<T> x = a[i], y = a[j];
    a[i] = m[0] * x + m[1] * y;
    a[j] = m[2] * x + m[3] * y;
}

TYPED_TEST(StateVectorTyped, KernelsFollowTheProductFormulaExactly) {
    using T = TypeParam;
    using V = std::vector<Complex<T>>;
    // Every entry complex, so each product has two nonzero terms.
    const Mat2<T> m = cu_block<T>(make_gate(GateKind::CU, 0.9, -0.3, 2.2, 0.7));
    Mat4<T> u;
    // Fixed complex entries built from e, for example e = 0 gives -0.2 + 0.3i, so every summation
    // order is exercised.
    for (std::size_t e = 0; e < 16; ++e) u[e] = {T(0.1) * T(e % 5) - T(0.2), T(0.3) - T(0.05) * T(e % 7)};
    for (const std::size_t n : {5u, 13u}) {
        const auto bit = [](std::size_t i, std::size_t q) { return (i >> q) & 1; };
        for (std::size_t t = 0; t < n; ++t) {
            StateVector<T> sv(n);
            fill_random(sv, 21 + t);
            V want = sv.amplitudes();
            for (std::size_t i = 0; i < want.size(); ++i)
                if (!bit(i, t)) naive_pair(want, m, i, i + (std::size_t{1} << t));
            apply_single_qubit_gate(sv, m, t);
            ASSERT_EQ(sv.amplitudes(), want) << "single, n=" << n << " t=" << t;
        }
        // The pairs include the top qubit n - 1 in both roles.
        const std::pair<std::size_t, std::size_t> pairs[] = {{0, 1}, {1, 0}, {0, 2}, {2, 3}, {3, 1}, {n - 1, 0}, {1, n - 1}};
        for (const auto& [c, t] : pairs) {
            StateVector<T> sv(n);
            fill_random(sv, 31 + c * 7 + t);
            V want = sv.amplitudes();
            for (std::size_t i = 0; i < want.size(); ++i)
                if (bit(i, c) && !bit(i, t)) naive_pair(want, m, i, i + (std::size_t{1} << t));
            apply_controlled_gate(sv, m, c, t);
            ASSERT_EQ(sv.amplitudes(), want) << "controlled, n=" << n << " c=" << c << " t=" << t;

            StateVector<T> sv2(n);
            fill_random(sv2, 41 + c * 7 + t);
            V want2 = sv2.amplitudes();
            // In idx, c sits at local bit 0 and t at bit 1. Row r sums u[4r + k] * in[k] in order
            // from k = 0, and the kernel must reproduce that order.
            const std::size_t b0 = std::size_t{1} << c, b1 = std::size_t{1} << t;
            for (std::size_t g = 0; g < want2.size(); ++g) {
                if (bit(g, c) || bit(g, t)) continue;
                const std::size_t idx[4] = {g, g + b0, g + b1, g + b0 + b1};
                Complex<T> in[4], out[4];
                for (int k = 0; k < 4; ++k) in[k] = want2[idx[k]];
                for (int r = 0; r < 4; ++r) {
                    out[r] = u[4 * r] * in[0];
                    for (int k = 1; k < 4; ++k) out[r] = out[r] + u[4 * r + k] * in[k];
                }
                for (int k = 0; k < 4; ++k) want2[idx[k]] = out[k];
            }
            apply_two_qubit_gate(sv2, u, c, t);
            ASSERT_EQ(sv2.amplitudes(), want2) << "two-qubit, n=" << n << " q0=" << c << " q1=" << t;
        }
        const std::size_t triples[][3] = {{0, 1, 2}, {2, 0, 1}, {1, 3, 0}, {0, 4, 2}, {n - 1, 1, 0}, {3, 0, n - 1}};
        for (const auto& q : triples) {
            StateVector<T> sv(n);
            fill_random(sv, 51 + q[0] + 3 * q[1] + 9 * q[2]);
            V want = sv.amplitudes();
            for (std::size_t i = 0; i < want.size(); ++i)
                if (bit(i, q[0]) && bit(i, q[1]) && !bit(i, q[2])) naive_pair(want, m, i, i + (std::size_t{1} << q[2]));
            apply_doubly_controlled_gate(sv, m, q[0], q[1], q[2]);
            ASSERT_EQ(sv.amplitudes(), want) << "doubly controlled, n=" << n << " t=" << q[2];
        }
    }
}

// Each case places the single amplitude 0.25 - 0.5i at index from and expects it to arrive
// unchanged at index to. CNOT on {0, 1} moves 1 to 3, but on {1, 0} it leaves 1 alone because
// qubit 1 is clear. Fredkin on {12, 0, 7} moves 4097 to 4096 + 128: control 12 is set, so qubits 0
// and 7 swap.
TYPED_TEST(StateVectorTyped, BasisStateCases) {
    using T = TypeParam;
    struct Case {
        std::size_t n;
        Gate gate;
        std::vector<std::size_t> targets;
        std::size_t from, to;
    };
    const Case cases[] = {
        {2, make_gate(GateKind::CNOT), {0, 1}, 1, 3},
        {2, make_gate(GateKind::CNOT), {1, 0}, 1, 1},
        {3, make_gate(GateKind::SWAP), {0, 2}, 1, 4},
        {3, make_gate(GateKind::Fredkin), {0, 1, 2}, 3, 5},
        {3, make_gate(GateKind::Fredkin), {0, 1, 2}, 2, 2},
        {3, make_gate(GateKind::Toffoli), {0, 2, 1}, 5, 7},
        {3, make_gate(GateKind::Toffoli), {0, 2, 1}, 1, 1},
        {13, make_gate(GateKind::X), {12}, 0, 4096},
        {13, make_gate(GateKind::Fredkin), {12, 0, 7}, 4097, 4096 + 128},
        {14, make_gate(GateKind::SWAP), {13, 0}, 8192, 1},
        {14, make_gate(GateKind::Toffoli), {3, 13, 5}, 8192 + 8, 8192 + 8 + 32},
    };
    for (const auto& c : cases) {
        StateVector<T> sv(c.n);
        // A new state is |0...0>, so that amplitude is cleared before the single test amplitude is
        // placed.
        sv.data()[0] = {};
        sv.data()[c.from] = {T(0.25), T(-0.5)};
        apply_gate_typed(sv, c.gate, std::span<const std::size_t>(c.targets));
        for (std::size_t i = 0; i < sv.size(); ++i) {
            const Complex<T> want = i == c.to ? Complex<T>{T(0.25), T(-0.5)} : Complex<T>{};
            ASSERT_EQ(sv.data()[i], want) << gate_text(c.gate) << " from " << c.from << " index " << i;
        }
    }
}

TYPED_TEST(StateVectorTyped, NewStateAndHadamard) {
    using T = TypeParam;
    StateVector<T> sv(1);
    ASSERT_EQ(sv.size(), 2u);
    EXPECT_EQ(sv.data()[0], (Complex<T>{1, 0}));
    EXPECT_EQ(sv.data()[1], (Complex<T>{0, 0}));
    apply_gate_typed(sv, make_gate(GateKind::H), std::span<const std::size_t>(std::vector<std::size_t>{0}));
    // A fresh one-qubit state is |0>, so H must give exactly the stored 1/sqrt(2) constant of the
    // run's precision in both amplitudes.
    const T k = sizeof(T) == 8 ? T(kInvSqrt2) : T(kInvSqrt2F);
    EXPECT_EQ(sv.data()[0], (Complex<T>{k, 0}));
    EXPECT_EQ(sv.data()[1], (Complex<T>{k, 0}));
    StateVector<T> big(16);
    EXPECT_EQ(big.data()[0], (Complex<T>{1, 0}));
    EXPECT_TRUE(std::all_of(big.data() + 1, big.data() + big.size(), [](auto a) { return a == Complex<T>{}; }));
}

// Rz(th) equals e^{-i th/2} P(th), so a must equal b times that phase within rounding. The target
// is the top qubit, n - 1.
TYPED_TEST(StateVectorTyped, RzAndPDifferByGlobalPhase) {
    using T = TypeParam;
    for (const std::size_t n : {3u, 13u}) {
        for (const double th : {0.4, -2.2}) {
            StateVector<T> a(n), b(n);
            fill_random(a, 3);
            fill_random(b, 3);
            const std::vector<std::size_t> q{n - 1};
            apply_gate_typed(a, make_gate(GateKind::Rz, th), std::span<const std::size_t>(q));
            apply_gate_typed(b, make_gate(GateKind::P, th), std::span<const std::size_t>(q));
            const C64 phase{std::cos(-th / 2), std::sin(-th / 2)};
            for (std::size_t i = 0; i < a.size(); ++i) {
                const C64 want = phase * C64{b.data()[i].re, b.data()[i].im};
                ASSERT_NEAR(a.data()[i].re, want.re, sizeof(T) == 8 ? 1e-15 : 1e-6);
                ASSERT_NEAR(a.data()[i].im, want.im, sizeof(T) == 8 ? 1e-15 : 1e-6);
            }
        }
    }
}

// With gamma 0 the extra CU factor is e^0 = 1, so the results must be identical in every bit, not
// just close. Here the control is the top qubit.
TYPED_TEST(StateVectorTyped, CuWithZeroGammaActsLikeCu3) {
    using T = TypeParam;
    for (const std::size_t n : {4u, 13u}) {
        StateVector<T> a(n), b(n);
        fill_random(a, 5);
        fill_random(b, 5);
        const std::vector<std::size_t> q{n - 1, 1};
        apply_gate_typed(a, make_gate(GateKind::CU, 0.6, 1.1, -0.4, 0.0), std::span<const std::size_t>(q));
        apply_gate_typed(b, make_gate(GateKind::CU3, 0.6, 1.1, -0.4), std::span<const std::size_t>(q));
        ASSERT_EQ(a.amplitudes(), b.amplitudes());
    }
}

// Each call must throw an InternalFault with the exact message and leave the amplitudes unchanged.
// A wrong qubit count is reported by apply_gate_typed. Range errors and repeats are reported by
// the routine each gate is sent to: CZ and SWAP by apply_two_qubit_gate, Fredkin by
// apply_controlled_swap.
TYPED_TEST(StateVectorTyped, BadQubitsAreFaultsAndChangeNothing) {
    using T = TypeParam;
    struct Case {
        Gate gate;
        std::vector<std::size_t> targets;
        const char* message;
    };
    const Case cases[] = {
        {make_gate(GateKind::CNOT), {0}, "apply_gate_typed: CNOT needs 2 qubits, got 1"},
        {make_gate(GateKind::Toffoli), {0, 1}, "apply_gate_typed: Toffoli needs 3 qubits, got 2"},
        {make_gate(GateKind::H), {}, "apply_gate_typed: H needs 1 qubits, got 0"},
        {make_gate(GateKind::H), {4}, "apply_single_qubit_gate: qubit 4 out of range (n_qubits=4)"},
        {make_gate(GateKind::CNOT), {1, 1}, "apply_controlled_gate: qubit 1 repeated"},
        {make_gate(GateKind::CU), {2, 9}, "apply_controlled_gate: qubit 9 out of range (n_qubits=4)"},
        {make_gate(GateKind::CZ), {3, 3}, "apply_two_qubit_gate: qubit 3 repeated"},
        {make_gate(GateKind::SWAP), {0, 0}, "apply_two_qubit_gate: qubit 0 repeated"},
        {make_gate(GateKind::Toffoli), {0, 2, 0}, "apply_doubly_controlled_gate: qubit 0 repeated"},
        {make_gate(GateKind::Toffoli), {2, 2, 1}, "apply_doubly_controlled_gate: qubit 2 repeated"},
        {make_gate(GateKind::Fredkin), {0, 3, 3}, "apply_controlled_swap: qubit 3 repeated"},
        {make_gate(GateKind::Fredkin), {5, 1, 2}, "apply_controlled_swap: qubit 5 out of range (n_qubits=4)"},
    };
    for (const auto& c : cases) {
        StateVector<T> sv(4);
        fill_random(sv, 9);
        const auto before = sv.amplitudes();
        try {
            apply_gate_typed(sv, c.gate, std::span<const std::size_t>(c.targets));
            ADD_FAILURE() << "no fault: " << c.message;
        } catch (const InternalFault& f) {
            EXPECT_STREQ(f.what(), c.message);
        }
        EXPECT_EQ(sv.amplitudes(), before) << c.message;
    }
}

// Zero qubits must raise an InternalFault with this fixed message. Every size from 50 to 200
// qubits must be refused with a StateTooLargeError that names the qubit count.
TYPED_TEST(StateVectorTyped, SizeLimits) {
    using T = TypeParam;
    try {
        StateVector<T> sv(0);
        ADD_FAILURE() << "0 qubits accepted";
    } catch (const InternalFault& f) {
        EXPECT_STREQ(f.what(), "qubit 수는 1 이상이어야 합니다");
    }
    for (const std::size_t n : {50u, 60u, 61u, 62u, 63u, 64u, 65u, 200u}) {
        try {
            StateVector<T> sv(n);
            ADD_FAILURE() << n << " qubits accepted";
        } catch (const StateTooLargeError& e) {
            EXPECT_EQ(e.n_qubits(), n);
            EXPECT_NE(std::string(e.what()).find("state vector of " + std::to_string(n) + " qubits"), std::string::npos)
                << e.what();
        }
    }
}

// ensure_state_fits is called here without a limit, so it is checked against physical memory. Each
// pair in overflow reaches at least 2^64 bytes: 2^60 * 16, 2^62 * 4 and 2^64 * 1 all equal 2^64.
// {64, 0} is refused as well, so a count of 2^64 elements is enough even at zero bytes each.
TEST(MemoryLimit, Messages) {
    const std::size_t mem = physical_memory_bytes();
    ASSERT_GT(mem, 0u);
    EXPECT_NO_THROW(ensure_state_fits("state vector", 20, 20, 16));
    const std::pair<std::size_t, std::size_t> overflow[] = {{60, 16}, {62, 4}, {64, 1}, {64, 0}, {1000, 8}};
    for (const auto& [log2, bytes] : overflow) {
        try {
            ensure_state_fits("density matrix", 7, log2, bytes);
            ADD_FAILURE() << log2 << " " << bytes;
        } catch (const StateTooLargeError& e) {
            EXPECT_STREQ(e.what(), "density matrix of 7 qubits is too large: its size does not fit in 64-bit addressing");
        }
    }
    try {
        // 59 qubits at 16 bytes is 2^63 = 9223372036854775808 bytes, which still fits in 64 bits,
        // so the message compares it with the machine's memory.
        ensure_state_fits("state vector", 59, 59, 16);
        ADD_FAILURE();
    } catch (const StateTooLargeError& e) {
        EXPECT_EQ(std::string(e.what()), "state vector of 59 qubits needs 9223372036854775808 bytes, more than this "
                                         "machine's " + std::to_string(mem) + " bytes of memory");
    }
}

}  // namespace
