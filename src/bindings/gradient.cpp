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

// Docstring of gradient(). signature_doc puts the text signature in front of it because the module
// turns off pybind11's own generated signatures.
constexpr const char* kGradientDoc =
    "The expectation value of `observable` after `circuit` and its exact gradient with respect to every\n"
    "parameter of the circuit, by the adjoint method (about three simulations' work, whatever the\n"
    "number of parameters). Returns ``(value, grads)``: ``grads`` is a :class:`Gradients` dict that\n"
    "maps each parameter name to d<O>/d(parameter), in the order of ``circuit.parameters``, and\n"
    "``grads.array`` holds the same derivatives as a NumPy array in that order (what\n"
    "``scipy.optimize.minimize(..., jac=True)`` wants); values are floats, or complex when a weight\n"
    "of the observable is complex.\n"
    "\n"
    "`parameters` binds every parameter as in ``run(..., parameters=...)``. Terminal measurements are\n"
    "ignored, as ``run(..., observables=...)`` does; otherwise only gates may appear (noise, a\n"
    "mid-circuit measurement, reset or control flow raise ValueError). `precision` is \"f64\" or \"f32\";\n"
    "`backend` is \"statevector\" or \"mpi_statevector\" (under mpirun: every process makes the same\n"
    "call and gets the same result, bit for bit the one-process result).\n"
    "\n"
    "`fusion` is that of ``run``: \"auto\" (default) fuses from 14 qubits on, True always, False never.\n"
    "Fused, the forward pass is the fused run's (the value has its bits), and the derivatives of a run\n"
    "of one-qubit gates are taken together at its start, with fused gates un-applied between; the\n"
    "gradients differ from the gate-by-gate walk (False) by rounding only and are as reproducible.";

const char* const kGradientsDoc =
    "The derivatives :func:`gradient` returns: a dict from parameter name to derivative, in the order\n"
    "of ``circuit.parameters``, whose ``array`` property (and ``numpy.asarray(grads)``) gives the same\n"
    "values as a NumPy array in that order: float64, or complex128 when the derivatives are complex.";

// The dict subclass gradient() returns; made once at import.
py::object& gradients_type() {
    // Never freed: a static's destructor would run after the interpreter is gone.
    static auto* type = new py::object();
    // The empty object is filled in by register_gradient. gradient() calls it as a class, so
    // registration has to come before the first call.
    return *type;
}

// Backs both Gradients.array and __array__. It reads the dict's values in insertion order, which
// gradient() fills in result->names order.
py::object values_array(py::handle self) {
    const py::list values(py::reinterpret_borrow<py::dict>(self).attr("values")());
    bool complex = false;
    // One complex value makes the whole array complex128. For example, {a: 0.5, b: 1j} gives
    // complex128 [0.5+0j, 1j], while all-float values give float64.
    for (py::handle v : values) complex = complex || PyComplex_Check(v.ptr());
    const py::module_ numpy = py::module_::import("numpy");
    return numpy.attr("array")(values, py::arg("dtype") = numpy.attr(complex ? "complex128" : "float64"));
}

// With complex false only the real part is kept and any imaginary part is dropped. gradient()
// passes the result's single is_complex flag, so the value and every derivative share one Python
// type.
py::object as_number(core::C64 v, bool complex) {
    if (complex) return py::reinterpret_steal<py::object>(PyComplex_FromDoubles(v.re, v.im));
    return py::float_(v.re);
}

py::object gradient(PyObject*, const CallArgs& call) {
    static constexpr Params<6> kParams{
        "gradient", {"circuit", "observable", "parameters", "precision", "backend", "fusion"}, 2};
    // bind fills six handles, each null for an argument left out. By the signature, circuit and
    // observable are the two required ones.
    auto [c, ob, pm, pr, bk, fu] = bind(kParams, call);
    PyCircuit& source = to_instance<PyCircuit>(c, "circuit", "Circuit");
    // Held until the function returns, so it spans the simulation below that runs with the GIL
    // released.
    SharedBorrow hold(source.borrow);
    // Copied out of the Python object so the simulation works on an observable of its own while
    // the GIL is not held.
    core::Observable observable = to_instance<PyObservable>(ob, "observable", "Observable").value;
    const std::string precision_text = pr ? to_str(pr, "precision") : std::string("f64");
    const std::string backend_text = bk ? to_str(bk, "backend") : std::string("statevector");
    // Precision and backend are checked before fusion and parameters are parsed, so a bad string
    // raises first.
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
    // None and an omitted argument both leave the map empty. Otherwise circuit_parameter_values
    // converts the binding against the circuit's parameters.
    if (pm && !pm.is_none()) values = circuit_parameter_values(pm, source.circuit, "parameters");
    const auto precision = precision_text == "f32" ? simulator::Precision::F32 : simulator::Precision::F64;
    // An optional, so the result can be made inside the GIL-free block and read after the block
    // ends and the GIL is taken back.
    std::optional<simulator::GradientResult> result;
    {
        py::gil_scoped_release unlocked;
        result.emplace(simulator::adjoint_gradient(source.circuit, observable, values, precision, backend, fusion));
    }
    // Calling the class makes an empty Gradients dict. Keys are inserted in result->names order,
    // and each value is result->grads at the same index.
    py::object grads = gradients_type()();
    for (std::size_t i = 0; i < result->names.size(); ++i) {
        grads[py::str(result->names[i])] = as_number(result->grads[i], result->is_complex);
    }
    // The expectation value goes through the same complex flag as the derivatives, giving the
    // (value, grads) pair.
    return py::make_tuple(as_number(result->value, result->is_complex), grads);
}

}  // namespace

void register_gradient(py::module_& m) {
    const py::module_ builtins = py::module_::import("builtins");
    py::dict body;
    body["__doc__"] = kGradientsDoc;
    body["__module__"] = m.attr("__name__");
    body["__slots__"] = py::tuple();
    body["array"] = builtins.attr("property")(
        py::cpp_function([](py::handle self) { return values_array(self); }), py::none(), py::none(),
        "The derivatives as a 1-D NumPy array, in the order of ``circuit.parameters``.");
    // The class is a dict subclass made with builtins.type, so it is a plain mapping: the empty
    // __slots__ adds no attributes of its own, and array is a read-only property.
    const py::object cls = builtins.attr("type")("Gradients", py::make_tuple(builtins.attr("dict")), body);
    // numpy.asarray(grads) is the array, not the names.
    cls.attr("__array__") = py::cpp_function(
        [](py::handle self, const py::args&, const py::kwargs& kwargs) {
            // Extra positional arguments are accepted and ignored. Only a non-None dtype keyword
            // is honoured, by converting the float64 or complex128 array with astype.
            py::object a = values_array(self);
            if (kwargs.contains("dtype") && !kwargs["dtype"].is_none()) a = a.attr("astype")(kwargs["dtype"]);
            return a;
        },
        py::is_method(cls), py::name("__array__"));
    // Stored before gradient is registered, so the function is never reachable while
    // gradients_type() still holds the empty object.
    gradients_type() = cls;
    m.attr("Gradients") = cls;

    // The entry point takes Python's raw arguments; kParams inside gradient() decides which names
    // and positions are accepted.
    add_function(m, "gradient", &entry<&gradient>,
                 signature_doc("gradient(circuit, observable, parameters=None, precision=\"f64\", "
                               "backend=\"statevector\", fusion=\"auto\")",
                               kGradientDoc));
}

}  // namespace lumo::bindings
