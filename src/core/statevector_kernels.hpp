#pragma once
// The kernel bodies of the state vector, one table per instruction set and
// precision. A body applies one gate shape to a range of independent items of
// the amplitudes at `a`; the kernels split the items over the pool or run
// them whole (also on one cache block at a time, see gate_run.hpp).

#include <cstddef>
#include <cstdint>

#include "core/complex.hpp"
#include "core/kernel_isa.hpp"

namespace lumo::core {

// Controlled pairs whose lowest qubit lies below this come in runs too short
// to visit one by one: the kernels hand such gates to controlled_blocks.
inline constexpr std::size_t kShortRunBits = 4;

// A gate's pair step, built once by prepare_pair for the instruction set of
// the table that built it and read by that table's bodies; it holds vectors
// of that set's width, so it is only ever used with that table.
struct alignas(64) PreparedPair {
    std::byte bytes[4096];
};

// Grouped ops (see KernelBodies::grouped) hold at most this many qubits: 8
// vectors stay in registers with room for the matrices.
inline constexpr std::size_t kMaxGroupQubits = 3;

// One op of a grouped pass: a pair step (prepare_pair of the same table) on
// group qubit `target`, for the vectors whose group bits `controls` are set.
struct GroupedOp {
    const PreparedPair* step;
    std::uint8_t target;
    std::uint8_t controls;
};

template <class T>
struct KernelBodies {
    void (*prepare_pair)(PreparedPair& out, const Mat2<T>& m);
    // Items: blocks of 2 * half amplitudes.
    void (*single_blocks)(Complex<T>* a, const PreparedPair& step, std::size_t half, std::size_t b0, std::size_t b1,
                          std::size_t far);
    // Items: blocks of 2 * half amplitudes, where only the pairs whose lower
    // index has every bit of `controls` set change (the others keep their
    // bits); for low controls and targets. The items must cover whole vectors
    // (2 * half * b0 and 2 * half * b1 multiples of 8).
    void (*controlled_blocks)(Complex<T>* a, const PreparedPair& step, std::size_t half, std::size_t b0, std::size_t b1,
                              std::size_t controls);
    // Items: the pairs across the two halves of one block of 2 * half.
    void (*single_halves)(Complex<T>* a, const PreparedPair& step, std::size_t half, std::size_t k0, std::size_t k1,
                          std::size_t far);
    // Items: group numbers with zero bits inserted at the ascending positions;
    // M acts on the pair (g + lo_off, g + hi_off).
    void (*pair_groups2)(Complex<T>* a, const PreparedPair& step, const std::size_t (&pos)[2], std::size_t lo_off,
                         std::size_t hi_off, std::size_t k0, std::size_t k1, std::size_t far);
    void (*pair_groups3)(Complex<T>* a, const PreparedPair& step, const std::size_t (&pos)[3], std::size_t lo_off,
                         std::size_t hi_off, std::size_t k0, std::size_t k1, std::size_t far);
    // Items: group numbers; U acts on (g, g + b0, g + b1, g + b0 + b1).
    void (*quad_groups)(Complex<T>* a, const Mat4<T>& u, const std::size_t (&pos)[2], std::size_t b0,
                        std::size_t b1, std::size_t k0, std::size_t k1, std::size_t far);
    // Items: group numbers (multiples of 2^lane_bits) with zero bits
    // inserted at the n_pos (1 to kMaxGroupQubits) ascending positions, each
    // at or above lane_bits; the ops are applied to each group in order,
    // loading and storing it once, with the bits of one op after another.
    void (*grouped)(Complex<T>* a, const std::size_t* pos, std::size_t n_pos, const GroupedOp* ops,
                    std::size_t n_ops, std::size_t k0, std::size_t k1);
    // log2 of the amplitudes in one vector of this set.
    std::size_t lane_bits;
};

// The bodies for the instruction set in use (kernel_isa()).
template <class T>
const KernelBodies<T>& kernel_bodies();

// The bodies of one instruction set, whether or not this CPU has it.
template <class T>
const KernelBodies<T>& kernel_bodies(KernelIsa isa);

}  // namespace lumo::core
