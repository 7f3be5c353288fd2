/*
 * Cuts an op list into plan steps with one greedy left-to-right scan. Each op's qubits are merged
 * into the running set, and when the set would exceed t, the run so far is closed and a new run
 * starts with that op. A closed run of two or more ops becomes a tiled step, whose qubit list
 * fill_tile pads and sorts. A run of one op stays untiled.
 */
#include "gpu/tile_plan.hpp"

#include <algorithm>

namespace lumo::gpu {

std::vector<unsigned> op_qubits(const WgpuStatevectorOp& op) {
    return std::visit(
        [](const auto& o) -> std::vector<unsigned> {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, sv::Single>) return {o.target};
            else if constexpr (std::is_same_v<T, sv::Two>) return {o.q0, o.q1};
            else return {o.ctrl, o.tgt};
        },
        op);
}

namespace {

// The run's qubits plus the lowest others up to t: low qubits are
// contiguous in memory, so the tile's loads stay close together.
std::vector<unsigned> fill_tile(std::vector<unsigned> used, unsigned t) {
    for (unsigned q = 0; used.size() < t; ++q) {
        if (std::find(used.begin(), used.end(), q) == used.end()) used.push_back(q);
    }
    std::sort(used.begin(), used.end());
    return used;
}

}  // namespace

std::vector<PlanStep> plan_tiles(std::span<const WgpuStatevectorOp> ops, unsigned n_qubits, unsigned tile_bits) {
    const unsigned t = std::min(tile_bits, n_qubits);
    std::vector<PlanStep> plan;
    std::size_t first = 0;
    std::vector<unsigned> used;
    auto close = [&](std::size_t end) {
        if (end == first) return;
        if (end - first == 1) plan.push_back({first, 1, false, {}});
        else plan.push_back({first, end - first, true, fill_tile(used, t)});
        first = end;
        used.clear();
    };
    for (std::size_t i = 0; i < ops.size(); ++i) {
        std::vector<unsigned> joined = used;
        for (unsigned q : op_qubits(ops[i]))
            if (std::find(joined.begin(), joined.end(), q) == joined.end()) joined.push_back(q);
        // With t below 2, every op closes the run before it, so every step has count 1. Ops on
        // {0,1}, {1,2}, {3} with t = 3 give one tiled step over ops 0 and 1 with qubits {0,1,2},
        // then op 2 alone.
        if (t < 2 || joined.size() > t) {
            close(i);
            joined = op_qubits(ops[i]);
        }
        used = std::move(joined);
    }
    close(ops.size());
    return plan;
}

}  // namespace lumo::gpu
