#pragma once
// Shot-by-shot execution: one trajectory per shot from |0...0> with a fresh
// classical register, every instruction kind dispatched recursively. Shot k
// reads the run's generator stream exactly where the sequential loop would,
// so shots may run in parallel when that place is known in advance.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/density.hpp"
#include "core/rng.hpp"
#include "core/statevector.hpp"
#include "simulator/circuit.hpp"
#include "simulator/expectation.hpp"
#include "simulator/instruction.hpp"
#include "simulator/measurement.hpp"
#include "simulator/progress.hpp"

namespace lumo::simulator {

// One flag byte per classical bit, all 0 at the start of a shot. Writes to a
// bit at or beyond its size are dropped; reads there give 0.
using ClassicalRegister = std::vector<std::uint8_t>;

// The register as a counts key: n_cbits characters, classical bit 0 rightmost.
std::string register_key(const ClassicalRegister& reg);

// The classical control of dispatch_instruction for any state representation:
// control-flow instructions run against the register, the four quantum
// instructions go to their handlers, MeasureAll does nothing.
struct QuantumHandlers {
    std::function<void(const ApplyGate&)> gate;
    std::function<void(const ApplyNoise&)> noise;
    std::function<void(const Measure&)> measure;
    std::function<void(const Reset&)> reset;
};
void dispatch_with_control(const Instruction& instruction, ClassicalRegister& reg, const QuantumHandlers& handlers);

template <class T>
void dispatch_instruction(const Instruction& instruction, core::StateVector<T>& state, ClassicalRegister& reg,
                          core::ChaCha12Rng& rng);

template <class T>
void dispatch_instruction_density(const Instruction& instruction, core::DensityMatrix<T>& rho,
                                  ClassicalRegister& reg, core::ChaCha12Rng& rng);

// How the shot loop may go faster; every choice gives the same bits. Both off
// is the plain loop: each shot from |0...0>, one after another.
struct ShotOptions {
    // Shots whose draws per shot are fixed run on the pool, shot k entering
    // the generator at its own word (when the extra states fit in memory).
    bool parallel = true;
    // Leading deterministic instructions run once; each shot starts from a copy.
    bool reuse_prefix = true;
};

// rho <- the channel's Kraus map on its qubits: one-qubit channels by the
// 2x2 sweep, wider ones by the dense one. Faults on a bad qubit list.
template <class T>
void apply_noise_density(core::DensityMatrix<T>& rho, const ApplyNoise& a);

// max(shots, 1) trajectories; with shots 0 nothing is counted. Outcome flags
// come from top-level instructions only. Returns the last shot's state, and
// leaves the generator where the last shot left it. A meter, when given,
// counts every top-level instruction of every shot, from any thread.
template <class T>
struct StatevectorShots {
    CountsMap counts;
    core::StateVector<T> state;
};
template <class T>
struct DensityShots {
    CountsMap counts;
    core::DensityMatrix<T> state;
};

template <class T>
StatevectorShots<T> run_shots_statevector(const Circuit& circuit, std::size_t shots, core::ChaCha12Rng& rng,
                                          ShotOptions options = {}, ProgressMeter* progress = nullptr,
                                          ShotExpectations* expectations = nullptr);
template <class T>
DensityShots<T> run_shots_density(const Circuit& circuit, std::size_t shots, core::ChaCha12Rng& rng,
                                  ShotOptions options = {}, ProgressMeter* progress = nullptr,
                                  ShotExpectations* expectations = nullptr);

// Multiplies every amplitude by cos(phase) + i sin(phase) (factors formed in
// 64 bits, rounded to T); nothing happens for a phase of 0.0.
template <class T>
void apply_global_phase(core::StateVector<T>& state, double phase);

}  // namespace lumo::simulator
