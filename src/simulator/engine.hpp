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
#include <variant>
#include <vector>

#include "core/density.hpp"
#include "core/observable.hpp"
#include "core/statevector.hpp"
#include "simulator/circuit.hpp"
#include "simulator/expectation.hpp"
#include "simulator/measurement.hpp"
#include "simulator/progress.hpp"
#include "simulator/slice_info.hpp"

namespace lumo::simulator {

enum class Precision : std::uint8_t { F32, F64 };

// Order is fixed; never reorder.
enum class Backend : std::uint8_t {
    CpuStatevector,
    CpuDensityMatrix,
    WgpuStatevector,    // always 32-bit
    WgpuDensityMatrix,  // always 32-bit
    CudaStatevector,    // not built in: every request fails
    MpiStatevector,     // slices over the processes of an MPI launch (engine_mpi.hpp)
};

struct EngineSettings {
    std::optional<std::uint64_t> seed;  // absent: fresh operating-system entropy
    Precision precision = Precision::F64;
    Backend backend = Backend::CpuStatevector;
    std::vector<core::Observable> observables{};  // expectation values to report
};

// One result variant per (representation, precision). The state is the one
// before terminal measurement: those are sampled, not collapsed. A
// distributed run (Backend::MpiStatevector) holds this process's slice in
// `state` and says where it sits in `slice`.
struct StatevectorF32 {
    CountsMap counts;
    core::StateVector<float> state;
    std::optional<SliceInfo> slice{};
    ExpectationValues expectations{};
};
struct StatevectorF64 {
    CountsMap counts;
    core::StateVector<double> state;
    std::optional<SliceInfo> slice{};
    ExpectationValues expectations{};
};
struct DensityF32 {
    CountsMap counts;
    core::DensityMatrix<float> state;
    ExpectationValues expectations{};
};
struct DensityF64 {
    CountsMap counts;
    core::DensityMatrix<double> state;
    ExpectationValues expectations{};
};

using SimulationResult = std::variant<StatevectorF32, StatevectorF64, DensityF32, DensityF64>;

const CountsMap& result_counts(const SimulationResult& result);
// "statevector" or "density_matrix".
std::string_view result_backend_label(const SimulationResult& result);
// "f32" or "f64".
std::string_view result_precision_label(const SimulationResult& result);
std::size_t result_n_qubits(const SimulationResult& result);

// Throws core::StateTooLargeError when a classical register (and the counts
// keys, one byte per bit) of n_cbits bits cannot fit this machine's memory.
void check_register_fits(std::size_t n_qubits, std::size_t n_cbits);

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
