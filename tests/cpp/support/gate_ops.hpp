#pragma once
// Gate lists for the tests of the blocked and fused runs, and the
// straightforward run they are compared with: gate after gate.

#include <cstddef>
#include <span>
#include <vector>

#include "core/gate_run.hpp"
#include "core/gates.hpp"
#include "core/statevector.hpp"
#include "support/random_gates.hpp"

namespace lumo::test {

// A gate of `kind` whose parameters follow from one angle.
inline core::GateOp op(core::GateKind kind, std::vector<std::size_t> qs, double angle = 0.0) {
    return core::gate_op(core::make_gate(kind, angle, 0.3 * angle, -0.7 * angle, 1.1 * angle), qs);
}

// Every kind that fits in n qubits, then `length` more, a share of them on
// the top qubits so that other layouts and whole-state steps occur.
inline std::vector<core::GateOp> random_gates(std::size_t n, std::size_t length, SplitMix64& gen) {
    std::vector<core::GateOp> out;
    for (const auto& [gate, qs] : every_kind_then_random(gen, n, length, true)) out.push_back(core::gate_op(gate, qs));
    return out;
}

template <class T>
core::StateVector<T> gate_by_gate(std::size_t n, const std::vector<core::GateOp>& gates) {
    core::StateVector<T> sv(n);
    for (const auto& g : gates)
        core::apply_gate_typed(sv, g.gate, std::span<const std::size_t>(g.targets.data(), g.n_targets));
    return sv;
}

}  // namespace lumo::test
