#pragma once
// The state operations every backend offers to the one static path and the
// one shot loop (execution.hpp). A backend is a small value that knows its
// device (none, a GPU, an MPI world) and the circuit's size; its State is what
// one trajectory owns. Calls cross this interface per instruction or per
// stretch of gates, never per amplitude.
//
// Implementations: the CPU state vector and density matrix (cpu_backends.hpp),
// the GPU state vector and density matrix with the state host-resident
// between batches (engine_gpu.cpp), the distributed state vector
// (engine_mpi.cpp).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/rng.hpp"
#include "simulator/circuit.hpp"
#include "simulator/executor.hpp"
#include "simulator/instruction.hpp"
#include "simulator/measurement.hpp"
#include "simulator/shot_plan.hpp"

namespace lumo::simulator {

// The run's one generator: from the seed, or from operating-system entropy.
core::ChaCha12Rng make_generator(std::optional<std::uint64_t> seed);

// Measurements sampled from a final state instead of collapsing it.
struct Terminal {
    std::vector<CbitPair> cbit_map;
    bool measure_all = false;

    // True when `ins` is a measurement (and notes it).
    bool note(const Instruction& ins);
    bool any() const { return measure_all || !cbit_map.empty(); }
};

// How one shot's outcome is recorded at its end.
enum class ShotOutcome : std::uint8_t {
    None,       // nothing is counted
    SampleAll,  // one all-qubit draw from the final state
    Register,   // the classical register as a key
    SampleMap,  // one draw from the final state, keyed through the terminal map
};

// What every shot of a per-shot run executes and records.
struct ShotProgram {
    std::span<const Instruction> body;
    ShotOutcome outcome = ShotOutcome::None;
    Terminal terminal;  // the map of SampleMap
};

// The rule of the CPU representations and the distributed state vector: the
// whole top-level list runs, and the top-level flags choose the outcome.
ShotProgram flagged_program(const Circuit& circuit);

template <class B>
concept StateBackend =
    requires(const B& b, typename B::State& s, const typename B::State& cs, const typename B::Stretch& st,
             std::span<const Instruction> list, const Instruction& ins, ClassicalRegister& reg,
             core::ChaCha12Rng& rng, const Terminal& term, std::uint64_t shots, bool flag) {
        { B::kRep } -> std::convertible_to<Representation>;
        // Shots may run on the pool: each shot owns its state and nothing
        // else is shared.
        { b.parallel_shots() } -> std::same_as<bool>;
        // A decision every process must take alike (identity off MPI).
        { b.agree(flag) } -> std::same_as<bool>;
        { b.n_qubits() } -> std::same_as<std::size_t>;
        { b.n_cbits() } -> std::same_as<std::size_t>;
        // Bytes of one state and of one shot's sampling table.
        { b.state_bytes() } -> std::same_as<std::size_t>;
        { b.table_bytes() } -> std::same_as<std::size_t>;
        // Longest stretch the static path hands over at once.
        { b.static_stretch(flag) } -> std::same_as<std::size_t>;
        { b.new_state() } -> std::same_as<typename B::State>;
        b.restart(s);   // back to |0...0>
        b.assign(s, cs);  // a copy of the prefix state
        // Instructions that travel in stretches (gates; noise on the GPU density).
        { b.joins_stretch(ins) } -> std::same_as<bool>;
        { b.prepare(list) } -> std::same_as<typename B::Stretch>;
        b.apply(s, st);
        // Any other instruction, classical control included.
        b.dispatch(ins, s, reg, rng);
        // The global phase, where the representation has one.
        b.finish(s);
        // One draw's outcome index over all qubits.
        { b.sample_index(s, rng) } -> std::same_as<std::uint64_t>;
        // The static path's terminal sampling.
        { b.sample_terminal(s, shots, term, rng) } -> std::same_as<CountsMap>;
    };

}  // namespace lumo::simulator
