#pragma once
// The WGSL sources of the GPU kernels, embedded as text, in the order the
// backends build them. Every kernel has entry point "main", workgroup size 64
// and one bind group.

#include <array>
#include <string>
#include <string_view>

namespace lumo::gpu {

enum class KernelFamily : unsigned char {
    Plain,          // 0 state (rw), 1 uniform
    SplitK2,        // 0 lo, 1 hi (rw), 2 uniform
    SplitK4,        // 0..3 (rw), 4 uniform
    SplitK8,        // 0..7 (rw), 8 uniform
    NormReduction,  // 0 state (read-only), 1 partial (rw, f32), 2 uniform
    // Tile kernels: 0 .. K-1 state (rw), K gate records (read-only), K+1 uniform.
    TiledPlain,
    TiledK2,
    TiledK4,
    TiledK8,
};

struct KernelSource {
    std::string_view label;
    KernelFamily family;
    std::string wgsl;
};

// The 15 state-vector kernels: single_qubit, two_qubit, controlled_1q, the
// K=2, K=4 and K=8 triples, norm_reduction, collapse_renormalize,
// qubit_prob_reduction.
inline constexpr std::size_t kStatevectorKernelCount = 15;
const std::array<KernelSource, kStatevectorKernelCount>& statevector_kernels();

// The tile kernels for K = 1, 2, 4, 8 ("tile_gates", "tile_gates_k2", ...),
// built on first use with the device's tile size 2^tile_bits (2 .. 12).
inline constexpr std::size_t kTileKernelCount = 4;
std::array<KernelSource, kTileKernelCount> tile_kernels(unsigned tile_bits);

// The 7 density kernels (all Plain: 0 rho (rw), 1 uniform).
inline constexpr std::size_t kDensityKernelCount = 7;
const std::array<KernelSource, kDensityKernelCount>& density_kernels();

}  // namespace lumo::gpu
