#pragma once
// The plan of a per-shot run, read from the instruction tree before any shot
// runs: the leading instructions every shot repeats identically (simulated
// once and copied), and the number of generator words one shot consumes when
// that number cannot depend on the outcomes (so shot k starts at word k*D and
// shots may run in any order). Pure functions; nothing here simulates.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "simulator/instruction.hpp"
#include "simulator/measurement.hpp"

namespace lumo::simulator {

enum class Representation : std::uint8_t { Statevector, Density };

// Number of leading top-level instructions that neither draw nor read the
// register: gates (and no-op MeasureAll); on the density matrix also noise
// channels and resets, which are exact maps there.
std::size_t deterministic_prefix(std::span<const Instruction> top, Representation rep);
inline std::size_t deterministic_prefix(const InstructionList& top, Representation rep) {
    return deterministic_prefix(std::span<const Instruction>(top), rep);
}

// 64-bit draws one shot takes from the generator, the same for every shot
// whatever its outcomes, or nullopt when that cannot be shown: a loop whose
// pass count follows the register around a drawing body, a condition around
// a drawing body, branches or switch cases that draw differently, overflow.
// `final_sample`: the shot ends with one all-qubit sampling draw.
std::optional<std::uint64_t> draws_per_shot(std::span<const Instruction> top, Representation rep, bool final_sample);
inline std::optional<std::uint64_t> draws_per_shot(const InstructionList& top, Representation rep, bool final_sample) {
    return draws_per_shot(std::span<const Instruction>(top), rep, final_sample);
}

// Outcome flags of a per-shot run: a MeasureAll and noise at the top level, a
// Measure into the register (a classical bit below n_cbits) at any depth,
// inside control-flow bodies too.
struct OutcomeFlags {
    bool measure_all = false;
    bool measure = false;
    bool noise = false;
};
OutcomeFlags outcome_flags(std::span<const Instruction> top, std::size_t n_cbits);

// Whether a run goes shot by shot (else it is simulated once and its shots
// sampled from the final state): every dynamic circuit, and noise on a state
// vector, where each shot is a trajectory.
bool runs_per_shot(std::span<const Instruction> top, std::size_t n_cbits, Representation rep);

struct ShotPlan {
    std::size_t prefix = 0;                 // leading instructions simulated once
    std::optional<std::uint64_t> words;     // 32-bit generator words per shot, when fixed
};

ShotPlan plan_shots(std::span<const Instruction> top, Representation rep, bool final_sample);

// Shot states that may be in flight at once: min(threads, shots) when the
// run has a fixed word count and those states, their sampling tables, the
// kept last state and the prefix state all fit in `memory_bytes`; otherwise
// 1 (shots one after another).
std::size_t parallel_shot_slots(std::size_t threads, std::size_t trajectories, bool fixed_words,
                                std::size_t state_bytes, std::size_t table_bytes, bool prefix_state,
                                std::size_t memory_bytes);

// The counts of one slot of shots. Shots may reach a slot in any order (a
// worker can take an earlier range after a later one); merge_slot_counts
// inserts each key at the lowest shot that counted it, where a sequential run
// first meets it, so that the merged counts iterate as the sequential run's.
struct SlotCounts {
    CountsMap counts;
    // (shot, key): each key's first count, and every count of a shot below
    // one already counted here (a key seen before in this slot may still
    // have its lowest shot there).
    std::vector<std::pair<std::size_t, std::string>> first_seen;
    std::size_t next_shot = 0;  // one past the highest shot counted

    void add(std::size_t shot, std::string key);
};

CountsMap merge_slot_counts(std::span<SlotCounts* const> slots);
// The same counts as a list, keys in the order the sequential run first meets them.
std::vector<std::pair<std::string, std::uint64_t>> ordered_slot_counts(std::span<SlotCounts* const> slots);
// A map that iterates as the sequential run's counts: keys inserted in that order.
CountsMap counts_in_order(std::span<const std::pair<std::string, std::uint64_t>> ordered);

// Whether the prefix state fits beside the one shot state and its table.
bool prefix_state_fits(std::size_t state_bytes, std::size_t table_bytes, std::size_t memory_bytes);

}  // namespace lumo::simulator
