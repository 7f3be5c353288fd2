#pragma once
// The two steps of adjoint differentiation on a distributed state vector,
// with the bits of their one-process forms (core/adjoint.hpp): each amplitude
// of a weighted Pauli sum adds its terms in mask order from wherever the
// partner amplitudes live; each derivative's chunk sums are those of the whole
// state, computed by the process that holds the pair's lower half, and folded
// in chunk order from rank to rank. Every call is collective.

#include <cstddef>
#include <span>
#include <vector>

#include "core/adjoint.hpp"
#include "core/complex.hpp"
#include "core/pauli.hpp"
#include "mpi/distributed_statevector.hpp"

namespace lumo::mpi {

// Slices smaller than this hold a chunk of the sums only in part: such
// states are differentiated whole on every process instead.
inline constexpr std::size_t kAdjointMinLocalQubits = 14;

// Bytes of exchange buffers the two functions below hold at most, beside the states.
inline constexpr std::size_t kAdjointBufferBytes = 2 * kExchangeChunkBytes;

// out = sum_k weights[k] P_k in, as core::apply_pauli_sum. `in` is settled
// first; `out` is written in the identity layout.
template <class T>
void apply_pauli_sum(DistributedStateVector<T>& in, std::span<const core::PauliMask> masks,
                     std::span<const core::C64> weights, DistributedStateVector<T>& out);

// core::adjoint_walk on distributed states (at least kAdjointMinLocalQubits
// local qubits): the same values, bit for bit, on any process count.
template <class T>
std::vector<double> adjoint_walk(DistributedStateVector<T>& psi, std::span<DistributedStateVector<T>* const> lambdas,
                                 std::span<const core::AdjointOp<T>> ops);

}  // namespace lumo::mpi
