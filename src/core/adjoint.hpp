#pragma once
// The two state-vector steps of adjoint differentiation: a weighted Pauli sum
// applied to a state, and 2 Re <lambda| D |psi> for a 2x2 matrix D on one
// qubit, optionally conditioned on a control (D acts where the control is 1
// and is zero elsewhere: the derivative of a controlled gate). The overlap is
// summed in fixed chunks of pairs combined in index order, so its bits do not
// depend on the thread count, the instruction set, the cache or (on slices)
// the process count.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/complex.hpp"
#include "core/pauli.hpp"
#include "core/statevector.hpp"

namespace lumo::core {

// Pairs per partial sum of derivative_overlap; fixed, never tuned by thread count.
inline constexpr std::size_t kOverlapChunk = 4096;

// out = sum_k weights[k] P_k in, terms added per amplitude in mask order (in
// double, then rounded to T). out must have in's size and be another object.
template <class T>
void apply_pauli_sum(const StateVector<T>& in, std::span<const PauliMask> masks, std::span<const C64> weights,
                     StateVector<T>& out);

// 2 Re <lambda| D_target (|1><1|_control) |psi>, in double (diagonal and
// off-diagonal D skip their zeros, and entries that are all real or all
// imaginary the zero part's products): within a chunk, pair t goes to running
// sum t mod 4, the four joined as (s0 + s1) + (s2 + s3); the chunks are added
// in order, the total doubled.
template <class T>
double derivative_overlap(const StateVector<T>& lambda, const StateVector<T>& psi, const Mat2<double>& d,
                          std::size_t target, std::optional<std::size_t> control);

// ---- Pieces for a state spread over slices ----

// A range of derivative_overlap's chunks.
struct OverlapChunks {
    std::size_t first = 0, last = 0;
};

// The chunks of pairs (j0, j0 + 2^target) of an n-qubit state whose j0 lies
// in [base, base + 2^bits) (base a multiple of 2^bits, bits >= 14 or n): whole chunks.
OverlapChunks overlap_chunks_in(std::size_t n_qubits, std::size_t target, std::optional<std::size_t> control,
                                std::uint64_t base, std::size_t bits);

// derivative_overlap's chunk sums [first, last) (before its doubling) into
// partial[0, last - first), with the pair at j0 read at j0 - base: its lower
// amplitudes from l_lo and p_lo, its upper ones from l_hi and p_hi.
template <class T>
void derivative_overlap_chunks(const Complex<T>* l_lo, const Complex<T>* l_hi, const Complex<T>* p_lo,
                               const Complex<T>* p_hi, std::uint64_t base, const Mat2<double>& d,
                               std::size_t n_qubits, std::size_t target, std::optional<std::size_t> control,
                               OverlapChunks chunks, double* partial);

// The kPairSums sums over the pairs of a site (target, optional control):
// Re and Im of S_ab = sum conj(lambda_a) psi_b for ab = 00, 01, 10, 11, in
// derivative_overlap's chunks (each chunk's pairs in fixed running sums, the
// chunks added in order). Every derivative D on the site is then
// pair_sums_value(D, S): one pass over the states serves all of them.
inline constexpr std::size_t kPairSums = 8;

// The chunk sums [first, last) of the pair sums into partial[kPairSums * (c -
// first) + k], read as derivative_overlap_chunks reads its pairs. Skew
// leaves the real parts of S_00 and S_11 zero (one fewer product in four).
template <class T>
void pair_sums_chunks(const Complex<T>* l_lo, const Complex<T>* l_hi, const Complex<T>* p_lo, const Complex<T>* p_hi,
                      std::uint64_t base, std::size_t n_qubits, std::size_t target, std::optional<std::size_t> control,
                      OverlapChunks chunks, double* partial, bool skew);

// Whether derivatives on a site need no real diagonal sums: each D has a
// purely imaginary diagonal (as a generator moved by a unitary has).
struct AdjointDerivative;
bool pair_sums_skew(std::span<const AdjointDerivative> derivatives);

// 2 Re sum_ab D_ab S_ab, in a fixed order.
double pair_sums_value(const Mat2<double>& d, const double (&sums)[kPairSums]);

// One gate of the backward walk: its inverse and the derivative blocks of the
// angles being differentiated (none for a gate without them). A derivative
// acts on the inverse's target, conditioned on its control for Controlled.
struct AdjointDerivative {
    Mat2<double> matrix;
    // The matrix is a generator X with dG = X G, taken on the state after the
    // gate (no products for its zeros); else dG itself, on the state before.
    bool after_gate = false;
};

template <class T>
struct AdjointOp {
    KernelOp<T> inverse;
    std::vector<AdjointDerivative> derivatives;
    // Nothing to un-apply: the inverse only names the derivatives' qubits (a
    // point where derivatives of several gates are taken at once). Its
    // derivatives are generators on the state there, valued by pair sums.
    bool identity = false;
    // Un-applied on the lambdas only: it is among the first gates, and psi
    // becomes |0...0> (the state before them) without rounding.
    bool lambdas_only = false;
};

// Walks ops from the last to the first: takes derivative_overlap(lambda_r,
// psi, X) for each generator, un-applies the op on psi (leaving the state
// before it), takes the other derivatives, then un-applies it on every lambda
// (an identity op: pair_sums_value of its generators, one pass for them all).
// Returns, per op in walk order, per derivative, per lambda, the value. Ops
// before the first one with derivatives are not un-applied, nor is that one
// on the lambdas; a stretch of lambdas_only ops leaves psi |0...0>. Stretches
// of ops acting inside blocks of 2^block_bits amplitudes (0: sized by the
// cache, at least 2^14) go block by block, as do runs of identity ops on any
// qubits, the ops on higher targets on blocks gathered from the qubits below
// 13 and up to four of those targets, in tiles of about 2^tile_bits
// amplitudes (0: sized by the cache): the values and the states keep the bits
// of the gate-by-gate walk for every block and tile size.
template <class T>
std::vector<double> adjoint_walk(StateVector<T>& psi, std::span<StateVector<T>* const> lambdas,
                                 std::span<const AdjointOp<T>> ops, std::size_t block_bits = 0,
                                 std::size_t tile_bits = 0);

}  // namespace lumo::core
