#pragma once
// Gates and sampling on a density matrix, mirroring the state-vector
// gate-to-kernel table and the sampling key formats.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/density.hpp"
#include "core/gate_run.hpp"
#include "core/gates.hpp"
#include "core/rng.hpp"
#include "simulator/measurement.hpp"

namespace lumo::simulator {

// rho <- G rho G^dagger with the same matrices and target use as the
// state-vector table. Faults on a short target list, an out-of-range qubit or
// a repeated qubit (never reaches the matrix sweeps).
template <class T>
void apply_gate_typed_density(core::DensityMatrix<T>& rho, const core::Gate& gate,
                              std::span<const std::size_t> targets);

// A stretch of gates lowered and planned once, then run on any number of
// density matrices of n_qubits: cache-blocked and on the pool, the same bits
// as apply_gate_typed_density gate after gate.
template <class T>
struct DensityGates {
    std::size_t n_qubits = 0;
    std::vector<core::KernelOp<T>> ops;  // both sides of each gate, on 2n qubits
    core::GateRunPlan plan;
};

// Faults on a short target list.
template <class T>
DensityGates<T> plan_density_gates(std::span<const core::GateOp> gates, std::size_t n_qubits);

// Faults, before any entry changes, on a qubit out of range or repeated.
template <class T>
void apply_density_gates(core::DensityMatrix<T>& rho, const DensityGates<T>& gates);

// Counts over all qubits from the diagonal (terms clamped below at 0). Shots 0
// gives an empty map and draws nothing.
template <class T>
CountsMap sample_density(const core::DensityMatrix<T>& rho, std::uint64_t shots, std::size_t n_qubits,
                         core::ChaCha12Rng& rng);

template <class T>
CountsMap sample_density_with_cbit_map(const core::DensityMatrix<T>& rho, std::uint64_t shots,
                                       std::span<const CbitPair> cbit_map, std::size_t n_cbits,
                                       core::ChaCha12Rng& rng);

}  // namespace lumo::simulator
