#pragma once
// What a run returns: the counts with the final state, one variant per
// (representation, precision). Every backend's engine builds these; callers
// read them without knowing which backend ran.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "core/density.hpp"
#include "core/statevector.hpp"
#include "simulator/expectation.hpp"
#include "simulator/measurement.hpp"
#include "simulator/slice_info.hpp"

namespace lumo::simulator {

enum class Precision : std::uint8_t { F32, F64 };

// One result variant per (representation, precision). The state is the one
// before terminal measurement: those are sampled, not collapsed. A
// distributed run (Backend::MpiStatevector) holds this process's slice in
// `state` and says where it sits in `slice`.
struct StatevectorF32 {
    CountsMap counts;
    core::StateVector<float> state;
    std::optional<SliceInfo> slice{};
    ExpectationValues expectations{};
    bool fused = false;  // the gates ran fused (core/fusion.hpp)
};
struct StatevectorF64 {
    CountsMap counts;
    core::StateVector<double> state;
    std::optional<SliceInfo> slice{};
    ExpectationValues expectations{};
    bool fused = false;  // the gates ran fused (core/fusion.hpp)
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
// Whether the gates ran fused: their bits then differ from a gate-by-gate run by rounding.
bool result_fused(const SimulationResult& result);

// Throws core::StateTooLargeError when a classical register (and the counts
// keys, one byte per bit) of n_cbits bits cannot fit this machine's memory.
void check_register_fits(std::size_t n_qubits, std::size_t n_cbits);

// The variant of a (representation, precision) pair.
template <class T>
using StatevectorResult = std::conditional_t<sizeof(T) == 8, StatevectorF64, StatevectorF32>;
template <class T>
using DensityResult = std::conditional_t<sizeof(T) == 8, DensityF64, DensityF32>;

}  // namespace lumo::simulator
