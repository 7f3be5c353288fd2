// The Python Observable (a weighted sum of Pauli strings) and the two
// SimulationResult methods that read a run's expectation values.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <variant>
#include <vector>

#include "bindings/conventions.hpp"
#include "bindings/objects.hpp"
#include "core/errors.hpp"

namespace lumo::bindings {

namespace {

const char* const kObservableDoc =
    "A weighted sum of Pauli strings, for expectation values of a run.\n\n"
    "A string has one letter per qubit from I, X, Y, Z; the rightmost letter acts on qubit 0, as in the\n"
    "counts keys. Weights are real or complex numbers. Observables never change: +, -, scalar * and\n"
    "simplify() return new ones. Bad input raises ValueError naming the term.";
const char* const kFromListDoc =
    "An observable from (string, weight) pairs, e.g. [(\"ZZI\", 1.0), (\"XIX\", 0.5)].\n\n"
    "Every string has the same length, the number of qubits; an empty list needs num_qubits.";
const char* const kFromSparseListDoc =
    "An observable from (letters, qubits, weight) triples, e.g. [(\"ZZ\", [0, 3], 1.0)]: letters[k] acts on\n"
    "qubits[k], identity on the other qubits of num_qubits.";
const char* const kTermsDoc =
    "The terms as a list of (string, weight) pairs, in order; a weight is a float when its imaginary\n"
    "part is 0, else a complex.";
const char* const kSimplifyDoc =
    "A new observable with equal strings merged (in order of first appearance) and zero weights dropped.";
const char* const kExpectationDoc =
    "The expectation value of each observable passed to run(..., observables=[...]), as a NumPy array.\n\n"
    "float64 when every weight of every observable is real, else complex128. A circuit simulated once\n"
    "gives the exact value of its final state, whatever `shots` is (also 0); a run shot by shot (noise\n"
    "on a state vector, mid-circuit measurement, classical control) gives the mean of each shot's exact\n"
    "value, summed in shot order. Empty when no observables were given.";
const char* const kStandardErrorsDoc =
    "The standard error of each value of expectation_values() as a float64 array: 0 for exact values,\n"
    "sqrt(sum |x_i - mean|^2 / (N (N - 1))) over the N shots of a per-shot run, NaN for a single shot.";

// Converts one Python weight to a C64 through CPython's complex conversion, so an int 2 gives
// {2.0, 0.0} and 1+2j gives {1.0, 2.0}. `index` is the term's position, used only in the error
// text; the scalar operator below passes 0.
core::C64 to_weight(py::handle value, std::size_t index) {
    // Strings and bytes are turned away first, with the same TypeError text as any other value
    // that cannot become a number.
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) {
        throw py::type_error("Observable term " + std::to_string(index) + ": weight must be a number, not " +
                             std::string(Py_TYPE(value.ptr())->tp_name));
    }
    const Py_complex c = PyComplex_AsCComplex(value.ptr());
    // -1.0 is also the error sentinel of PyComplex_AsCComplex, and a weight of -1.0 is legal, so
    // only a pending Python error marks a failure. That error is cleared so the TypeError naming
    // the term takes its place.
    if (c.real == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::type_error("Observable term " + std::to_string(index) + ": weight must be a number, not " +
                             std::string(Py_TYPE(value.ptr())->tp_name));
    }
    return {c.real, c.imag};
}

// Returns a float when the imaginary part compares equal to 0.0 (this includes -0.0), else a
// complex: {0.5, 0} gives 0.5 and {0, 1} gives 1j. PyComplex_FromDoubles returns a new reference,
// which is why it is stolen rather than borrowed.
py::object weight_object(core::C64 w) {
    if (w.im == 0.0) return py::float_(w.re);
    return py::reinterpret_steal<py::object>(PyComplex_FromDoubles(w.re, w.im));
}

// Accepts any sequence except str, which is a sequence of characters and would otherwise be split
// into letters. The handles are borrowed, so they stay valid only while `seq` is alive; the
// callers hold it for the whole loop. An empty sequence gives an empty vector.
std::vector<py::handle> items_of(py::handle seq, const char* what) {
    if (PyUnicode_Check(seq.ptr()) || !PySequence_Check(seq.ptr())) {
        throw py::type_error(std::string(what) + " must be a list of tuples");
    }
    std::vector<py::handle> out;
    const py::sequence s = py::reinterpret_borrow<py::sequence>(seq);
    for (py::handle item : s) out.push_back(item);
    return out;
}

// A list entry is accepted like a tuple and copied into one. A wrong length is reported with the
// term's position, e.g. a 3-item entry passed to from_list gives "expected a tuple of 2 items, got
// 3".
py::tuple entry_tuple(py::handle item, std::size_t size, std::size_t index) {
    if (!PyTuple_Check(item.ptr()) && !PyList_Check(item.ptr())) {
        throw py::type_error("Observable term " + std::to_string(index) + ": expected a tuple of " +
                             std::to_string(size) + " items");
    }
    py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(item));
    if (t.size() != size) {
        throw py::type_error("Observable term " + std::to_string(index) + ": expected a tuple of " +
                             std::to_string(size) + " items, got " + std::to_string(t.size()));
    }
    return t;
}

// Builds every entry first, so a bad term raises before any Observable exists. `n` stays unset
// when num_qubits is missing or None, and core::Observable::from_list receives it as given.
PyObservable from_list(py::handle terms, py::handle num_qubits) {
    std::vector<core::Observable::ListEntry> entries;
    const auto items = items_of(terms, "Observable.from_list: terms");
    for (std::size_t i = 0; i < items.size(); ++i) {
        const py::tuple t = entry_tuple(items[i], 2, i);
        entries.emplace_back(to_str(t[0], "label"), to_weight(t[1], i));
    }
    std::optional<std::size_t> n;
    if (num_qubits && !num_qubits.is_none()) n = to_usize(num_qubits, "num_qubits");
    return {core::Observable::from_list(entries, n)};
}

// Unlike from_list, num_qubits is mandatory here: to_usize runs on it even when it is None.
PyObservable from_sparse_list(py::handle terms, py::handle num_qubits) {
    std::vector<core::Observable::SparseEntry> entries;
    const auto items = items_of(terms, "Observable.from_sparse_list: terms");
    for (std::size_t i = 0; i < items.size(); ++i) {
        const py::tuple t = entry_tuple(items[i], 3, i);
        entries.emplace_back(to_str(t[0], "letters"), to_index_list(t[1], "qubits"), to_weight(t[2], i));
    }
    return {core::Observable::from_sparse_list(entries, to_usize(num_qubits, "num_qubits"))};
}

// Keeps the order of core terms(), and weight_object picks float or complex for each weight
// separately, so one list can mix both.
py::list terms_list(const core::Observable& obs) {
    py::list out;
    for (const core::PauliTerm& t : obs.terms()) out.append(py::make_tuple(py::str(t.label), weight_object(t.coeff)));
    return out;
}

// The text reads as a from_list call, e.g. Observable.from_list([('ZZ', 1.0)], num_qubits=2).
// Giving num_qubits explicitly keeps the width even when the term list is empty.
std::string observable_repr(const core::Observable& obs) {
    return "Observable.from_list(" + py::repr(terms_list(obs)).cast<std::string>() +
           ", num_qubits=" + std::to_string(obs.num_qubits()) + ")";
}

// The result is a std::variant whose alternatives each carry an `expectations` member, and
// std::visit reaches it whichever alternative is held. The returned reference points into the
// object behind `self`, so it is valid only while `self` lives.
const simulator::ExpectationValues& expectations_of(py::handle self) {
    return std::visit([](const auto& r) -> const simulator::ExpectationValues& { return r.expectations; },
                      self_as<PySimulationResult>(self).result);
}

}  // namespace

// An absent argument or None gives no observables, and a single Observable gives a list of one.
// Anything else must be a non-string sequence whose items are all Observables; the first bad item
// raises.
std::vector<core::Observable> to_observables(py::handle value) {
    std::vector<core::Observable> out;
    if (!value || value.is_none()) return out;
    if (py::isinstance<PyObservable>(value)) {
        out.push_back(to_instance<PyObservable>(value, "observables", "Observable").value);
        return out;
    }
    if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) {
        raise_type_mismatch("observables", value, "a list of Observable");
    }
    for (py::handle item : py::reinterpret_borrow<py::sequence>(value)) {
        out.push_back(to_instance<PyObservable>(item, "observables", "Observable").value);
    }
    return out;
}

void register_observable(py::module_& m) {
    py::class_<PyObservable> cls(m, "Observable", kObservableDoc);
    use_bare_type_name(cls, "Observable");
    // The plain constructor always raises TypeError, so Observables come only from the two
    // factories, the operators and unpickling.
    cls.def(py::init([](const py::args&, const py::kwargs&) -> PyObservable* {
                raise(PyExc_TypeError, "Observable: use Observable.from_list or Observable.from_sparse_list");
            }),
            signature_doc("__init__(self, /, *args, **kwargs)"));
    cls.def_static(
        "from_list", [](py::handle terms, py::handle n) { return from_list(terms, n); }, py::arg("terms"),
        py::arg("num_qubits") = py::none(), signature_doc("from_list(terms, num_qubits=None)", kFromListDoc));
    cls.def_static(
        "from_sparse_list", [](py::handle terms, py::handle n) { return from_sparse_list(terms, n); },
        py::arg("terms"), py::arg("num_qubits"),
        signature_doc("from_sparse_list(terms, num_qubits)", kFromSparseListDoc));
    cls.def_property_readonly(
        "num_qubits", [](const PyObservable& o) { return o.value.num_qubits(); }, "The number of qubits.");
    cls.def(
        "terms", [](const PyObservable& o) { return terms_list(o.value); }, signature_doc("terms($self)", kTermsDoc));
    cls.def(
        "simplify", [](const PyObservable& o) { return PyObservable{o.value.simplify()}; },
        signature_doc("simplify($self)", kSimplifyDoc));
    cls.def(
        "__add__", [](const PyObservable& a, const PyObservable& b) { return PyObservable{a.value.plus(b.value)}; },
        py::is_operator());
    cls.def(
        "__sub__", [](const PyObservable& a, const PyObservable& b) { return PyObservable{a.value.minus(b.value)}; },
        py::is_operator());
    cls.def("__neg__", [](const PyObservable& a) { return PyObservable{a.value.scaled({-1.0, 0.0})}; });
    // Returning NotImplemented for strings, non-numbers and Observables lets Python try the other
    // operand's reflected method or raise its own TypeError. Observable * Observable is therefore
    // not a product.
    const auto scale = [](const PyObservable& a, py::handle s) -> py::object {
        if (PyUnicode_Check(s.ptr()) || (!PyNumber_Check(s.ptr()) && !PyComplex_Check(s.ptr())) ||
            py::isinstance<PyObservable>(s)) {
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
        return py::cast(PyObservable{a.value.scaled(to_weight(s, 0))});
    };
    // The same lambda serves both sides because scaling by a number commutes: 2 * obs and obs * 2
    // give equal observables.
    cls.def("__mul__", scale, py::is_operator());
    cls.def("__rmul__", scale, py::is_operator());
    // With is_operator, a right operand that is not an Observable yields NotImplemented rather
    // than a cast error, so comparing with another type falls back to Python's default.
    cls.def("__eq__", [](const PyObservable& a, const PyObservable& b) { return a.value == b.value; },
            py::is_operator());
    cls.def("__repr__", [](const PyObservable& o) { return observable_repr(o.value); });
    // The state is (num_qubits, [(label, re, im), ...]). Keeping num_qubits lets an observable
    // with no terms restore its width.
    cls.def(py::pickle(
        [](const PyObservable& o) {
            // Weights as their float pairs: pickle keeps every bit of a float.
            py::list terms;
            for (const core::PauliTerm& t : o.value.terms())
                terms.append(py::make_tuple(py::str(t.label), t.coeff.re, t.coeff.im));
            return py::make_tuple(o.value.num_qubits(), terms);
        },
        [](const py::tuple& state) {
            // Only the outer length is checked here; a malformed term fails in the casts below.
            // Restoring goes through the same core constructor as Observable.from_list.
            if (state.size() != 2) throw core::UserError("Observable: bad pickled state");
            std::vector<core::Observable::ListEntry> entries;
            for (py::handle t : state[1].cast<py::list>()) {
                const py::tuple e = t.cast<py::tuple>();
                entries.emplace_back(e[0].cast<std::string>(), core::C64{e[1].cast<double>(), e[2].cast<double>()});
            }
            return PyObservable{core::Observable::from_list(entries, state[0].cast<std::size_t>())};
        }));
    pickle_at_every_protocol(cls);

    // Looks up SimulationResult on the module, so register_simulation_result must run before this
    // function.
    py::object result_cls = m.attr("SimulationResult");
    result_cls.attr("expectation_values") = py::cpp_function(
        [](py::handle self) -> py::object {
            const auto& e = expectations_of(self);
            // is_complex picks the dtype. In the real branch only the real parts are kept, e.g. a
            // value of {0.25, 0} becomes 0.25 in a float64 array.
            if (e.is_complex) {
                // The array has one slot per observable of the run, so a run with no observables
                // gives a zero-length array.
                py::array_t<std::complex<double>> out(static_cast<py::ssize_t>(e.values.size()));
                for (std::size_t i = 0; i < e.values.size(); ++i)
                    out.mutable_at(i) = std::complex<double>(e.values[i].re, e.values[i].im);
                return out;
            }
            py::array_t<double> out(static_cast<py::ssize_t>(e.values.size()));
            for (std::size_t i = 0; i < e.values.size(); ++i) out.mutable_at(i) = e.values[i].re;
            return out;
        },
        py::name("expectation_values"), py::is_method(result_cls),
        signature_doc("expectation_values($self)", kExpectationDoc));
    result_cls.attr("expectation_standard_errors") = py::cpp_function(
        [](py::handle self) {
            const auto& e = expectations_of(self);
            // Sized from standard_errors rather than from values, and always float64, even when
            // the values themselves are complex.
            py::array_t<double> out(static_cast<py::ssize_t>(e.standard_errors.size()));
            for (std::size_t i = 0; i < e.standard_errors.size(); ++i) out.mutable_at(i) = e.standard_errors[i];
            return out;
        },
        py::name("expectation_standard_errors"), py::is_method(result_cls),
        signature_doc("expectation_standard_errors($self)", kStandardErrorsDoc));
}

}  // namespace lumo::bindings
