#pragma once
// The plan of one state-vector call: which ops run in their own dispatch and
// which consecutive ops share one tile dispatch. A tile is 2^t amplitudes
// over t qubits (the run's own qubits, filled up with the lowest others);
// every op of a run acts inside it, so the kernel loads the tile into
// workgroup memory once, applies the run and writes it back once. Nothing is
// reordered: a run is a stretch of consecutive ops.

#include <cstddef>
#include <span>
#include <vector>

#include "gpu/ops.hpp"

namespace lumo::gpu {

struct PlanStep {
    std::size_t first = 0;  // ops [first, first + count)
    std::size_t count = 0;
    bool tiled = false;               // else count == 1: the op's own kernel
    std::vector<unsigned> tile_qubits;  // ascending, t of them; empty unless tiled
    friend bool operator==(const PlanStep&, const PlanStep&) = default;
};

// Greedy: a run grows while its ops touch at most t distinct qubits; runs of
// one op keep their own kernel. t = min(tile_bits, n); below 2, no tiles.
std::vector<PlanStep> plan_tiles(std::span<const WgpuStatevectorOp> ops, unsigned n_qubits, unsigned tile_bits);

// The qubits an op acts on (one or two).
std::vector<unsigned> op_qubits(const WgpuStatevectorOp& op);

}  // namespace lumo::gpu
