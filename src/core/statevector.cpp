/*
 * Owns the CPU amplitude vector and runs each gate on it in place. Every apply_* function first
 * checks its qubits; the 2x2-matrix kernels then prepare their step through the kernel table of
 * the instruction set in use. Each function then splits the vector into independent items for
 * for_items, which runs them on the calling thread or on the pool. kernel_op lowers a Gate and its
 * qubit list to one of five kernel shapes, and apply_kernel_op dispatches on that shape, so
 * apply_gate_typed is the two in sequence.
 */
#include "core/statevector.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/fault.hpp"
#include "core/memory_limit.hpp"
#include "core/pool.hpp"
#include "core/statevector_kernels.hpp"
#include "core/statevector_steps.hpp"

namespace lumo::core {
namespace {

using std::size_t;

// Qubits reach the kernels unchecked from other layers; an out-of-range or
// repeated qubit would make the index arithmetic leave the vector.
void check_qubits(const char* kernel, size_t n_qubits, std::initializer_list<size_t> qubits) {
    // Each qubit is compared with every earlier one; the first out-of-range or repeated qubit
    // faults with the kernel's name.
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

// Large states are walked with strides of up to half their size; with 4 KiB
// pages such walks thrash the TLB. Asking for huge pages before the first
// touch lets the kernel back the vector with 2 MiB pages where it can.
void advise_huge_pages(void* data, size_t bytes) {
    constexpr size_t kHuge = size_t{2} << 20;
    if (bytes < 2 * kHuge) return;
    // Only whole 2 MiB pages inside the buffer are advised, so begin rounds up and end rounds
    // down. With data at 0x1001000 and 8 MiB, begin is 0x1200000 and end 0x1800000, which advises
    // 6 MiB.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Short controlled runs (kShortRunBits) go to controlled_blocks while the
// target is low too, so that its blocks still make enough items for the pool.
bool short_runs(size_t n, size_t lowest, size_t target) {
    // True only when the lowest involved bit is below kShortRunBits, the target is below 10 and
    // the vector has at least 64 amplitudes; otherwise the group kernels take the gate.
    return lowest < kShortRunBits && target < 10 && n >= 64;
}

template <class T>
void controlled_items(const KernelBodies<T>& k, Complex<T>* a, const PreparedPair& m, size_t n, size_t target,
                      size_t controls) {
    // Items of at least 8 amplitudes, so that each covers whole vectors.
    const size_t block = size_t{2} << target, item = std::max<size_t>(block, 8), per_item = item / block;
    // block is the 2^(target+1) amplitudes that one target pair spans, and each item covers
    // per_item consecutive blocks. For target 0 this gives block 2, item 8 and per_item 4, so item
    // i covers blocks 4i to 4i+3 and n/8 items cover the vector.
    for_items(n, n / item, [&](size_t i0, size_t i1) {
        k.controlled_blocks(a, m, block / 2, i0 * per_item, i1 * per_item, controls);
    });
}

}  // namespace

template <class T>
void StateVector<T>::check_creatable(size_t n_qubits) {
    // Zero qubits faults before the memory check, and ensure_state_fits then decides whether the
    // vector may be built.
    if (n_qubits == 0) fault("qubit 수는 1 이상이어야 합니다");
    ensure_state_fits("state vector", n_qubits, n_qubits, sizeof(Complex<T>));
}

template <class T>
StateVector<T>::StateVector(size_t n_qubits) : n_qubits_(n_qubits) {
    // Checked before any allocation, so a refused size allocates nothing.
    check_creatable(n_qubits);
    const size_t n = size_t{1} << n_qubits;
    amps_.reserve(n);
    // reserve allocates without touching the memory, so the advice given here applies before
    // resize writes the amplitudes for the first time.
    advise_huge_pages(amps_.data(), n * sizeof(Complex<T>));
    amps_.resize(n);
    amps_[0] = Complex<T>{T(1), T(0)};
}

template <class T>
StateVector<T> StateVector<T>::from_amplitudes(size_t n_qubits, std::vector<Complex<T>> amps) {
    // Thanks to short-circuiting, 64 or more qubits is refused before 1 << n_qubits is evaluated,
    // since that shift would be undefined for a 64-bit size_t. The size test then demands exactly
    // 2^n_qubits amplitudes.
    if (n_qubits == 0 || n_qubits >= 64 || amps.size() != size_t{1} << n_qubits) {
        fault("StateVector::from_amplitudes: " + std::to_string(amps.size()) + " amplitudes for " +
              std::to_string(n_qubits) + " qubits");
    }
    return StateVector(n_qubits, std::move(amps));
}

template <class T>
void apply_single_qubit_gate(StateVector<T>& sv, const Mat2<T>& m, size_t target, size_t far_apart_bytes) {
    check_qubits("apply_single_qubit_gate", sv.n_qubits(), {target});
    const size_t n = sv.size(), half = size_t{1} << target, block = half << 1;
    Complex<T>* a = sv.data();
    const KernelBodies<T>& k = kernel_bodies<T>();
    PreparedPair step;
    k.prepare_pair(step, m);
    // Items are whole blocks when there are several blocks or the state is small. When the target
    // is the top qubit of a large state, its single block would make one item, so the half pairs
    // become the items instead: n = 2^14 with target 13 gives 8192 items.
    if (n > block || n < kParallelThreshold) {
        for_items(n, n / block, [&](size_t b0, size_t b1) { k.single_blocks(a, step, half, b0, b1, far_apart_bytes); });
    } else {
        // One block: the pairs across the two halves are the items.
        for_items(n, half, [&](size_t k0, size_t k1) { k.single_halves(a, step, half, k0, k1, far_apart_bytes); });
    }
}

template <class T>
void apply_controlled_gate(StateVector<T>& sv, const Mat2<T>& m, size_t control, size_t target,
                           size_t far_apart_bytes) {
    check_qubits("apply_controlled_gate", sv.n_qubits(), {control, target});
    // pos holds the two bits in ascending order for the group indexing. cbit and cbit + tbit are
    // the offsets of the pair with the control set and the target clear and set.
    const size_t n = sv.size(), pos[2] = {std::min(control, target), std::max(control, target)};
    const size_t cbit = size_t{1} << control, tbit = size_t{1} << target;
    Complex<T>* a = sv.data();
    const KernelBodies<T>& k = kernel_bodies<T>();
    PreparedPair step;
    k.prepare_pair(step, m);
    // Low controlled runs go to controlled_items; otherwise each of the n/4 items is one group
    // over the two bits.
    if (short_runs(n, pos[0], target)) return controlled_items(k, a, step, n, target, cbit);
    for_items(n, n / 4, [&](size_t k0, size_t k1) {
        k.pair_groups2(a, step, pos, cbit, cbit + tbit, k0, k1, far_apart_bytes);
    });
}

template <class T>
void apply_doubly_controlled_gate(StateVector<T>& sv, const Mat2<T>& m, size_t c1, size_t c2, size_t target,
                                  size_t far_apart_bytes) {
    check_qubits("apply_doubly_controlled_gate", sv.n_qubits(), {c1, c2, target});
    size_t pos[3] = {c1, c2, target};
    std::sort(pos, pos + 3);
    // The check has already excluded c1 == c2, so the sum is both control bits together.
    const size_t n = sv.size(), cbits = (size_t{1} << c1) + (size_t{1} << c2), tbit = size_t{1} << target;
    Complex<T>* a = sv.data();
    const KernelBodies<T>& k = kernel_bodies<T>();
    PreparedPair step;
    k.prepare_pair(step, m);
    if (short_runs(n, pos[0], target)) return controlled_items(k, a, step, n, target, cbits);
    for_items(n, n / 8, [&](size_t k0, size_t k1) {
        k.pair_groups3(a, step, pos, cbits, cbits + tbit, k0, k1, far_apart_bytes);
    });
}

template <class T>
void apply_two_qubit_gate(StateVector<T>& sv, const Mat4<T>& u, size_t q0, size_t q1, size_t far_apart_bytes) {
    check_qubits("apply_two_qubit_gate", sv.n_qubits(), {q0, q1});
    // pos is sorted for indexing, while b0 and b1 keep the gate's qubit order for quad_groups.
    const size_t n = sv.size(), pos[2] = {std::min(q0, q1), std::max(q0, q1)};
    const size_t b0 = size_t{1} << q0, b1 = size_t{1} << q1;
    Complex<T>* a = sv.data();
    const KernelBodies<T>& k = kernel_bodies<T>();
    for_items(n, n / 4, [&](size_t k0, size_t k1) { k.quad_groups(a, u, pos, b0, b1, k0, k1, far_apart_bytes); });
}

template <class T>
void apply_controlled_swap(StateVector<T>& sv, size_t control, size_t qa, size_t qb, size_t far_apart_bytes) {
    check_qubits("apply_controlled_swap", sv.n_qubits(), {control, qa, qb});
    size_t pos[3] = {control, qa, qb};
    std::sort(pos, pos + 3);
    const size_t n = sv.size(), cbit = size_t{1} << control, abit = size_t{1} << qa, bbit = size_t{1} << qb;
    Complex<T>* a = sv.data();
    // No matrix is prepared: in each of the n/8 groups, swap_groups exchanges the amplitudes at
    // offsets cbit + abit and cbit + bbit, which have the control set and differ in the swapped
    // qubits.
    for_items(n, n / 8, [&](size_t k0, size_t k1) {
        steps::swap_groups(a, pos, cbit + abit, cbit + bbit, k0, k1, far_apart_bytes);
    });
}

template <class T>
KernelOp<T> kernel_op(const Gate& gate, std::span<const size_t> targets) {
    // Only the first need targets are read; kernel_op checks no qubit range, which the kernels do.
    const size_t need = gate.n_qubits();
    if (targets.size() < need) {
        fault("apply_gate_typed: " + std::string(gate_info(gate.kind).name) + " needs " + std::to_string(need) +
              " qubits, got " + std::to_string(targets.size()));
    }
    KernelOp<T> op;
    for (size_t i = 0; i < need; ++i) op.q[i] = targets[i];
    // TwoQubit returns with the 4x4 matrix and ControlledSwap with none, while the three 2x2
    // shapes leave the switch to take block_matrix.
    switch (gate_info(gate.kind).shape) {
        case GateShape::Single: op.shape = KernelShape::Single; break;
        case GateShape::Controlled: op.shape = KernelShape::Controlled; break;
        case GateShape::DoublyControlled: op.shape = KernelShape::DoublyControlled; break;
        case GateShape::TwoQubit:
            op.shape = KernelShape::TwoQubit;
            op.u = matrix_4x4<T>(gate);
            return op;
        case GateShape::ControlledSwap: op.shape = KernelShape::ControlledSwap; return op;
    }
    op.m = block_matrix<T>(gate);
    return op;
}

template <class T>
void apply_kernel_op(StateVector<T>& sv, const KernelOp<T>& op) {
    switch (op.shape) {
        case KernelShape::Single: return apply_single_qubit_gate(sv, op.m, op.q[0]);
        case KernelShape::Controlled: return apply_controlled_gate(sv, op.m, op.q[0], op.q[1]);
        case KernelShape::DoublyControlled: return apply_doubly_controlled_gate(sv, op.m, op.q[0], op.q[1], op.q[2]);
        case KernelShape::TwoQubit: return apply_two_qubit_gate(sv, op.u, op.q[0], op.q[1]);
        case KernelShape::ControlledSwap: return apply_controlled_swap(sv, op.q[0], op.q[1], op.q[2]);
    }
}

template <class T>
void apply_gate_typed(StateVector<T>& sv, const Gate& gate, std::span<const size_t> targets) {
    apply_kernel_op(sv, kernel_op<T>(gate, targets));
}

// The template definitions live only in this file, so these explicit double and float
// instantiations are the ones other files link against.
#define LUMO_INSTANTIATE(T)                                                                                       \
    template class StateVector<T>;                                                                                \
    template void apply_single_qubit_gate<T>(StateVector<T>&, const Mat2<T>&, size_t, size_t);                   \
    template void apply_controlled_gate<T>(StateVector<T>&, const Mat2<T>&, size_t, size_t, size_t);             \
    template void apply_doubly_controlled_gate<T>(StateVector<T>&, const Mat2<T>&, size_t, size_t, size_t,       \
                                                  size_t);                                                        \
    template void apply_two_qubit_gate<T>(StateVector<T>&, const Mat4<T>&, size_t, size_t, size_t);              \
    template void apply_controlled_swap<T>(StateVector<T>&, size_t, size_t, size_t, size_t);                     \
    template KernelOp<T> kernel_op<T>(const Gate&, std::span<const size_t>);                                      \
    template void apply_kernel_op<T>(StateVector<T>&, const KernelOp<T>&);                                        \
    template void apply_gate_typed<T>(StateVector<T>&, const Gate&, std::span<const size_t>);

LUMO_INSTANTIATE(double)
LUMO_INSTANTIATE(float)

#undef LUMO_INSTANTIATE

}  // namespace lumo::core
