#pragma once
// The C++ values behind the module's Python objects, and the registration of
// each unit (one source file per unit).

#include <pybind11/pybind11.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bindings/conventions.hpp"
#include "core/noise.hpp"
#include "core/observable.hpp"
#include "simulator/circuit.hpp"
#include "simulator/engine.hpp"
#include "simulator/parameter_expr.hpp"

namespace lumo::bindings {

// The Python Circuit: one circuit value behind a borrow flag.
struct PyCircuit {
    explicit PyCircuit(simulator::Circuit value) : circuit(std::move(value)) {}

    simulator::Circuit circuit;
    BorrowFlag borrow;
};

// NoiseChannel and SimulationResult never change after creation, so any
// number of readers can hold them at once; they carry no borrow flag.
struct PyNoiseChannel {
    core::NoiseChannel channel;
};

struct PySimulationResult {
    simulator::SimulationResult result;
    // The counts in the order a pickled result had them (a hash map rebuilt
    // from the same keys need not iterate in the same order); empty otherwise.
    std::vector<std::pair<std::string, std::uint64_t>> restored_counts{};
    // False for a copy made by without_state(): `result` then holds a
    // one-qubit placeholder that is never shown.
    bool has_state = true;
    // How the run was carried out (a dict: where it ran), or null for nothing to say.
    py::object metadata{};
};

// ParameterExpression and its subclass Parameter (a single symbol); immutable.
struct PyParameterExpression {
    simulator::ParamExpr expr;
};
struct PyParameter : PyParameterExpression {};

// A Parameter for a symbol, a ParameterExpression otherwise, a float for a number.
py::object wrap_expr(const simulator::ParamExpr& e);
// Pickled form: a float, ("symbol", name), (op, operand) or (op, lhs, rhs).
py::object expr_state(const simulator::ParamExpr& e);
simulator::ParamExpr expr_from_state(py::handle state, std::size_t depth);

// Pickled form of a noise channel: (kind ordinal, parameter); restoring runs
// the validating constructor, so a bad state raises ValueError.
py::tuple noise_state(const core::NoiseChannel& channel);
core::NoiseChannel noise_from_state(py::handle state);

struct PyObservable {
    core::Observable value;
};

// run's `observables`: None, one Observable or a sequence of them.
std::vector<core::Observable> to_observables(py::handle value);
// `fusion` as run() takes it: "auto" (also when absent), True or False.
simulator::Fusion parse_fusion(py::handle f);

void register_circuit(py::module_& m);
// The values argument of assign_parameters / run(parameters=...): a dict keyed
// by name or Parameter, or a sequence in the order of the circuit's parameters.
std::map<std::string, double> circuit_parameter_values(py::handle values, const simulator::Circuit& circuit,
                                                       const char* param);
// from_qasm, to_qasm, unitary and transpile, added to the Circuit class in
// table order.
void register_circuit_conversions(py::handle cls);
void register_simulation_result(py::module_& m);
void register_noise_channel(py::module_& m);
void register_run(py::module_& m);
void register_gradient(py::module_& m);
void register_parameter(py::module_& m);

// Observable, and SimulationResult's expectation methods (after that class).
void register_observable(py::module_& m);

}  // namespace lumo::bindings
