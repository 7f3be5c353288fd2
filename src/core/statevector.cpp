#include "core/statevector.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <string>

#include "core/fault.hpp"
#include "core/memory_limit.hpp"

namespace lumo::core {
namespace {

using std::size_t;

// Threading is a policy: every kernel describes its work as a range of
// independent items and one body over a sub-range; small states run the body
// once on the calling thread, larger ones hand sub-ranges to the shared pool.
template <class Body>
void for_items(size_t n_amps, size_t n_items, const Body& body) {
    if (n_amps < kParallelThreshold) {
        body(size_t{0}, n_items);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n_items, 1),
                      [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
}

// k with a 0 bit inserted at each of the ascending positions.
inline size_t insert_zero_bits(size_t k, size_t lo, size_t hi) {
    const size_t low = (size_t{1} << lo) - 1;
    const size_t mid = ((size_t{1} << (hi - 1)) - 1) & ~low;
    const size_t high = ~((size_t{1} << (hi - 1)) - 1);
    return (k & low) | ((k & mid) << 1) | ((k & high) << 2);
}

inline size_t insert_zero_bits(size_t k, size_t p0, size_t p1, size_t p2) {
    const size_t m0 = (size_t{1} << p0) - 1;
    const size_t m1 = ((size_t{1} << (p1 - 1)) - 1) & ~m0;
    const size_t m2 = ((size_t{1} << (p2 - 2)) - 1) & ~(m0 | m1);
    const size_t m3 = ~(m0 | m1 | m2);
    return (k & m0) | ((k & m1) << 1) | ((k & m2) << 2) | ((k & m3) << 3);
}

// The inner step of the pair kernels: M applied to the pairs (lo[k], hi[k]),
// k < len. Plain re/im arithmetic on two contiguous runs so the loop
// vectorises; each product is (xu - yv) + (xv + yu)i and the two products of
// a row are added in matrix order.
template <class T>
struct PairStep {
    T m00r, m00i, m01r, m01i, m10r, m10i, m11r, m11i;

    explicit PairStep(const Mat2<T>& m)
        : m00r(m[0].re), m00i(m[0].im), m01r(m[1].re), m01i(m[1].im),
          m10r(m[2].re), m10i(m[2].im), m11r(m[3].re), m11i(m[3].im) {}

    void operator()(Complex<T>* __restrict lo, Complex<T>* __restrict hi, size_t len) const {
        for (size_t k = 0; k < len; ++k) {
            const T ur = lo[k].re, ui = lo[k].im, vr = hi[k].re, vi = hi[k].im;
            lo[k].re = (m00r * ur - m00i * ui) + (m01r * vr - m01i * vi);
            lo[k].im = (m00r * ui + m00i * ur) + (m01r * vi + m01i * vr);
            hi[k].re = (m10r * ur - m10i * ui) + (m11r * vr - m11i * vi);
            hi[k].im = (m10r * ui + m10i * ur) + (m11r * vi + m11i * vr);
        }
    }
};

// The inner step of the two-qubit kernel on four runs (local indices 0..3).
template <class T>
struct QuadStep {
    const Mat4<T>& u;

    void operator()(Complex<T>* __restrict a0, Complex<T>* __restrict a1, Complex<T>* __restrict a2,
                    Complex<T>* __restrict a3, size_t len) const {
        for (size_t k = 0; k < len; ++k) {
            const Complex<T> b[4] = {a0[k], a1[k], a2[k], a3[k]};
            Complex<T> out[4];
            for (size_t r = 0; r < 4; ++r) {
                Complex<T> acc = u[4 * r] * b[0];
                for (size_t c = 1; c < 4; ++c) acc = acc + u[4 * r + c] * b[c];
                out[r] = acc;
            }
            a0[k] = out[0];
            a1[k] = out[1];
            a2[k] = out[2];
            a3[k] = out[3];
        }
    }
};

template <class T>
void swap_runs(Complex<T>* __restrict x, Complex<T>* __restrict y, size_t len) {
    for (size_t k = 0; k < len; ++k) std::swap(x[k], y[k]);
}

// Qubits reach the kernels unchecked from other layers; an out-of-range or
// repeated qubit would make the index arithmetic leave the vector.
void check_qubits(const char* kernel, size_t n_qubits, std::initializer_list<size_t> qubits) {
    for (auto it = qubits.begin(); it != qubits.end(); ++it) {
        if (*it >= n_qubits) {
            fault(std::string(kernel) + ": qubit " + std::to_string(*it) + " out of range (n_qubits=" +
                  std::to_string(n_qubits) + ")");
        }
        for (auto jt = qubits.begin(); jt != it; ++jt) {
            if (*jt == *it) fault(std::string(kernel) + ": qubit " + std::to_string(*it) + " repeated");
        }
    }
}

// Group numbers [k0, k1) in runs along which the base index is contiguous:
// bits below the lowest inserted position pass through unchanged.
template <class Insert, class Run>
void for_runs(size_t k0, size_t k1, size_t lowest, const Insert& insert, const Run& run) {
    const size_t run_mask = (size_t{1} << lowest) - 1;
    for (size_t k = k0; k < k1;) {
        const size_t len = std::min(run_mask + 1 - (k & run_mask), k1 - k);
        run(insert(k), len);
        k += len;
    }
}

}  // namespace

template <class T>
StateVector<T>::StateVector(size_t n_qubits) : n_qubits_(n_qubits) {
    if (n_qubits == 0) fault("qubit 수는 1 이상이어야 합니다");
    ensure_state_fits("state vector", n_qubits, n_qubits, sizeof(Complex<T>));
    amps_.assign(size_t{1} << n_qubits, Complex<T>{});
    amps_[0] = Complex<T>{T(1), T(0)};
}

template <class T>
void apply_single_qubit_gate(StateVector<T>& sv, const Mat2<T>& m, size_t target) {
    check_qubits("apply_single_qubit_gate", sv.n_qubits(), {target});
    const size_t n = sv.size(), half = size_t{1} << target, block = half << 1;
    Complex<T>* a = sv.data();
    const PairStep<T> step(m);
    if (n > block || n < kParallelThreshold) {
        for_items(n, n / block, [&](size_t b0, size_t b1) {
            for (size_t b = b0; b < b1; ++b) step(a + b * block, a + b * block + half, half);
        });
    } else {
        // One block: the pairs across the two halves are the items.
        for_items(n, half, [&](size_t k0, size_t k1) { step(a + k0, a + half + k0, k1 - k0); });
    }
}

template <class T>
void apply_controlled_gate(StateVector<T>& sv, const Mat2<T>& m, size_t control, size_t target) {
    check_qubits("apply_controlled_gate", sv.n_qubits(), {control, target});
    const size_t n = sv.size(), lo = std::min(control, target), hi = std::max(control, target);
    const size_t cbit = size_t{1} << control, tbit = size_t{1} << target;
    Complex<T>* a = sv.data();
    const PairStep<T> step(m);
    const auto insert = [&](size_t k) { return insert_zero_bits(k, lo, hi); };
    for_items(n, n / 4, [&](size_t k0, size_t k1) {
        for_runs(k0, k1, lo, insert, [&](size_t g, size_t len) { step(a + g + cbit, a + g + cbit + tbit, len); });
    });
}

template <class T>
void apply_doubly_controlled_gate(StateVector<T>& sv, const Mat2<T>& m, size_t c1, size_t c2, size_t target) {
    check_qubits("apply_doubly_controlled_gate", sv.n_qubits(), {c1, c2, target});
    size_t p[3] = {c1, c2, target};
    std::sort(p, p + 3);
    const size_t n = sv.size(), cbits = (size_t{1} << c1) + (size_t{1} << c2), tbit = size_t{1} << target;
    Complex<T>* a = sv.data();
    const PairStep<T> step(m);
    const auto insert = [&](size_t k) { return insert_zero_bits(k, p[0], p[1], p[2]); };
    for_items(n, n / 8, [&](size_t k0, size_t k1) {
        for_runs(k0, k1, p[0], insert,
                 [&](size_t g, size_t len) { step(a + g + cbits, a + g + cbits + tbit, len); });
    });
}

template <class T>
void apply_two_qubit_gate(StateVector<T>& sv, const Mat4<T>& u, size_t q0, size_t q1) {
    check_qubits("apply_two_qubit_gate", sv.n_qubits(), {q0, q1});
    const size_t n = sv.size(), lo = std::min(q0, q1), hi = std::max(q0, q1);
    const size_t b0 = size_t{1} << q0, b1 = size_t{1} << q1;
    Complex<T>* a = sv.data();
    const QuadStep<T> step{u};
    const auto insert = [&](size_t k) { return insert_zero_bits(k, lo, hi); };
    for_items(n, n / 4, [&](size_t k0, size_t k1) {
        for_runs(k0, k1, lo, insert,
                 [&](size_t g, size_t len) { step(a + g, a + g + b0, a + g + b1, a + g + b0 + b1, len); });
    });
}

template <class T>
void apply_controlled_swap(StateVector<T>& sv, size_t control, size_t qa, size_t qb) {
    check_qubits("apply_controlled_swap", sv.n_qubits(), {control, qa, qb});
    size_t p[3] = {control, qa, qb};
    std::sort(p, p + 3);
    const size_t n = sv.size(), cbit = size_t{1} << control, abit = size_t{1} << qa, bbit = size_t{1} << qb;
    Complex<T>* a = sv.data();
    const auto insert = [&](size_t k) { return insert_zero_bits(k, p[0], p[1], p[2]); };
    for_items(n, n / 8, [&](size_t k0, size_t k1) {
        for_runs(k0, k1, p[0], insert,
                 [&](size_t g, size_t len) { swap_runs(a + g + cbit + abit, a + g + cbit + bbit, len); });
    });
}

template <class T>
void apply_gate_typed(StateVector<T>& sv, const Gate& gate, std::span<const size_t> targets) {
    const size_t need = gate.n_qubits();
    if (targets.size() < need) {
        fault("apply_gate_typed: " + std::string(gate_info(gate.kind).name) + " needs " + std::to_string(need) +
              " qubits, got " + std::to_string(targets.size()));
    }
    if (gate.is_single_qubit()) {
        apply_single_qubit_gate(sv, matrix_2x2<T>(gate), targets[0]);
        return;
    }
    const auto controlled = [&](Gate single) {
        apply_controlled_gate(sv, matrix_2x2<T>(single), targets[0], targets[1]);
    };
    const auto& p = gate.params;
    const Complex<T> one{T(1), T(0)}, zero{}, minus_one{T(-1), T(0)};
    switch (gate.kind) {
        case GateKind::CNOT: return controlled(make_gate(GateKind::X));
        case GateKind::CY: return controlled(make_gate(GateKind::Y));
        case GateKind::CH: return controlled(make_gate(GateKind::H));
        case GateKind::CRx: return controlled(make_gate(GateKind::Rx, p[0]));
        case GateKind::CRy: return controlled(make_gate(GateKind::Ry, p[0]));
        case GateKind::CRz: return controlled(make_gate(GateKind::Rz, p[0]));
        case GateKind::CP: return controlled(make_gate(GateKind::P, p[0]));
        case GateKind::CU3: return controlled(make_gate(GateKind::U, p[0], p[1], p[2]));
        case GateKind::CU:
            return apply_controlled_gate(sv, cu_block<T>(gate), targets[0], targets[1]);
        case GateKind::CZ: {
            const Mat4<T> u{one, zero, zero, zero, zero, one, zero, zero,
                            zero, zero, one, zero, zero, zero, zero, minus_one};
            return apply_two_qubit_gate(sv, u, targets[0], targets[1]);
        }
        case GateKind::SWAP: {
            const Mat4<T> u{one, zero, zero, zero, zero, zero, one, zero,
                            zero, one, zero, zero, zero, zero, zero, one};
            return apply_two_qubit_gate(sv, u, targets[0], targets[1]);
        }
        case GateKind::Toffoli:
            return apply_doubly_controlled_gate(sv, matrix_2x2<T>(make_gate(GateKind::X)), targets[0], targets[1],
                                                targets[2]);
        case GateKind::Fredkin: return apply_controlled_swap(sv, targets[0], targets[1], targets[2]);
        default: fault("apply_gate_typed: unknown gate kind " + std::to_string(static_cast<int>(gate.kind)));
    }
}

#define LUMO_INSTANTIATE(T)                                                                                  \
    template class StateVector<T>;                                                                           \
    template void apply_single_qubit_gate<T>(StateVector<T>&, const Mat2<T>&, size_t);                      \
    template void apply_controlled_gate<T>(StateVector<T>&, const Mat2<T>&, size_t, size_t);                \
    template void apply_doubly_controlled_gate<T>(StateVector<T>&, const Mat2<T>&, size_t, size_t, size_t); \
    template void apply_two_qubit_gate<T>(StateVector<T>&, const Mat4<T>&, size_t, size_t);                 \
    template void apply_controlled_swap<T>(StateVector<T>&, size_t, size_t, size_t);                        \
    template void apply_gate_typed<T>(StateVector<T>&, const Gate&, std::span<const size_t>);

LUMO_INSTANTIATE(double)
LUMO_INSTANTIATE(float)

#undef LUMO_INSTANTIATE

}  // namespace lumo::core
