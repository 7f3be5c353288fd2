#pragma once
// Exact gradients of one observable's expectation value by the adjoint
// method: one forward pass, then one backward walk that un-applies every gate
// on the state and on O|psi> and, at each parameterised gate, takes
// 2 Re <lambda| dG/dangle |psi> with the gate's exact derivative matrix (the
// fused walk takes a run of one-qubit gates' derivatives together). The
// chain rule through the angle expressions turns angle derivatives into
// parameter derivatives. Two state vectors for a real observable, three for a
// complex one (its real and imaginary parts are differentiated separately).

#include <map>
#include <string>
#include <vector>

#include "core/adjoint.hpp"
#include "core/complex.hpp"
#include "core/gates.hpp"
#include "core/observable.hpp"
#include "simulator/circuit.hpp"
#include "simulator/engine.hpp"  // Backend
#include "simulator/result.hpp"  // Precision

namespace lumo::simulator {

struct GradientResult {
    core::C64 value;                 // <psi|O|psi>
    bool is_complex = false;         // some weight of O has an imaginary part
    std::vector<std::string> names;  // the circuit's parameters, sorted
    std::vector<core::C64> grads;    // d value / d parameter, by name
};

// Throws core::UserError for a circuit with anything but gates, for unknown,
// missing or non-finite parameter values (as a run does), for an observable
// wider than the circuit, for a backend other than CpuStatevector and
// MpiStatevector, and core::StateTooLargeError when the states do not fit.
// MpiStatevector is collective (every process of an MPI launch makes the same
// call) and gives every process the CpuStatevector result, bit for bit.
// Fusion as for a run: fused, the forward pass is the fused run's (its value
// the same bits) and the walk takes the derivatives of a run of one-qubit
// gates together at its start, un-applying fused ops between such points; Off
// gives the gate-by-gate walk.
GradientResult adjoint_gradient(const Circuit& circuit, const core::Observable& observable,
                                const std::map<std::string, double>& values, Precision precision,
                                Backend backend = Backend::CpuStatevector, Fusion fusion = Fusion::Auto);

// dG/d(angle k) of a gate's 2x2 block (the controlled block for controlled
// gates), from the gate's bound angles. Faults for gates without angle k.
core::Mat2<double> gate_derivative_block(const core::Gate& gate, std::size_t k);
// The same as the walk takes it: a generator X (dG = X G) where the angle has
// one, else gate_derivative_block.
core::AdjointDerivative gate_derivative(const core::Gate& gate, std::size_t k);

}  // namespace lumo::simulator
