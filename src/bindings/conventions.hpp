#pragma once
// What every entry point of the Python module shares: argument binding and
// conversion with Python-style errors, the per-object borrow flag, and the
// mapping of C++ failures to Python exceptions. Entry points stay thin: bind,
// borrow, convert, call the simulator, wrap.

#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::bindings {

namespace py = pybind11;

// ---- Python exceptions -----------------------------------------------------

// Sets a Python exception and unwinds to pybind11, which re-raises it.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// With a conversion error pending: a TypeError gets the parameter name in
// front ("argument 'qubit': ..."); every other error (OverflowError, ...) is
// raised as it is.
[[noreturn]] void raise_conversion_error(const char* param);

// A TypeError "argument '{param}': '{type}' object cannot be converted to '{expected}'".
[[noreturn]] void raise_type_mismatch(const char* param, py::handle given, const char* expected);

// Installs the C++ -> Python exception mapping for this module and adds the
// internal-fault exception type to it.
void register_error_translation(py::module_& m);

// ---- Borrow flags ----------------------------------------------------------

// One per Python object: any number of shared borrows or one exclusive
// borrow. Atomic because `run` holds a shared borrow with the interpreter lock
// released.
class BorrowFlag {
public:
    bool try_shared() noexcept;
    bool try_exclusive() noexcept;
    void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
    void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

private:
    std::atomic<std::int64_t> state_{0};  // > 0: shared count, -1: exclusive
};

// RuntimeError "Already mutably borrowed" when the object is held exclusively.
class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& flag);
    SharedBorrow(SharedBorrow&& other) noexcept : flag_(other.flag_) { other.flag_ = nullptr; }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    SharedBorrow& operator=(SharedBorrow&&) = delete;
    ~SharedBorrow() {
        if (flag_) flag_->release_shared();
    }

private:
    BorrowFlag* flag_;
};

// RuntimeError "Already borrowed" when the object is borrowed in any way.
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& flag);
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ~ExclusiveBorrow() { flag_.release_exclusive(); }

private:
    BorrowFlag& flag_;
};

// ---- Argument binding --------------------------------------------------------

// The arguments of a vectorcall-style entry point: positional values, then
// the values of the keywords named in `kwnames` (a tuple, or null).
struct CallArgs {
    PyObject* const* args;
    std::size_t nargs;
    PyObject* kwnames;
};

// A parameter list in the order of the text signature; the first n_required
// parameters have no default.
template <std::size_t N>
struct Params {
    const char* function;  // as shown in binding errors, e.g. "Circuit.h"
    std::array<const char*, N> names;
    std::size_t n_required;
};

namespace detail {
// Binds positional and keyword arguments with the interpreter's own rules and
// messages; slots of omitted optional parameters stay null.
void bind_arguments(const char* function, const char* const* names, std::size_t n, std::size_t n_required,
                    const CallArgs& call, PyObject** out);
}  // namespace detail

template <std::size_t N>
std::array<py::handle, N> bind(const Params<N>& params, const CallArgs& call) {
    std::array<PyObject*, N> raw{};
    detail::bind_arguments(params.function, params.names.data(), N, params.n_required, call, raw.data());
    std::array<py::handle, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = py::handle(raw[i]);
    return out;
}

// The same for pybind11's (*args, **kwargs) form (used by constructors).
template <std::size_t N>
std::array<py::handle, N> bind(const Params<N>& params, const py::args& args, const py::kwargs& kwargs) {
    std::vector<PyObject*> values;
    for (py::handle a : args) values.push_back(a.ptr());
    const std::size_t nargs = values.size();
    py::tuple names(kwargs ? kwargs.size() : 0);
    std::size_t i = 0;
    if (kwargs) {
        for (auto [k, v] : kwargs) {
            PyTuple_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i++), k.inc_ref().ptr());
            values.push_back(v.ptr());
        }
    }
    return bind(params, CallArgs{values.data(), nargs, i ? names.ptr() : nullptr});
}

// ---- Entry points ---------------------------------------------------------------

// Every method is a plain vectorcall function: the interpreter then shows its
// text signature to inspect.signature like for any built-in method.
using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Sets the Python exception for a C++ exception escaping an entry point.
void set_python_error(std::exception_ptr error) noexcept;

// Wraps a body `py::object body(PyObject* self, const CallArgs&)` as a
// vectorcall function: C++ exceptions become Python exceptions.
template <py::object (*Body)(PyObject*, const CallArgs&)>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    try {
        return Body(self, CallArgs{args, static_cast<std::size_t>(nargs), kwnames}).release().ptr();
    } catch (...) {
        set_python_error(std::current_exception());
        return nullptr;
    }
}

// Adds an instance method, a static method or a module function; `doc`
// starts with the text signature (signature_doc).
void add_method(py::handle cls, const char* name, FastFunction fn, const char* doc);
void add_static_method(py::handle cls, const char* name, FastFunction fn, const char* doc);
void add_function(py::module_& m, const char* name, FastFunction fn, const char* doc);

// ---- Conversions ---------------------------------------------------------------
// Each names its parameter in the TypeError it raises.

// Any object with __index__, 0 .. 2^64-1 (negative or larger: OverflowError).
std::uint64_t to_u64(py::handle value, const char* param);
inline std::size_t to_usize(py::handle value, const char* param) {
    static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
    return static_cast<std::size_t>(to_u64(value, param));
}
// float, int, or anything with __float__ / __index__; str is refused.
double to_f64(py::handle value, const char* param);
// str only; the UTF-8 text.
std::string to_str(py::handle value, const char* param);
// A sequence other than str, of non-negative ints.
std::vector<std::size_t> to_index_list(py::handle value, const char* param);

// The C++ object of an instance of the bound class T, or null when the
// instance was made without its constructor (T.__new__(T)): pybind11 then
// holds storage that was never constructed, which must not be read.
template <class T>
T* initialised_value(PyObject* obj) {
    auto* inst = reinterpret_cast<py::detail::instance*>(obj);
    if (inst->simple_layout)
        return inst->simple_holder_constructed ? static_cast<T*>(inst->simple_value_holder[0]) : nullptr;
    auto v_h = inst->get_value_and_holder(py::detail::get_type_info(typeid(T)));
    return v_h && v_h.holder_constructed() ? v_h.template value_ptr<T>() : nullptr;
}

[[noreturn]] void raise_uninitialised(py::handle obj, const char* param);

// The C++ object behind `self` of a method of the bound class T (the method
// descriptor has already checked the type). Reads pybind11's instance layout
// directly: its generic cast costs more than the rest of a gate call, and it
// does not notice unconstructed instances.
template <class T>
T& self_as(py::handle self) {
    T* value = initialised_value<T>(self.ptr());
    if (!value) raise_uninitialised(self, nullptr);
    return *value;
}

// The wrapped C++ object of an argument that must be an instance of the
// bound class T.
template <class T>
T& to_instance(py::handle value, const char* param, const char* type_name) {
    if (!value || !py::isinstance<T>(value)) raise_type_mismatch(param, value, type_name);
    T* object = initialised_value<T>(value.ptr());
    if (!object) raise_uninitialised(value, param);
    return *object;
}

// The "list form" of indices inside messages: [0, 1, 0].
std::string index_list_text(const std::vector<std::size_t>& indices);

// ---- Types ------------------------------------------------------------------------

// The type's own name without the module path, as the interpreter shows it in
// its messages ("'Circuit' object has no attribute ..."); __module__ still
// names the extension module. `name` must have static storage.
inline void use_bare_type_name(py::handle cls, const char* name) {
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name = name;
}

// ---- Docstrings ------------------------------------------------------------------

// "name(sig)\n--\n\nbody": the form from which the interpreter derives
// __text_signature__, so inspect.signature sees the parameters. The text lives
// as long as the process (pybind11 keeps the pointer).
const char* signature_doc(std::string_view signature, std::string_view body = {});

// Pickles at every protocol through the class's __getstate__/__setstate__
// (py::pickle): protocols 0 and 1 would otherwise rebuild the object with
// object.__new__, which a pybind11 class cannot survive.
void pickle_at_every_protocol(py::handle cls);

}  // namespace lumo::bindings
