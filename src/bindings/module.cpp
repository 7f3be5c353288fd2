// Module initialisation: the three classes and `run`, in this order, then
// Observable and the internal-fault exception type. Nothing else happens at import.

#include <pybind11/pybind11.h>

#include "bindings/conventions.hpp"
#include "bindings/objects.hpp"

PYBIND11_MODULE(lumo_python, m) {
    namespace py = pybind11;
    // Docstrings are written with their own text signatures (see signature_doc).
    py::options options;
    options.disable_function_signatures();

    m.doc() = "";
    lumo::bindings::register_circuit(m);
    lumo::bindings::register_simulation_result(m);
    lumo::bindings::register_noise_channel(m);
    lumo::bindings::register_run(m);
    lumo::bindings::register_parameter(m);
    lumo::bindings::register_observable(m);
    lumo::bindings::register_gradient(m);
    lumo::bindings::register_error_translation(m);
}
