#include "core/adjoint.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "core/fault.hpp"
#include "core/pool.hpp"

namespace lumo::core {
namespace {

// Index j with zero bits inserted at the ascending positions lo < hi (hi unused when absent).
inline std::uint64_t insert_zero(std::uint64_t t, std::size_t pos) {
    const std::uint64_t low = (std::uint64_t{1} << pos) - 1;
    return ((t & ~low) << 1) | (t & low);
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
    for_items(psi.size(), chunks, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c) {
            const std::size_t end = std::min(pairs, (c + 1) * kOverlapChunk);
            double sum = 0.0;
            for (std::size_t t = c * kOverlapChunk; t < end; ++t) {
                std::uint64_t j0 = insert_zero(t, lo);
                if (control) j0 = insert_zero(j0, hi);
                j0 |= cbit;
                const std::uint64_t j1 = j0 | tbit;
                const C64 p0{static_cast<double>(p[j0].re), static_cast<double>(p[j0].im)};
                const C64 p1{static_cast<double>(p[j1].re), static_cast<double>(p[j1].im)};
                const C64 dp0 = d[0] * p0 + d[1] * p1;
                const C64 dp1 = d[2] * p0 + d[3] * p1;
                // Re(conj(l) x) = l.re x.re + l.im x.im
                sum += static_cast<double>(l[j0].re) * dp0.re + static_cast<double>(l[j0].im) * dp0.im;
                sum += static_cast<double>(l[j1].re) * dp1.re + static_cast<double>(l[j1].im) * dp1.im;
            }
            partial[c] = sum;
        }
    });
    double total = 0.0;
    for (const double s : partial) total += s;
    return 2.0 * total;
}

template void apply_pauli_sum(const StateVector<double>&, std::span<const PauliMask>, std::span<const C64>,
                              StateVector<double>&);
template void apply_pauli_sum(const StateVector<float>&, std::span<const PauliMask>, std::span<const C64>,
                              StateVector<float>&);
template double derivative_overlap(const StateVector<double>&, const StateVector<double>&, const Mat2<double>&,
                                   std::size_t, std::optional<std::size_t>);
template double derivative_overlap(const StateVector<float>&, const StateVector<float>&, const Mat2<double>&,
                                   std::size_t, std::optional<std::size_t>);

}  // namespace lumo::core
