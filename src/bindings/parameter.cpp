// The Python Parameter and ParameterExpression: symbolic angles built with
// + - * / **, unary minus and sin cos tan exp log sqrt, and their pickled form.

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "bindings/conventions.hpp"
#include "bindings/objects.hpp"
#include "core/errors.hpp"
#include "core/text_forms.hpp"
#include "simulator/parameter_expr.hpp"

namespace lumo::bindings {

namespace {

using simulator::ParamExpr;
using Op = ParamExpr::Op;

// Docstring for the ParameterExpression class, attached in register_parameter below.
const char* const kExpressionDoc =
    "An angle expression over named parameters.\n\n"
    "Built from :class:`Parameter` objects and numbers with ``+ - * / **`` and unary minus, and with\n"
    "the methods ``sin cos tan exp log sqrt`` (NumPy's ufuncs call them on object arrays). It can be\n"
    "passed wherever a gate takes an angle; binding evaluates it in float64 in the order written, so\n"
    "a bound angle has exactly the bits the same arithmetic on plain floats gives.";

const char* const kParameterDoc =
    "A named angle parameter: ``Parameter(\"theta\")``.\n\n"
    "Parameters are identified by their name: two parameters with the same name are the same\n"
    "parameter, and :meth:`Circuit.assign_parameters` accepts either the object or its name.";

// The operand of an arithmetic operator, or nothing when Python should try
// the other side (NotImplemented).
std::optional<ParamExpr> operand_of(py::handle value) {
    // Parameter is a subclass of ParameterExpression, so both kinds of object pass their
    // expression tree through here unchanged.
    if (py::isinstance<PyParameterExpression>(value))
        return to_instance<PyParameterExpression>(value, "other", "ParameterExpression").expr;
    // Strings and complex numbers are turned away before any float conversion, so they give
    // NotImplemented and Python goes on to the other operand's method or raises its own TypeError.
    if (PyUnicode_Check(value.ptr()) || PyComplex_Check(value.ptr())) return std::nullopt;
    // PyFloat_AsDouble takes floats, ints and objects with __float__ or __index__, so theta * 2
    // gets the number node 2.0.
    const double v = PyFloat_AsDouble(value.ptr());
    // -1.0 is also a legal result, so only PyErr_Occurred tells failure apart. A TypeError means
    // "not a number" and becomes NotImplemented. Any other error, such as OverflowError for an int
    // too large for a double, propagates.
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    return ParamExpr(v);
}

// The reference points into the Python object's own storage, so it is valid only while self is
// alive.
const ParamExpr& expr_of(py::handle self) { return self_as<PyParameterExpression>(self).expr; }

// For the reflected methods self is the right-hand operand, so the operands are swapped back. For
// 2 - theta Python calls theta.__rsub__(2), which builds binary(Sub, 2.0, theta) and keeps the
// order as written.
template <Op O, bool Reflected>
py::object binary_operator(py::handle self, py::handle other) {
    const auto rhs = operand_of(other);
    // NotImplemented is returned as a new reference to the singleton; Python then tries the other
    // side or raises TypeError.
    if (!rhs) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    const ParamExpr& lhs = expr_of(self);
    return wrap_expr(Reflected ? ParamExpr::binary(O, *rhs, lhs) : ParamExpr::binary(O, lhs, *rhs));
}

// Serves unary minus and the six math methods. NumPy ufuncs such as np.sin call these methods by
// name on each element of an object array.
template <Op O>
py::object unary_function(py::handle self) {
    return wrap_expr(ParamExpr::unary(O, expr_of(self)));
}

// The std::set drops duplicates, so a parameter used twice is listed once. natural_sorted then
// puts p2 before p10. Each entry is a new Parameter built from the name, not the object the caller
// created.
py::list parameter_list(const ParamExpr& e) {
    std::set<std::string> names;
    e.collect_symbols(names);
    py::list out;
    for (const std::string& n : simulator::natural_sorted(names)) out.append(wrap_expr(ParamExpr::symbol(n)));
    return out;
}

}  // namespace

// A result is returned in one of three shapes. A number becomes a plain Python float rather than
// an expression object, a bare symbol becomes a Parameter, and anything else becomes a
// ParameterExpression.
py::object wrap_expr(const ParamExpr& e) {
    if (e.is_number()) return py::float_(e.number());
    if (e.op() == Op::Symbol) return py::cast(PyParameter{{e}});
    return py::cast(PyParameterExpression{e});
}

// Builds the pickle form recursively. Numbers are bare floats and symbols are ("symbol", name).
// Ops from Add through Pow are treated as binary and give (name, lhs, rhs); every other op gives
// (name, operand). For example, theta * 2 becomes (op_name(Mul), ("symbol", "theta"), 2.0).
py::object expr_state(const ParamExpr& e) {
    if (e.is_number()) return py::float_(e.number());
    const Op op = e.op();
    if (op == Op::Symbol) return py::make_tuple("symbol", e.name());
    if (op >= Op::Add && op <= Op::Pow)
        return py::make_tuple(ParamExpr::op_name(op), expr_state(e.lhs()), expr_state(e.rhs()));
    return py::make_tuple(ParamExpr::op_name(op), expr_state(e.lhs()));
}

// Inverse of expr_state, and it checks every level: any shape expr_state would not write raises
// UserError. depth counts the nesting, so a state nested deeper than kMaxDepth stops with an error
// instead of recursing without bound.
ParamExpr expr_from_state(py::handle state, std::size_t depth) {
    const auto bad = [] { throw core::UserError("ParameterExpression: malformed pickled state"); };
    if (depth > ParamExpr::kMaxDepth) bad();
    if (PyFloat_Check(state.ptr())) return ParamExpr(PyFloat_AS_DOUBLE(state.ptr()));
    if (!PyTuple_Check(state.ptr())) bad();
    const auto items = py::reinterpret_borrow<py::tuple>(state);
    if (items.size() < 2 || !PyUnicode_Check(items[0].ptr())) bad();
    Op op{};
    // Number is refused as a tag because numbers are stored as bare floats, never as tagged
    // tuples.
    if (!ParamExpr::op_from_name(items[0].cast<std::string>(), op) || op == Op::Number) bad();
    if (op == Op::Symbol) {
        if (items.size() != 2 || !PyUnicode_Check(items[1].ptr())) bad();
        return ParamExpr::symbol(items[1].cast<std::string>());
    }
    // This uses the same Add..Pow range as expr_state, so the two functions agree on which ops
    // carry two operands.
    if (op >= Op::Add && op <= Op::Pow) {
        if (items.size() != 3) bad();
        return ParamExpr::binary(op, expr_from_state(items[1], depth + 1), expr_from_state(items[2], depth + 1));
    }
    if (items.size() != 2) bad();
    return ParamExpr::unary(op, expr_from_state(items[1], depth + 1));
}

void register_parameter(py::module_& m) {
    py::class_<PyParameterExpression> expr_cls(m, "ParameterExpression", kExpressionDoc);
    use_bare_type_name(expr_cls, "ParameterExpression");
    // Direct construction always raises TypeError; expressions only arise from operators and
    // methods applied to Parameters.
    expr_cls.def(py::init([](const py::args&, const py::kwargs&) -> PyParameterExpression* {
                     raise(PyExc_TypeError, "ParameterExpression objects are built from Parameter objects");
                 }),
                 signature_doc("__init__(self, /, *args, **kwargs)"));
    // Each operator is registered with its reflected twin, so number-on-the-left forms such as 1 /
    // theta and 2 ** theta also build expressions.
    expr_cls.def("__add__", &binary_operator<Op::Add, false>, py::is_operator());
    expr_cls.def("__radd__", &binary_operator<Op::Add, true>, py::is_operator());
    expr_cls.def("__sub__", &binary_operator<Op::Sub, false>, py::is_operator());
    expr_cls.def("__rsub__", &binary_operator<Op::Sub, true>, py::is_operator());
    expr_cls.def("__mul__", &binary_operator<Op::Mul, false>, py::is_operator());
    expr_cls.def("__rmul__", &binary_operator<Op::Mul, true>, py::is_operator());
    expr_cls.def("__truediv__", &binary_operator<Op::Div, false>, py::is_operator());
    expr_cls.def("__rtruediv__", &binary_operator<Op::Div, true>, py::is_operator());
    expr_cls.def("__pow__", &binary_operator<Op::Pow, false>, py::is_operator());
    expr_cls.def("__rpow__", &binary_operator<Op::Pow, true>, py::is_operator());
    expr_cls.def("__neg__", &unary_function<Op::Neg>);
    // Unary plus returns the same object and adds no node to the tree.
    expr_cls.def("__pos__", [](py::handle self) { return py::reinterpret_borrow<py::object>(self); });
    expr_cls.def("sin", &unary_function<Op::Sin>, signature_doc("sin($self)", "The sine of the expression."));
    expr_cls.def("cos", &unary_function<Op::Cos>, signature_doc("cos($self)", "The cosine of the expression."));
    expr_cls.def("tan", &unary_function<Op::Tan>, signature_doc("tan($self)", "The tangent of the expression."));
    expr_cls.def("exp", &unary_function<Op::Exp>, signature_doc("exp($self)", "e raised to the expression."));
    expr_cls.def("log", &unary_function<Op::Log>, signature_doc("log($self)", "The natural logarithm of the expression."));
    expr_cls.def("sqrt", &unary_function<Op::Sqrt>, signature_doc("sqrt($self)", "The square root of the expression."));
    expr_cls.def_property_readonly(
        "parameters", [](py::handle self) { return parameter_list(expr_of(self)); },
        "The parameters the expression depends on, in natural order of their names (p2 before p10).");
    expr_cls.def("__str__", [](py::handle self) { return expr_of(self).text(); });
    expr_cls.def("__repr__", [](py::handle self) { return "ParameterExpression(" + expr_of(self).text() + ")"; });
    // Structural equality: the same operations on the same parameters and numbers.
    expr_cls.def(
        "__eq__",
        [](py::handle self, py::handle other) -> py::object {
            // A non-expression operand gives NotImplemented; if the other side also declines,
            // Python's identity fallback makes theta == 0.5 False.
            if (!py::isinstance<PyParameterExpression>(other))
                return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            return py::bool_(expr_of(self) == expr_of(other));
        },
        py::is_operator());
    // The hash is taken from the printed text, so it agrees with __eq__ only while structurally
    // equal expressions print the same text.
    expr_cls.def("__hash__", [](py::handle self) { return py::hash(py::str(expr_of(self).text())); });
    // The state is a one-element tuple that wraps the recursive tree from expr_state.
    expr_cls.def(py::pickle([](py::handle self) { return py::make_tuple(expr_state(expr_of(self))); },
                            [](const py::tuple& state) {
                                if (state.size() != 1)
                                    throw core::UserError("ParameterExpression: malformed pickled state");
                                return PyParameterExpression{expr_from_state(state[0], 0)};
                            }));
    pickle_at_every_protocol(expr_cls);

    // Parameter subclasses ParameterExpression, so it inherits every operator and method, and
    // expr_of works on it.
    py::class_<PyParameter, PyParameterExpression> param_cls(m, "Parameter",
                                                             signature_doc("Parameter(name)", kParameterDoc));
    use_bare_type_name(param_cls, "Parameter");
    static constexpr Params<1> kInit{"Parameter", {"name"}, 1};
    param_cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
                      // The name may be passed by position or keyword; to_str rejects a name that
                      // is not a string.
                      auto [n] = bind(kInit, args, kwargs);
                      return std::make_unique<PyParameter>(PyParameter{{ParamExpr::symbol(to_str(n, "name"))}});
                  }),
                  signature_doc("__init__(self, name)"));
    param_cls.def_property_readonly(
        "name", [](py::handle self) { return expr_of(self).name(); }, "The parameter's name.");
    param_cls.def("__repr__",
                  [](py::handle self) { return "Parameter(" + core::quote_str(expr_of(self).name()) + ")"; });
    // Parameter replaces the inherited pickle with just its name, so unpickling rebuilds a
    // Parameter rather than a ParameterExpression that holds a symbol.
    param_cls.def(py::pickle([](py::handle self) { return py::make_tuple(expr_of(self).name()); },
                             [](const py::tuple& state) {
                                 if (state.size() != 1 || !PyUnicode_Check(state[0].ptr()))
                                     throw core::UserError("Parameter: malformed pickled state");
                                 return PyParameter{{ParamExpr::symbol(state[0].cast<std::string>())}};
                             }));
    pickle_at_every_protocol(param_cls);
}

}  // namespace lumo::bindings
