#pragma once
// The two state-vector steps of adjoint differentiation: a weighted Pauli sum
// applied to a state, and 2 Re <lambda| D |psi> for a 2x2 matrix D on one
// qubit, optionally conditioned on a control (D acts where the control is 1
// and is zero elsewhere: the derivative of a controlled gate). The overlap is
// summed in fixed chunks of pairs combined in index order, so its bits do not
// depend on the thread count.

#include <cstddef>
#include <optional>
#include <span>

#include "core/complex.hpp"
#include "core/pauli.hpp"
#include "core/statevector.hpp"

namespace lumo::core {

// Pairs per partial sum of derivative_overlap; fixed, never tuned by thread count.
inline constexpr std::size_t kOverlapChunk = 4096;

// out = sum_k weights[k] P_k in, terms added per amplitude in mask order (in
// double, then rounded to T). out must have in's size and be another object.
template <class T>
void apply_pauli_sum(const StateVector<T>& in, std::span<const PauliMask> masks, std::span<const C64> weights,
                     StateVector<T>& out);

// 2 Re <lambda| D_target (|1><1|_control) |psi>, in double.
template <class T>
double derivative_overlap(const StateVector<T>& lambda, const StateVector<T>& psi, const Mat2<double>& d,
                          std::size_t target, std::optional<std::size_t> control);

}  // namespace lumo::core
