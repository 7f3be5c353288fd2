// The blocked and gathered backward walk against the gate-by-gate walk it
// replaces (derivative_overlap and one kernel call per op): the same values
// and the same states, bit for bit, for every block size, precision and
// instruction set; and the vector sums against their one-pair-at-a-time form.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/adjoint.hpp"
#include "core/gates.hpp"
#include "core/kernel_isa.hpp"
#include "core/statevector.hpp"
#include "support/isa.hpp"
#include "support/random_gates.hpp"

using namespace lumo::core;
using lumo::test::available_isas;
using lumo::test::IsaGuard;
using lumo::test::SplitMix64;

namespace {

template <class T>
StateVector<T> random_state(std::size_t n, SplitMix64& gen) {
    std::vector<Complex<T>> amps(std::size_t{1} << n);
    for (auto& a : amps) {
        const double re = gen.angle(1.0), im = gen.angle(1.0);
        a = {static_cast<T>(re), static_cast<T>(im)};
    }
    return StateVector<T>::from_amplitudes(n, std::move(amps));
}

// Every kernel shape, a share on the top qubits; one- and two-qubit ops get
// derivatives of each pattern (diagonal, anti-diagonal, full), on either side.
template <class T>
std::vector<AdjointOp<T>> random_ops(std::size_t n, std::size_t extra, SplitMix64& gen) {
    std::vector<AdjointOp<T>> ops;
    for (const auto& [gate, qs] : lumo::test::every_kind_then_random(gen, n, extra, true)) {
        AdjointOp<T> op{kernel_op<T>(gate, qs), {}};
        if ((op.inverse.shape == KernelShape::Single || op.inverse.shape == KernelShape::Controlled) &&
            gen.below(3) != 0) {
            for (std::size_t k = 0, count = 1 + gen.below(2); k < count; ++k) {
                Mat2<double> m{};
                const std::size_t pattern = gen.below(3);
                for (std::size_t e = 0; e < 4; ++e) {
                    const bool zero = (pattern == 0 && (e == 1 || e == 2)) || (pattern == 1 && (e == 0 || e == 3));
                    const double re = gen.angle(1.0), im = gen.angle(1.0);
                    if (!zero) m[e] = {re, im};
                }
                op.derivatives.push_back({m, gen.below(2) == 0});
            }
        }
        // Runs of ops on the same pairs (as rz after ry on one qubit).
        const bool twice = !op.derivatives.empty() && gen.below(4) == 0;
        // Points: the same site taking its derivatives with nothing to un-apply.
        const bool point = !op.derivatives.empty() && gen.below(3) == 0;
        ops.push_back(op);
        if (twice) ops.push_back(op);
        if (point) {
            // Half of them with imaginary diagonals, as moved generators have (the skew sums).
            const bool skew = gen.below(2) == 0;
            for (auto& d : op.derivatives) {
                d.after_gate = true;
                if (skew) d.matrix[0].re = d.matrix[3].re = 0.0;
            }
            op.identity = true;
            ops.push_back(std::move(op));
        }
    }
    // The walk's end as the fused walk has it: a point at the circuit's start,
    // reached by ops un-applied on the lambdas only (psi becomes |0...0>),
    // some of them inside a block and some not.
    std::vector<AdjointOp<T>> start;
    for (const std::size_t q : {std::size_t{0}, n - 1, n / 2}) {
        AdjointOp<T> op{kernel_op<T>(make_gate(GateKind::U, gen.angle(3.0), gen.angle(3.0), gen.angle(3.0)),
                                     std::vector<std::size_t>{q}),
                        {}};
        op.lambdas_only = true;
        start.push_back(op);
    }
    AdjointOp<T> point{kernel_op<T>(make_gate(GateKind::H), std::vector<std::size_t>{n / 2}), {}};
    point.identity = true;
    point.derivatives.push_back({Mat2<double>{{{0, 0.5}, {0.25, -0.5}, {-0.25, -0.5}, {0, -0.5}}}, true});
    ops.insert(ops.begin(), start.begin(), start.end());
    ops.insert(ops.begin(), point);
    return ops;
}

// Pair t of a site: t with zeros inserted at its qubits and the control set.
struct PlainSite {
    PlainSite(std::size_t n, std::size_t target, std::optional<std::size_t> control_)
        : lo(control_ ? std::min(*control_, target) : target),
          hi(control_ ? std::max(*control_, target) : target),
          control(control_),
          pairs((std::size_t{1} << n) >> (control_ ? 2 : 1)) {}
    static std::uint64_t insert(std::uint64_t t, std::size_t pos) {
        const std::uint64_t low = (std::uint64_t{1} << pos) - 1;
        return ((t & ~low) << 1) | (t & low);
    }
    std::uint64_t lower(std::uint64_t t) const {
        const std::uint64_t j0 = insert(t, lo);
        return control ? insert(j0, hi) | (std::uint64_t{1} << *control) : j0;
    }
    std::size_t lo, hi;
    std::optional<std::size_t> control;
    std::size_t pairs;
};

// The pair sums one pair at a time: per chunk, per sum, per pair residue
// t mod 4 the re*re (re*im) and im*im (im*re) products in pair order, joined
// as Re = rr + ii, Im = ri - ir over the residues; the chunks added in order.
template <class T>
std::array<double, kPairSums> plain_pair_sums(const StateVector<T>& l, const StateVector<T>& p, std::size_t target,
                                              std::optional<std::size_t> control, bool skew = false) {
    const PlainSite site(p.n_qubits(), target, control);
    std::array<double, kPairSums> total{};
    for (std::size_t c = 0; c * kOverlapChunk < site.pairs; ++c) {
        double run[kPairSums][4][2] = {};
        for (std::size_t t = c * kOverlapChunk; t < std::min(site.pairs, (c + 1) * kOverlapChunk); ++t) {
            const std::uint64_t j0 = site.lower(t);
            const std::uint64_t j[2] = {j0, j0 | (std::uint64_t{1} << target)};
            for (std::size_t k = 0; k < 4; ++k) {
                const Complex<T> a = l.data()[j[k >> 1]], b = p.data()[j[k & 1]];
                double* r = run[2 * k][t & 3];
                r[0] += double(a.re) * double(b.re);
                r[1] += double(a.im) * double(b.im);
                r = run[2 * k + 1][t & 3];
                r[0] += double(a.re) * double(b.im);
                r[1] += double(a.im) * double(b.re);
            }
        }
        for (std::size_t q = 0; q < kPairSums; ++q) {
            if (skew && (q == 0 || q == 6)) continue;  // the real diagonal, left out
            const auto& r = run[q];
            total[q] += q % 2 == 0 ? ((r[0][0] + r[0][1]) + (r[1][0] + r[1][1])) + ((r[2][0] + r[2][1]) + (r[3][0] + r[3][1]))
                                   : ((r[0][0] - r[0][1]) + (r[1][0] - r[1][1])) + ((r[2][0] - r[2][1]) + (r[3][0] - r[3][1]));
        }
    }
    return total;
}

// The straightforward walk, one whole-state pass per step.
template <class T>
std::vector<double> reference_walk(StateVector<T>& psi, std::vector<StateVector<T>>& lambdas,
                                   const std::vector<AdjointOp<T>>& ops) {
    std::size_t stop = ops.size();
    for (std::size_t i = ops.size(); i-- > 0;)
        if (!ops[i].derivatives.empty()) stop = i;
    std::vector<double> out;
    for (std::size_t i = ops.size(); i-- > 0 && stop < ops.size() && i >= stop;) {
        const AdjointOp<T>& op = ops[i];
        const bool controlled = op.inverse.shape == KernelShape::Controlled;
        const std::size_t target = controlled ? op.inverse.q[1] : op.inverse.q[0];
        const auto control = controlled ? std::optional<std::size_t>(op.inverse.q[0]) : std::nullopt;
        const std::size_t first = out.size();
        out.resize(first + op.derivatives.size() * lambdas.size());
        if (op.identity) {
            for (std::size_t r = 0; r < lambdas.size(); ++r) {
                const std::array<double, kPairSums> s =
                    plain_pair_sums(lambdas[r], psi, target, control, pair_sums_skew(op.derivatives));
                double sums[kPairSums];
                std::copy(s.begin(), s.end(), sums);
                for (std::size_t k = 0; k < op.derivatives.size(); ++k)
                    out[first + k * lambdas.size() + r] = pair_sums_value(op.derivatives[k].matrix, sums);
            }
            continue;
        }
        for (const bool after : {true, false}) {
            if (!after && !op.lambdas_only) apply_kernel_op(psi, op.inverse);
            for (std::size_t k = 0; k < op.derivatives.size(); ++k) {
                if (op.derivatives[k].after_gate != after) continue;
                for (std::size_t r = 0; r < lambdas.size(); ++r)
                    out[first + k * lambdas.size() + r] =
                        derivative_overlap(lambdas[r], psi, op.derivatives[k].matrix, target, control);
            }
        }
        if (i == stop) break;
        for (auto& lambda : lambdas) apply_kernel_op(lambda, op.inverse);
        if (op.lambdas_only) psi = StateVector<T>(psi.n_qubits());
    }
    return out;
}

template <class T>
bool same_bits(const StateVector<T>& a, const StateVector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex<T>)) == 0;
}

template <class T>
class AdjointWalk : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(AdjointWalk, Precisions);

// 16 qubits: blocks of 2^14 leave the top two qubits to gathered blocks (with
// controls below and above the block), 2^15 one, 2^16 none; 0 sizes by the
// cache. 18 qubits: four targets gathered at once. Gathered blocks go in
// tiles of 2^3 to 2^12 neighbouring amplitudes per value of their targets.
TYPED_TEST(AdjointWalk, SameBitsAsGateByGateForEveryBlockSize) {
    using T = TypeParam;
    struct Case {
        std::size_t n, block_bits, tile_bits;
    };
    const std::vector<Case> cases = {{3, 0, 0},   {16, 0, 0},  {16, 14, 0}, {16, 15, 0}, {16, 16, 0},
                                     {16, 14, 5}, {16, 14, 9}, {18, 14, 0}, {18, 14, 7}};
    for (const std::size_t n : {3, 16, 18}) {
        SplitMix64 gen(40 + n);
        const auto ops = random_ops<T>(n, 80, gen);
        const StateVector<T> psi0 = random_state<T>(n, gen);
        const std::vector<StateVector<T>> lambdas0 = {random_state<T>(n, gen), random_state<T>(n, gen)};
        StateVector<T> psi_ref = psi0;
        std::vector<StateVector<T>> lambdas_ref = lambdas0;
        const std::vector<double> expected = reference_walk(psi_ref, lambdas_ref, ops);
        ASSERT_FALSE(expected.empty());
        IsaGuard guard;
        for (const Case& c : cases) {
            if (c.n != n) continue;
            for (const KernelIsa isa : available_isas()) {
                use_kernel_isa(isa);
                StateVector<T> psi = psi0;
                std::vector<StateVector<T>> lambdas = lambdas0;
                std::vector<StateVector<T>*> views = {&lambdas[0], &lambdas[1]};
                const std::vector<double> got = adjoint_walk<T>(psi, views, ops, c.block_bits, c.tile_bits);
                const std::string where = std::to_string(n) + " " + std::to_string(c.block_bits) + " " +
                                          std::to_string(c.tile_bits) + " " + std::string(kernel_isa_name(isa));
                ASSERT_EQ(got.size(), expected.size());
                EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0) << where;
                EXPECT_TRUE(same_bits(psi, psi_ref)) << where;
                EXPECT_TRUE(same_bits(lambdas[0], lambdas_ref[0]) && same_bits(lambdas[1], lambdas_ref[1])) << where;
            }
        }
    }
}

// A point's value is the overlap it stands for: pair_sums_value against
// derivative_overlap, with and without a control, low and high qubits.
TYPED_TEST(AdjointWalk, PairSumsGiveTheOverlap) {
    using T = TypeParam;
    const std::size_t n = 15;
    SplitMix64 gen(11);
    const StateVector<T> l = random_state<T>(n, gen), p = random_state<T>(n, gen);
    const std::vector<std::pair<std::size_t, std::optional<std::size_t>>> sites = {
        {0, std::nullopt}, {1, std::nullopt}, {6, std::nullopt}, {14, std::nullopt}, {0, 9}, {14, 1}, {3, 2}};
    for (const auto& [target, control] : sites) {
        double sums[kPairSums];
        const std::array<double, kPairSums> s = plain_pair_sums(l, p, target, control);
        std::copy(s.begin(), s.end(), sums);
        Mat2<double> d{};
        for (auto& e : d) e = {gen.angle(1.0), gen.angle(1.0)};
        EXPECT_NEAR(pair_sums_value(d, sums), derivative_overlap(l, p, d, target, control), 1e-9)
            << target << " " << control.value_or(99);
    }
}

// derivative_overlap one pair at a time: pair t into sum t mod 4, in chunks
// of kOverlapChunk pairs added in order, every product a full complex one.
template <class T>
double plain_overlap(const StateVector<T>& l, const StateVector<T>& p, const Mat2<double>& d, std::size_t target,
                     std::optional<std::size_t> control) {
    const PlainSite site(p.n_qubits(), target, control);
    const auto wide = [](Complex<T> a) { return C64{double(a.re), double(a.im)}; };
    double total = 0.0;
    for (std::size_t c = 0; c * kOverlapChunk < site.pairs; ++c) {
        std::array<double, 4> sums{};
        for (std::size_t t = c * kOverlapChunk; t < std::min(site.pairs, (c + 1) * kOverlapChunk); ++t) {
            const std::uint64_t j0 = site.lower(t);
            const std::uint64_t j1 = j0 | (std::uint64_t{1} << target);
            const C64 p0 = wide(p.data()[j0]), p1 = wide(p.data()[j1]);
            const C64 x0 = d[0] * p0 + d[1] * p1, x1 = d[2] * p0 + d[3] * p1;
            const C64 l0 = wide(l.data()[j0]), l1 = wide(l.data()[j1]);
            sums[t & 3] += l0.re * x0.re + l0.im * x0.im;
            sums[t & 3] += l1.re * x1.re + l1.im * x1.im;
        }
        total += (sums[0] + sums[1]) + (sums[2] + sums[3]);
    }
    return 2.0 * total;
}

// Every pattern of zeros (diagonal, anti-diagonal, full) with real, imaginary
// and complex entries, on qubits below and above the vectors' lane counts.
TYPED_TEST(AdjointWalk, OverlapMatchesThePairByPairSumOnEveryInstructionSet) {
    using T = TypeParam;
    const std::size_t n = 15;
    SplitMix64 gen(7);
    const StateVector<T> l = random_state<T>(n, gen), p = random_state<T>(n, gen);
    IsaGuard guard;
    const std::vector<std::pair<std::size_t, std::optional<std::size_t>>> sites = {
        {0, std::nullopt}, {1, std::nullopt}, {2, std::nullopt}, {3, std::nullopt}, {14, std::nullopt},
        {5, 0},            {0, 9},            {2, 3},            {7, 14},           {14, 2}};
    for (std::size_t form = 0; form < 9 * sites.size(); ++form) {
        const std::size_t pattern = form % 3, kind = form / 3 % 3;
        const auto [target, control] = sites[form / 9];
        Mat2<double> d{};
        for (std::size_t e = 0; e < 4; ++e) {
            if ((pattern == 0 && (e == 1 || e == 2)) || (pattern == 1 && (e == 0 || e == 3))) continue;
            const double re = gen.angle(1.0), im = gen.angle(1.0);
            d[e] = {kind == 1 ? 0.0 : re, kind == 0 ? 0.0 : im};
        }
        const double want = plain_overlap(l, p, d, target, control);
        for (const KernelIsa isa : available_isas()) {
            use_kernel_isa(isa);
            const double got = derivative_overlap(l, p, d, target, control);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
                << pattern << kind << " " << target << " " << control.value_or(99) << " " << kernel_isa_name(isa);
        }
    }
}

// Each amplitude adds its terms in mask order: strings whose flips touch the
// two lowest qubits in every way, signs from Z and Y anywhere.
TYPED_TEST(AdjointWalk, PauliSumMatchesTheAmplitudeByAmplitudeSum) {
    using T = TypeParam;
    const std::size_t n = 6;
    SplitMix64 gen(8);
    const StateVector<T> in = random_state<T>(n, gen);
    std::vector<PauliMask> masks;
    std::vector<C64> weights;
    for (std::uint64_t x = 0; x < 8; ++x) {
        masks.push_back({x | (x << 3), (x * 5 + 3) & 63});
        const double re = gen.angle(1.0), im = gen.angle(1.0);
        weights.push_back({re, im});
    }
    std::vector<Complex<T>> want(in.size());
    for (std::uint64_t i = 0; i < in.size(); ++i) {
        C64 acc{0.0, 0.0};
        for (std::size_t k = 0; k < masks.size(); ++k) {
            C64 f = weights[k];
            for (int y = std::popcount(masks[k].x & masks[k].z) & 3; y > 0; --y) f = C64{-f.im, f.re};
            const std::uint64_t j = i ^ masks[k].x;
            const C64 term = f * C64{double(in.data()[j].re), double(in.data()[j].im)};
            acc = (std::popcount(j & masks[k].z) & 1) ? acc - term : acc + term;
        }
        want[i] = {static_cast<T>(acc.re), static_cast<T>(acc.im)};
    }
    IsaGuard guard;
    for (const KernelIsa isa : available_isas()) {
        use_kernel_isa(isa);
        StateVector<T> out(n);
        apply_pauli_sum(in, std::span<const PauliMask>(masks), std::span<const C64>(weights), out);
        EXPECT_EQ(std::memcmp(out.data(), want.data(), want.size() * sizeof(Complex<T>)), 0) << kernel_isa_name(isa);
    }
}

}  // namespace
