// gradient(): argument conversion around simulator::adjoint_gradient.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>

#include "bindings/conventions.hpp"
#include "bindings/objects.hpp"
#include "core/errors.hpp"
#include "core/text_forms.hpp"
#include "simulator/gradient.hpp"

namespace lumo::bindings {
namespace {

constexpr const char* kGradientDoc =
    "The expectation value of `observable` after `circuit` and its exact gradient with respect to every\n"
    "parameter of the circuit, by the adjoint method (about three simulations' work, whatever the\n"
    "number of parameters). Returns ``(value, grads)``: ``grads`` maps each parameter name to\n"
    "d<O>/d(parameter); both are floats, or complex when a weight of the observable is complex.\n"
    "\n"
    "`parameters` binds every parameter as in ``run(..., parameters=...)``. Only gates may appear\n"
    "(noise, measurement, reset or control flow raise ValueError). `precision` is \"f64\" or \"f32\";\n"
    "`backend` is \"statevector\" or \"mpi_statevector\" (under mpirun: every process makes the same\n"
    "call and gets the same result, bit for bit the one-process result).\n"
    "\n"
    "`fusion` is that of ``run``: \"auto\" (default) fuses from 14 qubits on, True always, False never.\n"
    "Fused, the forward pass is the fused run's (the value has its bits), and the derivatives of a run\n"
    "of one-qubit gates are taken together at its start, with fused gates un-applied between; the\n"
    "gradients differ from the gate-by-gate walk (False) by rounding only and are as reproducible.";

py::object as_number(core::C64 v, bool complex) {
    if (complex) return py::reinterpret_steal<py::object>(PyComplex_FromDoubles(v.re, v.im));
    return py::float_(v.re);
}

py::object gradient(PyObject*, const CallArgs& call) {
    static constexpr Params<6> kParams{
        "gradient", {"circuit", "observable", "parameters", "precision", "backend", "fusion"}, 2};
    auto [c, ob, pm, pr, bk, fu] = bind(kParams, call);
    PyCircuit& source = to_instance<PyCircuit>(c, "circuit", "Circuit");
    SharedBorrow hold(source.borrow);
    core::Observable observable = to_instance<PyObservable>(ob, "observable", "Observable").value;
    const std::string precision_text = pr ? to_str(pr, "precision") : std::string("f64");
    const std::string backend_text = bk ? to_str(bk, "backend") : std::string("statevector");
    if (precision_text != "f64" && precision_text != "f32") {
        throw core::UserError("gradient: precision must be 'f64' or 'f32' (got " + core::quote_str(precision_text) +
                              ")");
    }
    if (backend_text != "statevector" && backend_text != "mpi_statevector") {
        throw core::UserError("gradient: backend " + core::quote_str(backend_text) +
                              " is not supported; gradients run on 'statevector' and 'mpi_statevector'");
    }
    const simulator::Fusion fusion = parse_fusion(fu);
    const auto backend = backend_text == "mpi_statevector" ? simulator::Backend::MpiStatevector
                                                           : simulator::Backend::CpuStatevector;
    std::map<std::string, double> values;
    if (pm && !pm.is_none()) values = circuit_parameter_values(pm, source.circuit, "parameters");
    const auto precision = precision_text == "f32" ? simulator::Precision::F32 : simulator::Precision::F64;
    std::optional<simulator::GradientResult> result;
    {
        py::gil_scoped_release unlocked;
        result.emplace(simulator::adjoint_gradient(source.circuit, observable, values, precision, backend, fusion));
    }
    py::dict grads;
    for (std::size_t i = 0; i < result->names.size(); ++i) {
        grads[py::str(result->names[i])] = as_number(result->grads[i], result->is_complex);
    }
    return py::make_tuple(as_number(result->value, result->is_complex), grads);
}

}  // namespace

void register_gradient(py::module_& m) {
    add_function(m, "gradient", &entry<&gradient>,
                 signature_doc("gradient(circuit, observable, parameters=None, precision=\"f64\", "
                               "backend=\"statevector\", fusion=\"auto\")",
                               kGradientDoc));
}

}  // namespace lumo::bindings
