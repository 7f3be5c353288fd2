#include "core/adjoint.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "core/fault.hpp"
#include "core/gate_run.hpp"
#include "core/pool.hpp"

namespace lumo::core {
namespace {

// Index j with zero bits inserted at the ascending positions lo < hi (hi unused when absent).
inline std::uint64_t insert_zero(std::uint64_t t, std::size_t pos) {
    const std::uint64_t low = (std::uint64_t{1} << pos) - 1;
    return ((t & ~low) << 1) | (t & low);
}

template <class T>
inline C64 wide(Complex<T> a) {
    return {static_cast<double>(a.re), static_cast<double>(a.im)};
}

// Which entries of a derivative matrix can be nonzero: a generator of a
// rotation or a phase has zeros that need no products.
enum class Pattern { Full, Diagonal, Anti };

Pattern pattern_of(const Mat2<double>& d) {
    const auto zero = [](C64 v) { return v.re == 0.0 && v.im == 0.0; };
    if (zero(d[1]) && zero(d[2])) return Pattern::Diagonal;
    if (zero(d[0]) && zero(d[3])) return Pattern::Anti;
    return Pattern::Full;
}

// Re(conj(l0) (D p)_0 + conj(l1) (D p)_1) for one pair, added to sum in this order.
template <Pattern P, class T>
inline void add_pair_term(double& sum, const Complex<T>* l, const Complex<T>* p, std::uint64_t j0, std::uint64_t j1,
                          const Mat2<double>& d) {
    const C64 p0 = wide(p[j0]), p1 = wide(p[j1]);
    C64 dp0, dp1;
    if constexpr (P == Pattern::Diagonal) {
        dp0 = d[0] * p0;
        dp1 = d[3] * p1;
    } else if constexpr (P == Pattern::Anti) {
        dp0 = d[1] * p1;
        dp1 = d[2] * p0;
    } else {
        dp0 = d[0] * p0 + d[1] * p1;
        dp1 = d[2] * p0 + d[3] * p1;
    }
    // Re(conj(l) x) = l.re x.re + l.im x.im
    sum += static_cast<double>(l[j0].re) * dp0.re + static_cast<double>(l[j0].im) * dp0.im;
    sum += static_cast<double>(l[j1].re) * dp1.re + static_cast<double>(l[j1].im) * dp1.im;
}

template <Pattern P, class T>
void chunk_sums(const Complex<T>* l, const Complex<T>* p, const Mat2<double>& d, std::size_t lo, std::size_t hi,
                std::optional<std::size_t> control, std::uint64_t cbit, std::uint64_t tbit, std::size_t pairs,
                std::size_t c0, std::size_t c1, std::vector<double>& partial) {
    for (std::size_t c = c0; c < c1; ++c) {
        const std::size_t end = std::min(pairs, (c + 1) * kOverlapChunk);
        // Four running sums, pair t into sum t mod 4, joined as a fixed tree: the
        // additions do not wait on each other, and the order is still fixed.
        std::array<double, 4> sums{};
        for (std::size_t t = c * kOverlapChunk; t < end; ++t) {
            std::uint64_t j0 = insert_zero(t, lo);
            if (control) j0 = insert_zero(j0, hi);
            j0 |= cbit;
            add_pair_term<P>(sums[t & 3], l, p, j0, j0 | tbit, d);
        }
        partial[c] = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    }
}

}  // namespace

template <class T>
void apply_pauli_sum(const StateVector<T>& in, std::span<const PauliMask> masks, std::span<const C64> weights,
                     StateVector<T>& out) {
    if (masks.size() != weights.size() || in.size() != out.size() || &in == &out) {
        fault("apply_pauli_sum: mismatched arguments");
    }
    // P|j> = i^{#Y} (-1)^{|j & z|} |j ^ x>, so (P psi)_i = i^{#Y} (-1)^{|(i ^ x) & z|} psi_{i ^ x}.
    std::vector<C64> factors(masks.size());
    for (std::size_t k = 0; k < masks.size(); ++k) {
        C64 f = weights[k];
        for (int y = std::popcount(masks[k].x & masks[k].z) & 3; y > 0; --y) f = C64{-f.im, f.re};
        factors[k] = f;
    }
    const Complex<T>* src = in.data();
    Complex<T>* dst = out.data();
    for_items(in.size(), in.size() / kOverlapChunk + 1, [&](std::size_t c0, std::size_t c1) {
        const std::size_t end = std::min(in.size(), c1 * kOverlapChunk);
        for (std::size_t i = c0 * kOverlapChunk; i < end; ++i) {
            C64 acc{0.0, 0.0};
            for (std::size_t k = 0; k < masks.size(); ++k) {
                const std::uint64_t j = i ^ masks[k].x;
                const C64 a{static_cast<double>(src[j].re), static_cast<double>(src[j].im)};
                const C64 term = factors[k] * a;
                acc = (std::popcount(j & masks[k].z) & 1) ? acc - term : acc + term;
            }
            dst[i] = {static_cast<T>(acc.re), static_cast<T>(acc.im)};
        }
    });
}

template <class T>
double derivative_overlap(const StateVector<T>& lambda, const StateVector<T>& psi, const Mat2<double>& d,
                          std::size_t target, std::optional<std::size_t> control) {
    const std::size_t n = psi.n_qubits();
    if (lambda.size() != psi.size() || target >= n || (control && (*control >= n || *control == target))) {
        fault("derivative_overlap: bad qubits or sizes");
    }
    const std::size_t lo = control ? std::min(*control, target) : target;
    const std::size_t hi = control ? std::max(*control, target) : target;
    const std::uint64_t cbit = control ? std::uint64_t{1} << *control : 0;
    const std::uint64_t tbit = std::uint64_t{1} << target;
    const std::size_t pairs = psi.size() >> (control ? 2 : 1);
    const std::size_t chunks = (pairs + kOverlapChunk - 1) / kOverlapChunk;
    std::vector<double> partial(chunks, 0.0);
    const Complex<T>* l = lambda.data();
    const Complex<T>* p = psi.data();
    const Pattern pattern = pattern_of(d);
    for_items(psi.size(), chunks, [&](std::size_t c0, std::size_t c1) {
        switch (pattern) {
            case Pattern::Diagonal:
                return chunk_sums<Pattern::Diagonal>(l, p, d, lo, hi, control, cbit, tbit, pairs, c0, c1, partial);
            case Pattern::Anti:
                return chunk_sums<Pattern::Anti>(l, p, d, lo, hi, control, cbit, tbit, pairs, c0, c1, partial);
            default: return chunk_sums<Pattern::Full>(l, p, d, lo, hi, control, cbit, tbit, pairs, c0, c1, partial);
        }
    });
    double total = 0.0;
    for (const double s : partial) total += s;
    return 2.0 * total;
}

template <class T>
std::vector<double> adjoint_walk(StateVector<T>& psi, std::span<StateVector<T>* const> lambdas,
                                 std::span<const AdjointOp<T>> ops) {
    std::vector<double> out;
    const std::size_t n = psi.n_qubits();
    const std::size_t block_bits = cache_block_bits(sizeof(Complex<T>), 2);
    const std::size_t sub_bits = cache_block_bits(sizeof(Complex<T>), 1);
    for (std::size_t i = ops.size(); i-- > 0;) {
        if (ops[i].derivatives.empty()) {
            // A run of gates without angles is un-applied cache-blocked (the bits of gate after gate).
            std::vector<KernelOp<T>> run;
            for (std::size_t k = i + 1; k-- > 0 && ops[k].derivatives.empty();) run.push_back(ops[k].inverse);
            if (run.size() == i + 1) break;  // nothing left to differentiate
            const std::span<const KernelOp<T>> steps(run);
            const GateRunPlan plan = plan_kernel_run<T>(n, steps, block_bits, sub_bits);
            run_kernel_plan(psi, steps, plan);
            for (StateVector<T>* lambda : lambdas) run_kernel_plan(*lambda, steps, plan);
            i -= run.size() - 1;
            continue;
        }
        const AdjointOp<T>& op = ops[i];
        const bool controlled = op.inverse.shape == KernelShape::Controlled;
        if (!controlled && op.inverse.shape != KernelShape::Single) {
            fault("adjoint_walk: derivative of a wider gate");
        }
        const std::size_t target = controlled ? op.inverse.q[1] : op.inverse.q[0];
        const std::optional<std::size_t> control =
            controlled ? std::optional<std::size_t>(op.inverse.q[0]) : std::nullopt;
        const std::size_t first = out.size();
        out.resize(first + op.derivatives.size() * lambdas.size());
        // Generators act on the state after the gate, the other derivatives on the state before it.
        for (const bool after : {true, false}) {
            if (!after) apply_kernel_op(psi, op.inverse);
            for (std::size_t k = 0; k < op.derivatives.size(); ++k) {
                if (op.derivatives[k].after_gate != after) continue;
                for (std::size_t r = 0; r < lambdas.size(); ++r) {
                    out[first + k * lambdas.size() + r] =
                        derivative_overlap(*lambdas[r], psi, op.derivatives[k].matrix, target, control);
                }
            }
        }
        if (i == 0) break;  // the lambdas are not needed before the first gate
        for (StateVector<T>* lambda : lambdas) apply_kernel_op(*lambda, op.inverse);
    }
    return out;
}

template void apply_pauli_sum(const StateVector<double>&, std::span<const PauliMask>, std::span<const C64>,
                              StateVector<double>&);
template void apply_pauli_sum(const StateVector<float>&, std::span<const PauliMask>, std::span<const C64>,
                              StateVector<float>&);
template double derivative_overlap(const StateVector<double>&, const StateVector<double>&, const Mat2<double>&,
                                   std::size_t, std::optional<std::size_t>);
template double derivative_overlap(const StateVector<float>&, const StateVector<float>&, const Mat2<double>&,
                                   std::size_t, std::optional<std::size_t>);

template std::vector<double> adjoint_walk(StateVector<double>&, std::span<StateVector<double>* const>,
                                          std::span<const AdjointOp<double>>);
template std::vector<double> adjoint_walk(StateVector<float>&, std::span<StateVector<float>* const>,
                                          std::span<const AdjointOp<float>>);

}  // namespace lumo::core
