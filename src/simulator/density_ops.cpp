/*
 * Applies gates to a density matrix and samples counts from it, in float and double. A single gate
 * is lowered to one kernel op and applied at once. For a stretch of gates, plan_density_gates
 * lowers every gate, expands the ops onto the 2n-qubit layout and plans a cache-blocked run once.
 * apply_density_gates then replays that plan on any matrix of the same qubit count. Both samplers
 * read the diagonal probabilities and hand them to the shared measurement samplers.
 */
#include "simulator/density_ops.hpp"

#include <string>

#include "core/fault.hpp"

namespace lumo::simulator {

using core::Complex;

template <class T>
void apply_gate_typed_density(core::DensityMatrix<T>& rho, const core::Gate& gate,
                              std::span<const std::size_t> targets) {
    const std::size_t need = gate.n_qubits();
    // Only a short list is refused here; a list longer than the gate needs is not refused at this
    // point.
    if (targets.size() < need) {
        core::fault("apply_gate_typed_density: " + std::string(core::gate_info(gate.kind).name) + " needs " +
                    std::to_string(need) + " qubits, got " + std::to_string(targets.size()));
    }
    core::apply_kernel_op(rho, core::kernel_op<T>(gate, targets));
}

template <class T>
DensityGates<T> plan_density_gates(std::span<const core::GateOp> gates, std::size_t n_qubits) {
    std::vector<core::KernelOp<T>> ops;
    ops.reserve(gates.size());
    for (const core::GateOp& g : gates)
        ops.push_back(core::kernel_op<T>(g.gate, std::span<const std::size_t>(g.targets.data(), g.n_targets)));
    DensityGates<T> out;
    out.n_qubits = n_qubits;
    // density_kernel_ops turns the ops into ops over 2n qubits, so the plan below is made for 2 *
    // n_qubits; for 3 qubits it plans a run over 6.
    out.ops = core::density_kernel_ops<T>(ops, n_qubits);
    out.plan = core::plan_kernel_run<T>(2 * n_qubits, out.ops, core::cache_block_bits(sizeof(Complex<T>), 2),
                                        core::cache_block_bits(sizeof(Complex<T>), 1));
    return out;
}

template <class T>
void apply_density_gates(core::DensityMatrix<T>& rho, const DensityGates<T>& gates) {
    // A plan is bound to the qubit count it was made for; running it on a matrix of another size
    // is refused before any sweep.
    if (gates.n_qubits != rho.n_qubits())
        core::fault("apply_density_gates: gates for " + std::to_string(gates.n_qubits) + " qubits");
    core::run_density_plan<T>(rho, gates.ops, gates.plan);
}

template <class T>
CountsMap sample_density(const core::DensityMatrix<T>& rho, std::uint64_t shots, std::size_t n_qubits,
                         core::ChaCha12Rng& rng) {
    // Returning before diagonal_probabilities means zero shots neither reads the matrix nor draws
    // from rng.
    if (shots == 0) return {};
    const std::vector<double> diag = rho.diagonal_probabilities();
    return sample_probabilities(diag, n_qubits, shots, rng);
}

template <class T>
CountsMap sample_density_with_cbit_map(const core::DensityMatrix<T>& rho, std::uint64_t shots,
                                       std::span<const CbitPair> cbit_map, std::size_t n_cbits,
                                       core::ChaCha12Rng& rng) {
    if (shots == 0) return {};
    const std::vector<double> diag = rho.diagonal_probabilities();
    return sample_probabilities_with_cbit_map(diag, shots, cbit_map, n_cbits, rng);
}

#define LUMO_INSTANTIATE(T)                                                                                  \
    template void apply_gate_typed_density<T>(core::DensityMatrix<T>&, const core::Gate&,                   \
                                              std::span<const std::size_t>);                                 \
    template DensityGates<T> plan_density_gates<T>(std::span<const core::GateOp>, std::size_t);             \
    template void apply_density_gates<T>(core::DensityMatrix<T>&, const DensityGates<T>&);                 \
    template CountsMap sample_density<T>(const core::DensityMatrix<T>&, std::uint64_t, std::size_t,          \
                                         core::ChaCha12Rng&);                                                \
    template CountsMap sample_density_with_cbit_map<T>(const core::DensityMatrix<T>&, std::uint64_t,         \
                                                       std::span<const CbitPair>, std::size_t,               \
                                                       core::ChaCha12Rng&);
// Explicit instantiations for float and double, so callers of the header link against these
// definitions.
LUMO_INSTANTIATE(float)
LUMO_INSTANTIATE(double)
#undef LUMO_INSTANTIATE

}  // namespace lumo::simulator
