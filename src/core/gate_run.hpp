#pragma once
// Cache-blocked execution of a run of gates. The planner (pure: gate list in,
// plan out) splits the run into steps:
//   - Blocked: gates whose targets all lie below the block size b, applied one
//     block of 2^b amplitudes at a time, each block loaded once for all of
//     them; every amplitude group of such a gate lies inside one block, and a
//     control above b is one fixed bit per block;
//   - Exchange: the qubit ranges [b - k, b) and [b, b + k) change places,
//     which brings high targets into reach: the blocks of that layout are
//     gathered from the state as they are loaded and written back in place
//     (data movement only, the state keeps its order); the gates of the
//     following steps are relabelled accordingly until the next exchange;
//   - Whole: a gate applied to the whole state by its kernel, where moving
//     qubits would cost more than it saves.
// The executor runs the blocks of a step in parallel on the pool. Plans are
// made once per gate list; run_gate_plan can run one plan on many states.
// Gates keep their order, and each amplitude group sees the same operations
// as gate after gate: the result is the same bit for bit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/gates.hpp"
#include "core/statevector.hpp"

namespace lumo::core {

struct GateOp {
    Gate gate;
    std::array<std::size_t, 3> targets{};
    std::size_t n_targets = 0;
};

// Targets past the third are dropped (no gate has more; the kernels ignore
// targets past a gate's arity).
GateOp gate_op(const Gate& gate, std::span<const std::size_t> targets);

struct PlanStep {
    enum class Kind : std::uint8_t { Blocked, Whole, Exchange };
    Kind kind = Kind::Whole;
    std::size_t first = 0, last = 0;  // gates [first, last) (Blocked, Whole)
    bool exchanged = false;           // whether the exchange is in force for them
};

struct GateRunPlan {
    std::size_t n_qubits = 0;
    std::size_t block_bits = 0;  // b
    std::size_t swap_bits = 0;   // k: the exchange swaps [b - k, b) with [b, b + k)
    // Inside a block, stretches of consecutive gates run on sub-blocks of 2^s
    // amplitudes (the L1 cache): the qubits [0, s), or the lowest few and the
    // top ones of the block gathered into a buffer (gate_run.cpp).
    std::size_t sub_block_bits = 0;
    std::vector<PlanStep> steps;
};

// Where qubit q lies while the exchange of the plan is in force.
std::size_t exchanged_position(std::size_t q, std::size_t block_bits, std::size_t swap_bits);

// The qubits of a gate that must lie below b for it to act inside a block
// (targets; controls may be anywhere).
std::vector<std::size_t> block_qubits(const GateOp& op);

// Plans a gate list on n qubits with blocks of 2^block_bits amplitudes and
// sub-blocks of 2^sub_block_bits (at most b). A state that is one block or
// less (n <= b) gets one Whole step.
GateRunPlan plan_gate_run(std::size_t n_qubits, std::span<const GateOp> gates, std::size_t block_bits,
                          std::size_t sub_block_bits = 0);

// log2 of the amplitudes per block for cache level 2 (half the per-core L2
// cache, 1 MiB where the system does not tell) or level 1 (two thirds of the
// L1 data cache, 32 KiB where unknown).
std::size_t cache_block_bits(std::size_t amplitude_bytes, int level = 2);

// Applies the gates in order, blocked; block_bits 0 takes cache_block_bits.
// Faults, before touching the state, on a gate with too few targets, an
// out-of-range or a repeated qubit.
template <class T>
void apply_gate_run(StateVector<T>& sv, std::span<const GateOp> gates, std::size_t block_bits = 0);

// Runs a plan made for these gates and this state's size.
template <class T>
void run_gate_plan(StateVector<T>& sv, std::span<const GateOp> gates, const GateRunPlan& plan);

}  // namespace lumo::core
