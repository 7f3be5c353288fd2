#pragma once
// Expectation values of observables for a run: the observables compiled to
// Pauli masks for the circuit's width, exact values of a final state (state
// vector, density matrix or, collectively, a distributed state vector), and
// the per-shot accumulator whose mean is taken in shot order, so shots run
// in any order on any thread give the same bits.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/complex.hpp"
#include "core/density.hpp"
#include "core/observable.hpp"
#include "core/pauli.hpp"
#include "core/statevector.hpp"

#ifdef LUMO_WITH_MPI
#include "mpi/distributed_statevector.hpp"
#endif

namespace lumo::simulator {

// One value per requested observable; empty when none were requested.
struct ExpectationValues {
    std::vector<core::C64> values;
    std::vector<double> standard_errors;  // of the shot mean; 0 for an exact value
    bool is_complex = false;              // some weight has an imaginary part
};

class CompiledObservables {
public:
    CompiledObservables() = default;
    // Throws core::UserError, naming the term, for an observable wider than
    // the circuit. A narrower one acts on the lowest qubits.
    CompiledObservables(std::span<const core::Observable> observables, std::size_t n_qubits);

    bool empty() const { return ranges_.empty(); }
    std::size_t count() const { return ranges_.size(); }
    bool is_complex() const { return complex_; }
    // Every term of every observable, in order.
    std::span<const core::PauliMask> masks() const { return masks_; }
    // Changes with any mask, weight bit or observable boundary.
    std::uint64_t digest() const;
    // Each observable's weighted sum of its terms' values, in term order.
    ExpectationValues combine(std::span<const double> term_values) const;

private:
    struct Range {
        std::size_t first = 0, count = 0;
    };
    std::vector<core::PauliMask> masks_;
    std::vector<core::C64> weights_;
    std::vector<Range> ranges_;
    bool complex_ = false;
};

template <class T>
ExpectationValues exact_expectations(const CompiledObservables& obs, const core::StateVector<T>& state);
template <class T>
ExpectationValues exact_expectations(const CompiledObservables& obs, const core::DensityMatrix<T>& rho);
#ifdef LUMO_WITH_MPI
// Collective; identity layout required (settle() first). The values are
// those of the single-process state, on every process.
template <class T>
ExpectationValues exact_expectations(const CompiledObservables& obs, const mpi::DistributedStateVector<T>& sv);
// Collective: throws core::UserError on every process when the processes
// were given different observables (their exchanges would not pair up).
void check_same_observables(const CompiledObservables& obs);
class ShotExpectations;
// Collective: the per-shot store, refused on every process when one cannot
// hold it (core::StateTooLargeError there, core::UserError elsewhere).
ShotExpectations collective_shot_expectations(const CompiledObservables& obs, std::size_t shots);
#endif

// Each trajectory's exact values stored by shot index; mean() sums them in
// shot order. record() may run on several threads for distinct shots.
class ShotExpectations {
public:
    ShotExpectations(const CompiledObservables& obs, std::size_t shots);

    const CompiledObservables& observables() const { return obs_; }
    template <class State>
    void record(std::size_t shot, const State& state) {
        record_values(shot, exact_expectations(obs_, state));
    }
    void record_values(std::size_t shot, const ExpectationValues& values);
    // The stored values, shot by shot (observables within a shot), and the
    // same rows taken from a part of the run starting at `first_shot`.
    std::span<const core::C64> values() const { return values_; }
    void load_rows(std::size_t first_shot, std::span<const core::C64> rows);
    // Mean and standard error of the mean (NaN for a single trajectory).
    ExpectationValues mean() const;

private:
    const CompiledObservables& obs_;
    std::size_t trajectories_;
    std::vector<core::C64> values_;  // trajectories x observables
};

}  // namespace lumo::simulator
