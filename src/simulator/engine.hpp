#pragma once
// The execution engine: runs one circuit for a number of shots on the chosen
// backend and precision, and returns the counts with the final state.
// CPU failures are internal faults (core::InternalFault) or
// core::StateTooLargeError; GPU failures and the CUDA backend are
// gpu::GpuError, which run_checked throws.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/observable.hpp"
#include "simulator/circuit.hpp"
#include "simulator/progress.hpp"
#include "simulator/result.hpp"

namespace lumo::simulator {

// Order is fixed; never reorder.
enum class Backend : std::uint8_t {
    CpuStatevector,
    CpuDensityMatrix,
    WgpuStatevector,    // always 32-bit
    WgpuDensityMatrix,  // always 32-bit
    CudaStatevector,    // not built in: every request fails
    MpiStatevector,     // slices over the processes of an MPI launch (engine_mpi.hpp)
};

// Gate fusion (core/fusion.hpp) on the CPU and distributed state vectors'
// gate stretches (the distributed one from the same plan, so its bits stay
// those of one process): Auto fuses from kFusionAutoQubits qubits on. Off
// gives the gate-by-gate bits.
enum class Fusion : std::uint8_t { Off, On, Auto };
inline constexpr std::size_t kFusionAutoQubits = 14;

struct EngineSettings {
    std::optional<std::uint64_t> seed;  // absent: fresh operating-system entropy
    Precision precision = Precision::F64;
    Backend backend = Backend::CpuStatevector;
    std::vector<core::Observable> observables{};  // expectation values to report
    // Only the CPU and distributed state vectors fuse; the others run unfused and say so.
    Fusion fusion = Fusion::Off;
};

// Whether a run of these settings on n qubits fuses its gates.
bool fusion_applies(const EngineSettings& settings, std::size_t n_qubits);


// One part of a per-shot run split into ranges of shots: parts run anywhere
// (other processes, other machines) and merge into the whole run's result,
// bit for bit, because every shot reads the generator at its own offset.
struct ShotRangeResult {
    std::size_t first = 0, count = 0;
    std::vector<std::pair<std::string, std::uint64_t>> counts;  // in the order the whole run first meets them
    std::vector<core::C64> shot_values;                         // count x observables: each shot's exact values
    std::optional<SimulationResult> last;                       // the part that ends the run: its final state
};

// The CUDA backend's refusal (payload of GpuError::Unsupported).
std::string cuda_unsupported_text();

class ExecutionEngine {
public:
    // progress: empty for no reports; the CPU paths report, the GPU paths do not.
    explicit ExecutionEngine(EngineSettings settings, ProgressHook progress = {})
        : settings_(settings), progress_(std::move(progress)) {}

    const EngineSettings& settings() const { return settings_; }

    // Entry for every backend; throws gpu::GpuError for the GPU backends'
    // failures (faults unwinding out of a GPU path are converted too) and for
    // CudaStatevector. CPU backends go to run().
    // A circuit with unbound parameters is refused (core::UserError) first.
    SimulationResult run_checked(const Circuit& circuit, std::size_t shots) const;

    // The CPU executor (CpuStatevector, CpuDensityMatrix): generator first,
    // then the static path or the per-shot path. Faults on a circuit without
    // qubits; throws core::StateTooLargeError before allocating a state that
    // cannot fit in this machine's memory. Faults when called with a GPU or
    // CUDA backend.
    SimulationResult run(const Circuit& circuit, std::size_t shots) const;

    // Why this run cannot be split into shot ranges, or nothing when it can:
    // it needs a seed, a CPU backend, a circuit run shot by shot whose shots
    // draw a fixed number of generator words, and at least two trajectories.
    std::optional<std::string> shot_split_refusal(const Circuit& circuit, std::size_t shots) const;
    // Shots [first, first + count) of run(circuit, shots); throws
    // core::UserError when the run cannot be split or the range is outside it.
    ShotRangeResult run_shot_range(const Circuit& circuit, std::size_t shots, std::size_t first,
                                   std::size_t count) const;
    // The parts, in order and covering every trajectory, joined into what
    // run(circuit, shots) returns; core::UserError when they do not fit.
    SimulationResult merge_shot_ranges(const Circuit& circuit, std::size_t shots,
                                       std::vector<ShotRangeResult> parts) const;

private:
    EngineSettings settings_;
    ProgressHook progress_;
};

}  // namespace lumo::simulator
