#pragma once
// Expectation values of Pauli strings on a state vector or a density matrix.
// The core sees masks, not letters: x holds the qubits with X or Y, z those
// with Z or Y, so P|j> = i^{#Y} (-1)^{|j & z|} |j ^ x>.
//
// Strings that share x read the same pairs of amplitudes, so each group costs
// one read pass, and all diagonal strings (x = 0) share one. Every string's
// value is one sum over the group's leaves (below) taken as a balanced binary
// tree in leaf order: leaf pairs first, then pairs of pairs. Chunks,
// threads, processes and a Walsh-Hadamard transform all compute subtrees of
// that same tree, so the value has the same bits whichever of them ran.
//
// Leaves: on a state vector, the diagonal group has one leaf per amplitude
// (|a_j|^2); a group with x != 0 one per pair {j, j ^ x}, leaf t standing for
// the j without the top bit h of x (j = t with a 0 inserted at h), holding
// conj(a_{j^x}) a_j; the pair's other half is its conjugate, which doubles
// the real or the imaginary part. On a density matrix, leaf j holds
// rho(j, j ^ x). The sign of leaf t is (-1)^{|t & z'|} with z' the mask over
// leaf bits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/complex.hpp"
#include "core/density.hpp"
#include "core/statevector.hpp"

namespace lumo::core {

struct PauliMask {
    std::uint64_t x = 0;  // X or Y
    std::uint64_t z = 0;  // Z or Y
};

struct PauliGroup {
    std::uint64_t x = 0;
    std::vector<std::size_t> members;  // indices into the mask list, ascending
};

// Groups in order of first appearance.
std::vector<PauliGroup> group_by_x(std::span<const PauliMask> masks);

// Test hooks: which of the equal-bit paths run (empty: chosen by cost).
struct PauliPaths {
    std::optional<bool> block_transform;  // all low-bit sums of a block at once
    std::optional<bool> full_transform;   // diagonal strings from one transformed probability vector
};

// <psi|P|psi> (no normalisation) for each mask, in mask order.
template <class T>
std::vector<double> pauli_expectations(const StateVector<T>& state, std::span<const PauliMask> masks,
                                       const PauliPaths& paths = {});
// Tr(rho P) for each mask.
template <class T>
std::vector<double> pauli_expectations(const DensityMatrix<T>& rho, std::span<const PauliMask> masks,
                                       const PauliPaths& paths = {});

// ---- Pieces for a state vector spread over slices (one per process) ----

// The leaves of group x that the slice [offset, offset + 2^n_local) owns: none
// when x's top bit is above the slice and set in offset.
struct LeafRange {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};
LeafRange slice_leaves(std::uint64_t x, std::uint64_t offset, std::size_t n_local);

// The subtree sums of the slice's leaves, one per member of the group.
// partner: when x's top bit lies above the slice, the slice at offset ^ x's
// high part (else nullptr: the partners are local).
template <class T>
std::vector<double> slice_group_sums(std::span<const Complex<T>> slice, std::uint64_t offset,
                                     const Complex<T>* partner, const PauliGroup& group,
                                     std::span<const PauliMask> masks, const PauliPaths& paths = {});

// The tree over a power-of-two count of subtree sums, in order.
double tree_combine(std::span<const double> sums);

// A string's value from its leaf sum: the phase i^{#Y} and, on a state
// vector with x != 0, the pair's doubling.
double pauli_value(PauliMask mask, double leaf_sum, bool state_vector);

}  // namespace lumo::core
