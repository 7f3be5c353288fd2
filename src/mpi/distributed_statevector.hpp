#pragma once
// A state vector of 2^n amplitudes spread over the 2^k processes of the MPI
// world: process r holds the contiguous slice of global indices [r*L, (r+1)*L)
// with L = 2^(n-k), so qubits below n-k are local and the top k qubits select
// the process.
//
// Gates run with the core kernels on the slice. A qubit a kernel must touch
// on a process-selecting (global) position is first exchanged with a local
// position: the layout becomes a permutation of qubits over bit positions,
// moved by pure data exchange, so every amplitude group meets the same kernel
// arithmetic as in one process. Controls on global positions need no data:
// each process knows its own bits. settle() brings the layout back to the
// identity, which every sum in index order and the final slice need.
//
// Every operation is collective: all processes call it in the same order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/complex.hpp"
#include "core/statevector.hpp"
#include "core/statevector.hpp"

namespace lumo::mpi {

template <class T>
class DistributedStateVector {
public:
    // Refuses (core::UserError) a process count that is not a power of two or
    // that leaves fewer than 4 amplitudes (2 qubits) per process; throws
    // core::StateTooLargeError when the slice and its exchange buffers do not
    // fit this machine's memory. Nothing is allocated or sent.
    static void check_creatable(std::size_t n_qubits, int world_size);

    // |0...0>. Initialises MPI if needed.
    explicit DistributedStateVector(std::size_t n_qubits);

    std::size_t n_qubits() const { return n_qubits_; }
    std::size_t n_local() const { return n_local_; }
    int rank() const { return rank_; }
    int size() const { return size_; }
    // Global index of the slice's first amplitude.
    std::uint64_t offset() const { return static_cast<std::uint64_t>(rank_) << n_local_; }

    // The slice; in global index order only after settle().
    core::StateVector<T>& slice() { return local_; }
    const core::StateVector<T>& slice() const { return local_; }

    // Back to |0...0> with the identity layout (no communication).
    void reset();

    // This process's slice and layout become `other`'s (no communication);
    // both hold the same number of qubits.
    void assign(const DistributedStateVector& other);

    // One kernel call with global qubit numbers. Faults (identically on every
    // process) on an out-of-range or repeated qubit.
    void apply(const core::KernelOp<T>& call);

    // The calls in order. Seeing what comes next, a qubit brought to a local
    // position evicts the one whose next use as a target lies furthest ahead.
    void apply_all(std::span<const core::KernelOp<T>> calls);

    // Identity layout: qubit q at bit position q.
    void settle();

    // Exchanges the amplitudes at i and i + 2^q for every i with bit q = 0,
    // as pure data movement (identity layout required).
    void flip(std::size_t q);

    // Sum over the pairs (a_i, a_{i + 2^q}), i with bit q = 0, in increasing
    // i, carried from rank to rank: `term` continues the sum from `acc` over
    // `len` pairs (lo[k], hi[k]). Identity layout required. Result on every rank.
    using PairTerm = std::function<double(double acc, const core::Complex<T>* lo, const core::Complex<T>* hi,
                                          std::size_t len)>;
    double ordered_pair_sum(std::size_t q, const PairTerm& term) const;

    // Data exchanges so far (a benchmark figure) and the bytes this process sent.
    std::uint64_t exchanges() const { return exchanges_; }
    std::uint64_t bytes_sent() const { return bytes_sent_; }

private:
    bool is_global(std::size_t position) const { return position >= n_local_; }
    bool rank_bit(std::size_t position) const { return ((rank_ >> (position - n_local_)) & 1) != 0; }
    void check_qubits(const char* kernel, std::initializer_list<std::size_t> qubits) const;
    // The call on local positions, in `op`, when its targets are local (a
    // control on a global position dropped, or the call skipped, by this
    // process's bit); checks its qubits first.
    enum class LocalForm : std::uint8_t { Added, Skipped, NotLocal };
    LocalForm local_form(const core::KernelOp<T>& call, core::KernelOp<T>& op) const;
    // Brings logical qubit q to a local position, evicting a qubit that is not
    // in `keep` (qubits that must stay local).
    void make_local(std::size_t q, std::span<const std::size_t> keep);
    void swap_positions(std::size_t p, std::size_t r);
    void swap_local_positions(std::size_t p, std::size_t r);
    void swap_with_partner(std::size_t global_position, std::size_t local_position);
    void swap_whole_slice(int partner);

    // apply_all's view ahead: the next call after the current one that needs
    // qubit q local (SIZE_MAX if none); empty outside apply_all.
    std::function<std::size_t(std::size_t)> next_target_use_;

    std::size_t n_qubits_;
    std::size_t n_local_;
    int rank_;
    int size_;
    core::StateVector<T> local_;
    std::vector<std::size_t> position_;  // logical qubit -> bit position
    std::vector<std::size_t> occupant_;  // bit position -> logical qubit
    mutable std::vector<core::Complex<T>> send_, recv_;  // exchange chunks
    std::uint64_t exchanges_ = 0;
    std::uint64_t bytes_sent_ = 0;
};

// Amplitudes per exchange message (the two buffers beside each slice).
inline constexpr std::size_t kExchangeChunkBytes = std::size_t{8} << 20;

}  // namespace lumo::mpi
