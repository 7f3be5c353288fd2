/*
 * Implements the shared plumbing of the extension's entry points: Python-style argument binding
 * and conversion, borrow flags, and the mapping of C++ exceptions to Python ones. An entry point
 * built with entry<> runs its body in a try block, so any C++ exception reaches set_python_error,
 * which picks the Python type. raise and the conversion helpers instead set a Python error first
 * and throw error_already_set, which set_python_error restores unchanged. Method definitions and
 * docstrings go into process-lifetime deques because the interpreter keeps raw pointers to them.
 * register_error_translation must run first, since g_fault_type stays null until it does.
 */
#include "bindings/conventions.hpp"

#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>

#include "core/errors.hpp"
#include "core/fault.hpp"
#include "core/memory_limit.hpp"

namespace lumo::bindings {

namespace {

// The InternalFault exception type, created once by register_error_translation and used by every
// internal-fault translation below.
PyObject* g_fault_type = nullptr;

// Best-effort str() of a Python object for messages: a null object, a failing __str__ or text that
// cannot be encoded as UTF-8 yields "<unprintable>". The error that failure set is cleared, so no
// stale exception is left pending.
std::string str_of(PyObject* obj) {
    PyObject* text = obj ? PyObject_Str(obj) : nullptr;
    if (!text) {
        PyErr_Clear();
        return "<unprintable>";
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    std::string out = utf8 ? std::string(utf8, static_cast<std::size_t>(size)) : std::string("<unprintable>");
    if (!utf8) PyErr_Clear();
    Py_DECREF(text);
    return out;
}

const char* type_name_of(py::handle value) {
    // tp_name of heap types may carry a module path; messages show the bare name.
    const char* name = value ? Py_TYPE(value.ptr())->tp_name : "NoneType";
    // For a tp_name of "numpy.ndarray" this returns "ndarray"; a null handle reports "NoneType".
    const char* dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

}  // namespace

// Throwing error_already_set after setting the error lets pybind11, or the first handler of
// set_python_error, hand the already-set exception back to the interpreter unchanged.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// Precondition: a Python error is pending. A TypeError is fetched and normalised so that its value
// is an exception instance whose str() is the bare message. It is then re-raised with the prefix,
// e.g. "argument 'qubit': 'float' object cannot be interpreted as an integer". Fetch clears the
// error indicator, so raise can set a fresh one.
[[noreturn]] void raise_conversion_error(const char* param) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
        PyErr_Fetch(&type, &value, &trace);
        PyErr_NormalizeException(&type, &value, &trace);
        std::string text = str_of(value);
        // Fetch handed over ownership of all three references; they are released once the text has
        // been copied out.
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
        raise(PyExc_TypeError, std::string("argument '") + param + "': " + text);
    }
    // Any other pending error, such as OverflowError or UnicodeEncodeError, propagates untouched.
    throw py::error_already_set();
}

[[noreturn]] void raise_type_mismatch(const char* param, py::handle given, const char* expected) {
    raise(PyExc_TypeError, std::string("argument '") + param + "': '" + type_name_of(given) +
                               "' object cannot be converted to '" + expected + "'");
}

// param may be null, as when called from self_as; the message then has no argument prefix.
[[noreturn]] void raise_uninitialised(py::handle obj, const char* param) {
    std::string text = param ? std::string("argument '") + param + "': " : std::string();
    text += std::string("'") + type_name_of(obj) + "' object is not initialised (its __init__ was never called)";
    raise(PyExc_TypeError, text);
}

// Creates InternalFault as a subclass of BaseException, exposes it on the module, and installs a
// translator local to this module.
void register_error_translation(py::module_& m) {
    g_fault_type = PyErr_NewExceptionWithDoc(
        "morva_sim.lumo_python.InternalFault",
        "An internal fault of the simulator (a violated precondition, a bug), not a user error.\n\n"
        "Derived from BaseException so that `except Exception` does not swallow it.",
        PyExc_BaseException, nullptr);
    if (!g_fault_type) throw py::error_already_set();
    m.add_object("InternalFault", py::handle(g_fault_type));

    // Handles exceptions escaping functions bound through pybind11 itself, such as constructors,
    // which do not pass through entry<>. Exceptions pybind11 already translates are rethrown to
    // it; everything else gets the same mapping as entry<>.
    py::register_local_exception_translator([](std::exception_ptr pending) {
        try {
            if (pending) std::rethrow_exception(pending);
        } catch (const py::error_already_set&) {
            throw;  // pybind11's own handling
        } catch (const py::builtin_exception&) {
            throw;
        } catch (...) {
            set_python_error(std::current_exception());
        }
    });
}

// The first matching catch wins, so bad_alloc and length_error, which derive from std::exception,
// must precede it, and the core error types precede the general handlers. Plain std::exceptions
// and unknown throws are reported as InternalFault, never as user errors.
void set_python_error(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const core::StateTooLargeError& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const core::UserError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const core::InternalFault& e) {
        PyErr_SetString(g_fault_type, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, "out of memory");
    } catch (const std::length_error& e) {
        // std::vector refusing a size beyond what it can address.
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(g_fault_type, e.what());
    } catch (...) {
        PyErr_SetString(g_fault_type, "unknown C++ exception");
    }
}

namespace {

// Method definitions must outlive their descriptors: kept for the process.
PyMethodDef* keep_method_def(const char* name, FastFunction fn, const char* doc) {
    static std::mutex lock;
    // A deque never relocates existing elements on push_back, so each returned pointer stays valid
    // as later definitions are added. The mutex guards against concurrent registrations.
    static std::deque<PyMethodDef> defs;
    std::lock_guard guard(lock);
    // The fastcall function is stored as a PyCFunction by way of a generic function pointer.
    // METH_FASTCALL | METH_KEYWORDS tells the interpreter to call it with the vectorcall signature
    // of FastFunction.
    defs.push_back(PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                               METH_FASTCALL | METH_KEYWORDS, doc});
    return &defs.back();
}

}  // namespace

// PyDescr_NewMethod ties the definition to the class, so a call through an object of another type
// is rejected before the body runs; self_as relies on that.
void add_method(py::handle cls, const char* name, FastFunction fn, const char* doc) {
    PyMethodDef* def = keep_method_def(name, fn, doc);
    py::object descr = py::reinterpret_steal<py::object>(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    if (!descr) throw py::error_already_set();
    cls.attr(name) = descr;
}

// The function object gets a null self and the class's __module__. It is then wrapped in a
// staticmethod, so access through the class or an instance leaves it unbound.
void add_static_method(py::handle cls, const char* name, FastFunction fn, const char* doc) {
    PyMethodDef* def = keep_method_def(name, fn, doc);
    py::object module_name = cls.attr("__module__");
    py::object fn_obj = py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, nullptr, module_name.ptr()));
    if (!fn_obj) throw py::error_already_set();
    py::object descr = py::reinterpret_steal<py::object>(PyStaticMethod_New(fn_obj.ptr()));
    if (!descr) throw py::error_already_set();
    cls.attr(name) = descr;
}

// The module itself is passed as self, as for ordinary module-level built-ins.
void add_function(py::module_& m, const char* name, FastFunction fn, const char* doc) {
    PyMethodDef* def = keep_method_def(name, fn, doc);
    py::object module_name = m.attr("__name__");
    py::object fn_obj = py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, m.ptr(), module_name.ptr()));
    if (!fn_obj) throw py::error_already_set();
    m.add_object(name, fn_obj);
}

// Increments the shared count only while no exclusive borrow (-1) is present. A failed
// compare-exchange reloads current, so the loop retries with the fresh value and stops as soon as
// it sees -1.
bool BorrowFlag::try_shared() noexcept {
    std::int64_t current = state_.load(std::memory_order_relaxed);
    while (current >= 0) {
        if (state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed))
            return true;
    }
    return false;
}

// Succeeds only from the idle state 0; any shared count or an existing exclusive borrow makes it
// fail.
bool BorrowFlag::try_exclusive() noexcept {
    std::int64_t expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
}

// If acquisition fails, raise throws out of the constructor, so the destructor never runs and
// nothing is released.
SharedBorrow::SharedBorrow(BorrowFlag& flag) : flag_(&flag) {
    if (!flag.try_shared()) raise(PyExc_RuntimeError, "Already mutably borrowed");
}

// Same contract as SharedBorrow: the destructor releases only a borrow that was actually taken.
ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
    if (!flag.try_exclusive()) raise(PyExc_RuntimeError, "Already borrowed");
}

namespace detail {

namespace {

std::string quoted_names(const std::vector<const char*>& names) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- as the interpreter lists them.
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

}  // namespace

// out must hold n null slots on entry, because a non-null slot marks an argument already bound;
// that is how a keyword repeating a positional argument is detected. Positional values fill the
// first slots and keywords are matched by exact name. Then every one of the first n_required slots
// must be filled.
void bind_arguments(const char* function, const char* const* names, std::size_t n, std::size_t n_required,
                    const CallArgs& call, PyObject** out) {
    const std::size_t given = call.nargs;
    // Example: Circuit.unitary (n=3, n_required=2) called with 4 positional values reports
    // "Circuit.unitary() takes from 2 to 3 positional arguments but 4 were given".
    if (given > n) {
        std::string text = std::string(function) + "() takes ";
        if (n_required == n) text += std::to_string(n);
        else text += "from " + std::to_string(n_required) + " to " + std::to_string(n);
        text += n == 1 && n_required == n ? " positional argument but " : " positional arguments but ";
        text += std::to_string(given) + (given == 1 ? " was given" : " were given");
        raise(PyExc_TypeError, text);
    }
    for (std::size_t i = 0; i < given; ++i) out[i] = call.args[i];

    if (call.kwnames) {
        const auto n_kw = static_cast<std::size_t>(PyTuple_GET_SIZE(call.kwnames));
        for (std::size_t k = 0; k < n_kw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(call.kwnames, static_cast<Py_ssize_t>(k));
            std::size_t slot = n;
            for (std::size_t i = 0; i < n; ++i) {
                if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
                    slot = i;
                    break;
                }
            }
            if (slot == n) {
                raise(PyExc_TypeError,
                      std::string(function) + "() got an unexpected keyword argument '" + str_of(key) + "'");
            }
            if (out[slot]) {
                raise(PyExc_TypeError,
                      std::string(function) + "() got multiple values for argument '" + names[slot] + "'");
            }
            // In vectorcall form the keyword values follow the positional ones in args, in kwnames
            // order.
            out[slot] = call.args[given + k];
        }
    }

    // All missing required names are reported at once, e.g. "missing 2 required positional
    // arguments: 'matrix' and 'qubit'".
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < n_required; ++i)
        if (!out[i]) missing.push_back(names[i]);
    if (!missing.empty()) {
        raise(PyExc_TypeError, std::string(function) + "() missing " + std::to_string(missing.size()) +
                                   " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                                   quoted_names(missing));
    }
}

}  // namespace detail

// Exact ints take the direct path. Everything else, bools and int subclasses included, goes
// through __index__, so a float raises TypeError. -1 is also the result for 2^64-1, so only a
// pending error marks a failure.
std::uint64_t to_u64(py::handle value, const char* param) {
    if (PyLong_CheckExact(value.ptr())) {
        unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_conversion_error(param);
        return v;
    }
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) raise_conversion_error(param);
    unsigned long long v = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_conversion_error(param);
    return v;
}

// Exact floats are read directly; others go through PyFloat_AsDouble's __float__ or __index__
// lookup, and -1.0 counts as an error only when one is pending.
double to_f64(py::handle value, const char* param) {
    if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) raise_conversion_error(param);
    return v;
}

std::string to_str(py::handle value, const char* param) {
    // str subclasses are accepted; bytes and everything else get the type-mismatch message.
    if (!PyUnicode_Check(value.ptr())) raise_type_mismatch(param, value, "str");
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!utf8) raise_conversion_error(param);  // lone surrogates: UnicodeEncodeError
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::vector<std::size_t> to_index_list(py::handle value, const char* param) {
    // A str is itself a sequence of one-character strs, so it is refused up front with its own
    // message.
    if (PyUnicode_Check(value.ptr()))
        raise(PyExc_TypeError, std::string("argument '") + param + "': a str cannot be used as a list of indices");
    if (!PySequence_Check(value.ptr())) raise_type_mismatch(param, value, "Sequence");
    Py_ssize_t size = PySequence_Size(value.ptr());
    if (size < 0) raise_conversion_error(param);
    std::vector<std::size_t> out;
    out.reserve(static_cast<std::size_t>(size));
    // Each item is converted under the list's parameter name, so a bad element is reported without
    // its position.
    for (Py_ssize_t i = 0; i < size; ++i) {
        py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(value.ptr(), i));
        if (!item) raise_conversion_error(param);
        out.push_back(to_usize(item, param));
    }
    return out;
}

// {0, 1, 0} gives "[0, 1, 0]"; an empty list gives "[]".
std::string index_list_text(const std::vector<std::size_t>& indices) {
    std::string out = "[";
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(indices[i]);
    }
    return out + "]";
}

// The "\n--\n\n" separator is what the interpreter looks for when it splits a docstring into
// __text_signature__ and __doc__. Each call appends a new string and never reuses earlier ones.
const char* signature_doc(std::string_view signature, std::string_view body) {
    static std::mutex lock;
    static std::deque<std::string> texts;  // deque: stable addresses
    std::lock_guard guard(lock);
    std::string text(signature);
    text += "\n--\n\n";
    text += body;
    texts.push_back(std::move(text));
    return texts.back().c_str();
}

// Both hooks return (copyreg.__newobj__, (cls,), state). Unpickling therefore calls
// cls.__new__(cls) and then __setstate__ with the __getstate__ result, whatever protocol was asked
// for; the __reduce_ex__ wrapper ignores its protocol argument.
void pickle_at_every_protocol(py::handle cls) {
    const py::object newobj = py::module_::import("copyreg").attr("__newobj__");
    const auto reduce = [newobj](py::handle self) {
        return py::make_tuple(newobj, py::make_tuple(py::type::handle_of(self)), self.attr("__getstate__")());
    };
    py::setattr(cls, "__reduce_ex__",
                py::cpp_function([reduce](py::handle self, py::handle) { return reduce(self); }, py::is_method(cls)));
    // object.__reduce__ would construct the pybind11 base class on its own, which aborts.
    py::setattr(cls, "__reduce__", py::cpp_function(reduce, py::is_method(cls)));
}

}  // namespace lumo::bindings
