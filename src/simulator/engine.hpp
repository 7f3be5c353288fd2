#pragma once
// The execution engine: runs one circuit for a number of shots on the chosen
// backend and precision, and returns the counts with the final state.
// CPU failures are internal faults (core::InternalFault) or
// core::StateTooLargeError; GPU failures and the CUDA backend are
// gpu::GpuError, which run_checked throws.

#include <cstddef>
#include <cstdint>
#include <optional>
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

private:
    EngineSettings settings_;
    ProgressHook progress_;
};

}  // namespace lumo::simulator
