/*
 * Lowers one gate and its target list to a KernelCall: the kernel kind, the matrix that kind uses,
 * and the qubits in the gate's target order. One-qubit and controlled gates carry a 2x2, CZ and
 * SWAP a full 4x4, Toffoli a 2x2 behind two controls, and Fredkin no matrix at all.
 */
#include "core/gate_kernels.hpp"

#include <string>

#include "core/fault.hpp"

namespace lumo::core {

template <class T>
KernelCall<T> kernel_call(const Gate& gate, std::span<const std::size_t> targets) {
    // Only the gate's own qubit count is checked; targets past it are ignored and never copied.
    const std::size_t need = gate.n_qubits();
    if (targets.size() < need) {
        fault("apply_gate_typed: " + std::string(gate_info(gate.kind).name) + " needs " + std::to_string(need) +
              " qubits, got " + std::to_string(targets.size()));
    }
    KernelCall<T> call;
    for (std::size_t k = 0; k < need && k < 3; ++k) call.qubits[k] = targets[k];
    if (gate.is_single_qubit()) {
        call.kind = KernelKind::Single;
        call.m = matrix_2x2<T>(gate);
        return call;
    }
    // Controlled gates take the control as qubits[0] and the target as qubits[1], with the
    // target's 2x2 as m.
    const auto controlled = [&](const Mat2<T>& m) {
        call.kind = KernelKind::Controlled;
        call.m = m;
        return call;
    };
    const auto& p = gate.params;
    const Complex<T> one{T(1), T(0)}, zero{}, minus_one{T(-1), T(0)};
    switch (gate.kind) {
        case GateKind::CNOT: return controlled(matrix_2x2<T>(make_gate(GateKind::X)));
        case GateKind::CY: return controlled(matrix_2x2<T>(make_gate(GateKind::Y)));
        case GateKind::CH: return controlled(matrix_2x2<T>(make_gate(GateKind::H)));
        case GateKind::CRx: return controlled(matrix_2x2<T>(make_gate(GateKind::Rx, p[0])));
        case GateKind::CRy: return controlled(matrix_2x2<T>(make_gate(GateKind::Ry, p[0])));
        case GateKind::CRz: return controlled(matrix_2x2<T>(make_gate(GateKind::Rz, p[0])));
        case GateKind::CP: return controlled(matrix_2x2<T>(make_gate(GateKind::P, p[0])));
        case GateKind::CU3: return controlled(matrix_2x2<T>(make_gate(GateKind::U, p[0], p[1], p[2])));
        case GateKind::CU: return controlled(cu_block<T>(gate));
        case GateKind::CZ:
            call.kind = KernelKind::TwoQubit;
            // Row-major diag(1, 1, 1, -1): only the index with both qubits set changes sign.
            call.u = {one, zero, zero, zero, zero, one, zero, zero, zero, zero, one, zero, zero, zero, zero, minus_one};
            return call;
        case GateKind::SWAP:
            call.kind = KernelKind::TwoQubit;
            // Rows 1 and 2 exchanged, so the amplitudes at index 1 and index 2 trade places and
            // indices 0 and 3 stay.
            call.u = {one, zero, zero, zero, zero, zero, one, zero, zero, one, zero, zero, zero, zero, zero, one};
            return call;
        case GateKind::Toffoli:
            call.kind = KernelKind::DoublyControlled;
            call.m = matrix_2x2<T>(make_gate(GateKind::X));
            return call;
        // The controlled swap needs only its three qubits; m and u stay zero.
        case GateKind::Fredkin: call.kind = KernelKind::ControlledSwap; return call;
        default: fault("apply_gate_typed: unknown gate kind " + std::to_string(static_cast<int>(gate.kind)));
    }
}

template KernelCall<double> kernel_call<double>(const Gate&, std::span<const std::size_t>);
template KernelCall<float> kernel_call<float>(const Gate&, std::span<const std::size_t>);

}  // namespace lumo::core
