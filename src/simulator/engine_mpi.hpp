#pragma once
// The distributed state-vector path (backend "mpi_statevector"): the state is
// spread over the processes of an MPI launch, every process runs the same
// circuit with the same generator, and the results are those of one process
// bit for bit: the same counts for a seed, and each process's slice equal to
// the same slice of the single-process state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/complex.hpp"
#include "core/statevector.hpp"
#include "simulator/circuit.hpp"
#include "simulator/executor.hpp"
#include "simulator/result.hpp"
#include "simulator/slice_info.hpp"

namespace lumo::simulator {

// Whether this module was built with MPI.
bool mpi_built();

// This process's place in its MPI launch: rank 0 of 1 outside a launch or
// without MPI (nothing is initialised then); inside one, MPI is initialised
// here unless a run already did. Throws core::UserError on a broken world.
struct MpiPlace {
    int rank = 0;
    int size = 1;
};
MpiPlace mpi_place();

// Collective: every process of the launch calls it with the same circuit,
// shots, seed and precision. Throws core::UserError when MPI was not built
// in, when the process was not started by an MPI launcher (checked before MPI
// is initialised), when the process count is not a power of two, or when the
// processes disagree on the run (a state too small to give every process 4
// amplitudes runs whole on every process instead of being split); core::StateTooLargeError when this process's slice does not fit.
// `options` choose how the shot loop may go faster (every choice gives the
// same bits; shots never run in parallel, each holds the whole world's slices).
SimulationResult run_mpi_statevector(std::optional<std::uint64_t> seed, Precision precision, const Circuit& circuit,
                                     std::size_t shots, ShotOptions options = {},
                                     const CompiledObservables& obs = {}, bool fuse = false);

// The whole state on every process from each process's slice (collective).
// Throws core::UserError on every process when it would not fit in some
// process's memory.
template <class T>
std::vector<core::Complex<T>> gather_state(const core::StateVector<T>& local, const SliceInfo& slice);

}  // namespace lumo::simulator
