#pragma once
// The C++ values behind the module's Python objects, and the registration of
// each unit (one source file per unit).

#include <pybind11/pybind11.h>

#include "bindings/conventions.hpp"
#include "core/noise.hpp"
#include "core/observable.hpp"
#include "simulator/circuit.hpp"
#include "simulator/engine.hpp"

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
};

struct PyObservable {
    core::Observable value;
};

// run's `observables`: None, one Observable or a sequence of them.
std::vector<core::Observable> to_observables(py::handle value);

void register_circuit(py::module_& m);
// from_qasm, to_qasm, unitary and transpile, added to the Circuit class in
// table order.
void register_circuit_conversions(py::handle cls);
void register_simulation_result(py::module_& m);
void register_noise_channel(py::module_& m);
void register_run(py::module_& m);
// Observable, and SimulationResult's expectation methods (after that class).
void register_observable(py::module_& m);

}  // namespace lumo::bindings
