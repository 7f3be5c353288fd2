#pragma once
// The dispatch rule and the byte images of every kernel's uniform block.
// Pure functions of their arguments, so they are checked byte for byte
// without a GPU. Integer fields are u32 computed modulo 2^32; matrices are
// written row-major as (re, im) float pairs.

#include <cstdint>
#include <span>
#include <vector>

#include "core/complex.hpp"
#include "gpu/ops.hpp"

namespace lumo::gpu {

using UniformBytes = std::vector<std::uint8_t>;

// Workgroups (x, y) of 64 invocations for a one-dimensional domain of count
// invocations, and the dispatches_x value the kernels use to rebuild the
// linear index (0: index = gid.x; 65535: gid.x + gid.y * 65535 * 64).
struct Dispatch {
    std::uint32_t x;
    std::uint32_t y;
    std::uint32_t dispatches_x;
    friend bool operator==(const Dispatch&, const Dispatch&) = default;
};
Dispatch dispatch_for(std::uint32_t count);

// The per-dimension workgroup bound; a constant of the program, not read from
// the device.
inline constexpr std::uint32_t kMaxWorkgroupsPerDimension = 65535;
inline constexpr std::uint32_t kWorkgroupSize = 64;

namespace uniforms {

// State-vector kernels, for a state of n qubits.
UniformBytes single_qubit(unsigned n, unsigned target, const core::Mat2<float>& m, std::uint32_t dispatches_x);
UniformBytes two_qubit(unsigned n, unsigned q0, unsigned q1, const core::Mat4<float>& m, std::uint32_t dispatches_x);
UniformBytes controlled_1q(unsigned n, unsigned ctrl, unsigned tgt, const core::Mat2<float>& m,
                           std::uint32_t dispatches_x);
UniformBytes single_qubit_k2(unsigned n, unsigned target, const core::Mat2<float>& m, std::uint32_t dispatches_x);
// Presents the pair in ascending order (exchanging q0/q1 and re-indexing m).
UniformBytes two_qubit_k2(unsigned n, unsigned q0, unsigned q1, const core::Mat4<float>& m, std::uint32_t dispatches_x);
UniformBytes controlled_1q_k2(unsigned n, unsigned ctrl, unsigned tgt, const core::Mat2<float>& m,
                              std::uint32_t dispatches_x);
// k is 4 or 8.
UniformBytes single_qubit_kn(unsigned n, unsigned k, unsigned target, const core::Mat2<float>& m,
                             std::uint32_t dispatches_x);
UniformBytes two_qubit_kn(unsigned n, unsigned k, unsigned q0, unsigned q1, const core::Mat4<float>& m,
                          std::uint32_t dispatches_x);
UniformBytes controlled_1q_kn(unsigned n, unsigned k, unsigned ctrl, unsigned tgt, const core::Mat2<float>& m,
                              std::uint32_t dispatches_x);
UniformBytes norm_reduction(unsigned n, std::uint32_t dispatches_x);
// target_bit is written as the mask 2^target, like ctrl_bit.
UniformBytes collapse_renormalize(unsigned n, unsigned target, bool outcome, float inv_sqrt_prob,
                                  std::uint32_t dispatches_x);
UniformBytes qubit_prob_reduction(unsigned n, unsigned target, std::uint32_t dispatches_x);

// Density kernels, for a matrix of n qubits (dim = 2^n). The column passes
// take the entrywise conjugate (1q, controlled) or U^dagger (2q).
UniformBytes density_1q_row(unsigned n, unsigned target, const core::Mat2<float>& m, std::uint32_t dispatches_x);
UniformBytes density_1q_col(unsigned n, unsigned target, const core::Mat2<float>& m, std::uint32_t dispatches_x);
UniformBytes density_2q_row(unsigned n, unsigned q0, unsigned q1, const core::Mat4<float>& m,
                            std::uint32_t dispatches_x);
UniformBytes density_2q_col(unsigned n, unsigned q0, unsigned q1, const core::Mat4<float>& m,
                            std::uint32_t dispatches_x);
UniformBytes density_controlled_row(unsigned n, unsigned ctrl, unsigned tgt, const core::Mat2<float>& m,
                                    std::uint32_t dispatches_x);
UniformBytes density_controlled_col(unsigned n, unsigned ctrl, unsigned tgt, const core::Mat2<float>& m,
                                    std::uint32_t dispatches_x);
// At most kMaxKrausOps operators; unused slots are zero.
inline constexpr unsigned kMaxKrausOps = 4;
UniformBytes density_kraus(unsigned n, unsigned target, std::span<const core::Mat2<float>> ops,
                           std::uint32_t dispatches_x);

// Tile kernels. One record per op of a tile run (160 bytes, in one storage
// buffer per call): kind (0 single, 1 two, 2 controlled), bit0, bit1,
// mask_lo, mask_mid, mask_hi, two pads, then the matrix as in two_qubit (the
// 2x2 ones in its first four entries). Qubits are given as positions inside
// the tile: the index of the qubit in tile_qubits (ascending). Single: bit0
// is the target; controlled: bit0 the control, bit1 the target.
inline constexpr std::size_t kTileGateBytes = 160;
UniformBytes tile_gate(const WgpuStatevectorOp& op, std::span<const unsigned> tile_qubits);
// The uniform block of one tile dispatch (624 bytes): tile_bits, low_bits (the
// tile's qubits 0 .. low_bits-1 are qubits 0 .. low_bits-1), n_high, first_gate,
// gate_count, n_tiles, dispatches_x, offset_bits (n - log2 k), offset_mask,
// three pads; at 48 the n_high higher tile qubits, one u32 each (16 slots);
// at 112 and 368 the deposit tables, 64 u32 each: entry v is the mask of the
// higher tile qubits low+j (resp. low+6+j) for the set bits j of v.
UniformBytes tile_run(unsigned n, unsigned k, std::span<const unsigned> tile_qubits, std::uint32_t first_gate,
                      std::uint32_t gate_count, std::uint32_t dispatches_x);

}  // namespace uniforms

// 4x4 helpers shared by the encoders and the tests.
core::Mat4<float> swap_pair_order(const core::Mat4<float>& m);  // rows and columns 1 <-> 2
core::Mat4<float> dagger(const core::Mat4<float>& m);

}  // namespace lumo::gpu
