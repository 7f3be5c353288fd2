#pragma once
// Cache-blocked execution of a run of gates. The planner (pure: gate list in,
// plan out) splits the run into steps:
//   - Blocked: gates whose targets all lie below the block size b in the
//     step's layout, applied one block of 2^b amplitudes at a time, each block
//     loaded once for all of them; every amplitude group of such a gate lies
//     inside one block, and a control above b is one fixed bit per block;
//   - Whole: a gate applied to the whole state by its kernel, where no layout
//     brings its targets below b.
// A layout keeps the qubits [0, p) in place (p = b - k) and puts k qubits
// chosen from [p, n) at the block positions [p, b); the other qubits become
// the bits of the block number. The blocks of a layout other than the
// identity are gathered from the state as they are loaded and written back
// in place (data movement only, the state keeps its order). The planner picks
// each layout so that the blocked run it starts is as long as possible.
// The executor runs the blocks of a step in parallel on the pool. Plans are
// made once per gate list; run_gate_plan can run one plan on many states.
// Gates keep their order, and each amplitude group sees the same operations
// as gate after gate: the result is the same bit for bit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/gates.hpp"
#include "core/statevector.hpp"
#include "core/statevector_kernels.hpp"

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
    enum class Kind : std::uint8_t { Blocked, Whole };
    Kind kind = Kind::Whole;
    std::size_t first = 0, last = 0;  // gates [first, last)
    std::uint64_t layout = 0;         // Blocked: the qubits at the block positions [p, b)
};

struct GateRunPlan {
    std::size_t n_qubits = 0;
    std::size_t block_bits = 0;  // b
    std::size_t swap_bits = 0;   // k: layouts choose the qubits of [b - k, b)
    // Inside a block, stretches of consecutive gates on the qubits [0, s) run
    // on sub-blocks of 2^s amplitudes (the L1 cache).
    std::size_t sub_block_bits = 0;
    // Inside a block, runs of ops on at most three qubits go through the
    // state in one pass (KernelBodies::grouped): the bits of op after op,
    // fewer passes over memory.
    bool grouped = false;
    std::vector<PlanStep> steps;
};

// The layout that leaves every qubit in place: [b - k, b).
std::uint64_t identity_layout(std::size_t block_bits, std::size_t swap_bits);

// Where qubit q lies in the blocks of a layout: below b for the qubits of
// the block, b and above (the block number's bits, ascending) for the others.
std::size_t block_position(std::size_t q, std::size_t block_bits, std::size_t swap_bits, std::uint64_t layout);

// The qubits of a gate that must lie below b for it to act inside a block
// (targets; controls may be anywhere).
std::vector<std::size_t> block_qubits(const GateOp& op);
// The same for a kernel shape and its qubit arguments.
std::vector<std::size_t> block_qubits(KernelShape shape, const std::array<std::size_t, 3>& q);
// The number of qubit arguments of a kernel shape.
std::size_t kernel_arity(KernelShape shape);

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

// Each gate lowered to its kernel op.
template <class T>
std::vector<KernelOp<T>> kernel_ops(std::span<const GateOp> gates);

// Runs a plan made for these gates and this state's size.
template <class T>
void run_gate_plan(StateVector<T>& sv, std::span<const GateOp> gates, const GateRunPlan& plan);

// One kernel op on block `block` of 2^b amplitudes at `a`, in place: controls
// at or above b are bits of the block number (a cleared one skips the block,
// a set one drops out of the kernel shape), so each amplitude group meets the
// whole-state kernel's arithmetic. `step` is k.prepare_pair of the op's matrix.
template <class T>
void apply_to_block(const KernelBodies<T>& k, Complex<T>* a, std::size_t b, std::size_t block, const KernelOp<T>& op,
                    const PreparedPair& step);

// The ops of one (sub)block of 2^level amplitudes as units: single ops, and
// with grouping, groups of consecutive pair-step ops whose targets and
// controls lie on at most kMaxGroupQubits qubits in [lane_bits, level)
// (controls at or above the level are bits of the (sub)block's number), run
// by KernelBodies::grouped in one pass. Each op keeps its arithmetic and its
// place in the order, so the bits are those of one op after another.
struct BlockProgram {
    static constexpr std::size_t kMaxOps = 64;
    struct Member {
        std::size_t op;
        std::uint8_t target, controls;  // as group positions
        std::size_t high;               // bits of the (sub)block number that must be set
    };
    struct Unit {
        std::size_t first, last;  // ops [first, last)
        std::size_t n_pos = 0;    // 0: one op after another
        std::size_t pos[kMaxGroupQubits] = {};
        std::vector<Member> members;
    };
    std::vector<Unit> units;
};

template <class T>
BlockProgram block_program(std::span<const KernelOp<T>> ops, std::size_t level, std::size_t lane_bits, bool grouping);

// Runs a program on the (sub)block `number` at a; `prepared` holds the ops'
// pair steps (k.prepare_pair), as for apply_to_block.
template <class T>
void run_block_program(const KernelBodies<T>& k, Complex<T>* a, std::size_t level, std::size_t number,
                       std::span<const KernelOp<T>> ops, std::span<const PreparedPair> prepared,
                       const BlockProgram& program);

// The same over kernel ops (gates already lowered, or ops that are no gate's,
// such as the two sides of a density-matrix gate).
template <class T>
GateRunPlan plan_kernel_run(std::size_t n_qubits, std::span<const KernelOp<T>> ops, std::size_t block_bits,
                            std::size_t sub_block_bits = 0);
template <class T>
void run_kernel_plan(StateVector<T>& sv, std::span<const KernelOp<T>> ops, const GateRunPlan& plan);

// Inside a block, a stretch of consecutive ops whose qubits all lie below s
// runs sub-block by sub-block (2^s amplitudes, the L1 cache); other ops sweep
// the whole block one after another. (Gathering the block's upper qubits into
// L1 sub-blocks as well was measured: its copies cost more than it saved, on
// the layered circuit, the QFT and random circuits alike.)
enum class BlockStretch : std::uint8_t { SubBlocks, Block };

// A plan bound to its ops and compiled once, so that running it on many
// states (one per shot) prepares nothing: each step's ops (relabelled to
// block positions in a blocked step), its stretches, block programs and pair
// steps, for the instruction set in use when it was compiled. run_compiled
// gives the bits of run_kernel_plan.
template <class T>
struct CompiledRun {
    struct Step {
        PlanStep::Kind kind = PlanStep::Kind::Whole;
        std::uint64_t layout = 0;
        std::vector<KernelOp<T>> run;
        std::vector<std::pair<std::size_t, BlockStretch>> stretches;  // (end, kind)
        std::vector<BlockProgram> programs;
        std::vector<PreparedPair> prepared;
    };
    std::size_t n_qubits = 0;
    std::size_t block_bits = 0, swap_bits = 0, sub_block_bits = 0;
    const KernelBodies<T>* bodies = nullptr;
    std::vector<Step> steps;
};

// Faults, before any state is touched, on an out-of-range or repeated qubit.
template <class T>
CompiledRun<T> compile_kernel_run(std::span<const KernelOp<T>> ops, const GateRunPlan& plan);
template <class T>
void run_compiled(StateVector<T>& sv, const CompiledRun<T>& run);

}  // namespace lumo::core
