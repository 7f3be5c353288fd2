#pragma once
// Gate fusion: a pure planner (gate list and options in, fused op list out)
// that joins consecutive gates into fewer operations before the cache-blocked
// planner (gate_run.hpp) sees them:
//   - one-qubit gates in a row on one qubit become one 2x2 (a run of
//     diagonals stays diagonal, its off-diagonal zeros being exact); a
//     diagonal run waits past the gates it commutes with (those that use
//     its qubit as a control, and diagonal ones) for more to join;
//   - with max_qubits 2, two dense runs of one-qubit gates met by a cheap
//     two-qubit gate on their qubits become one dense 4x4, and the gates on
//     those two qubits that follow it, up to the next gate that touches one
//     of them with another qubit, join it at no further cost.
// A group that holds one gate stays that gate. Fused matrices are formed in
// float64 from the gates' own float64 matrices and rounded once to the
// state's precision. The plan reads the gate list and the options only (no
// cache size, instruction set or thread count), so a circuit and its
// settings give the same bits everywhere; it differs from gate by gate only
// by rounding.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/complex.hpp"
#include "core/gate_run.hpp"
#include "core/statevector.hpp"

namespace lumo::core {

// No group spans a multiple of this many gates from the list's start: a list
// cut at such multiples (the engine's metered or distributed stretches) gets
// the plan of the whole list.
inline constexpr std::size_t kFusionWindow = 4096;

struct FusionOptions {
    // 1: one-qubit runs only; 2: also dense two-qubit groups.
    std::size_t max_qubits = 2;
};

struct FusedOp {
    enum class Kind : std::uint8_t { Gate, Single, Dense2 };
    Kind kind = Kind::Gate;
    std::size_t gate = 0;        // Gate: index into the input list
    std::array<std::size_t, 2> q{};  // Single: q[0]; Dense2: q[0] is bit 0 of the 4x4's index, q[1] bit 1
    Mat4<double> m{};            // Single: the first four entries (row-major 2x2); Dense2: row-major 4x4
    std::size_t n_gates = 1;     // the input gates it stands for
};

struct FusionPlan {
    std::size_t n_gates = 0;  // the input's length
    std::vector<FusedOp> ops;
};

// Faults on a gate with too few targets or max_qubits outside [1, 2]; a
// qubit out of range is left for the run to report.
FusionPlan plan_fusion(std::span<const GateOp> gates, const FusionOptions& options = {});

// The plan's ops for the kernels: Gate ops as kernel_op<T> lowers them,
// fused ones rounded from float64 once.
template <class T>
std::vector<KernelOp<T>> fused_kernel_ops(std::span<const GateOp> gates, const FusionPlan& plan);

// The blocked plan of fused ops as fused runs take it: in grouped passes, and
// a state of one block or less in two blocks, so that it gets them too (the
// same bits: grouping changes none).
template <class T>
GateRunPlan plan_fused_run(std::size_t n_qubits, std::span<const KernelOp<T>> ops, std::size_t block_bits,
                           std::size_t sub_block_bits);

}  // namespace lumo::core
