// Circuit conversions: OpenQASM import and export, arbitrary single-qubit
// unitaries through the Z-Y-Z decomposition, and the in-place peephole pass.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bindings/conventions.hpp"
#include "bindings/objects.hpp"
#include "core/errors.hpp"
#include "core/memory_limit.hpp"
#include "core/text_forms.hpp"
#include "qasm/exporter.hpp"
#include "qasm/lowering.hpp"
#include "simulator/circuit.hpp"
#include "simulator/instruction.hpp"
#include "transpiler/decompose.hpp"
#include "transpiler/peephole.hpp"
#include "transpiler/validate.hpp"

namespace lumo::bindings {

namespace {

using transpiler::Complex2x2;

// Docstring bodies for the four entry points; signature_doc prepends each one's text signature
// when register_circuit_conversions runs.
const char* const kFromQasmDoc =
    "OpenQASM 2.0 또는 3.0 문자열을 파싱해 [`Circuit`] 으로 만든다.\n\n"
    "버전은 헤더 (`OPENQASM 2.0;` 또는 `OPENQASM 3.0;`) 로 감지한다. 지원하지 않는 문법은\n"
    "어느 마일스톤에서 빠져 있는지 알려 주는 ValueError 로 변환된다.\n\n"
    "Parses OpenQASM 2.0 or 3.0 text into a new Circuit; the version comes from the header. Declared\n"
    "classical registers keep their width (and names, for to_qasm). What the importer does not\n"
    "support raises ValueError naming it (see the guide's OpenQASM page for the grammar).";

const char* const kToQasmDoc =
    "회로를 OpenQASM 문자열로 export 한다.\n\n"
    "`version` 은 \"2.0\" (기본) 또는 \"3.0\" 이며, 그 밖의 값은 ValueError.\n\n"
    "The circuit as OpenQASM text, `version` \"2.0\" (default) or \"3.0\"; other values raise\n"
    "ValueError. One qubit register q; the classical registers of an imported program keep their\n"
    "names and widths; noise becomes comments.";

const char* const kUnitaryDoc =
    "임의 2×2 unitary 행렬을 회로의 `qubit` 큐비트에 적용한다.\n\n"
    "Z-Y-Z 분해로 native 시퀀스 Rz(δ); Ry(γ); Rz(β) 를 추가하고, 글로벌 phase α 는 회로의\n"
    "global_phase 에 누적한다. `validate=True` (기본) 이면 행렬의 unitarity (M·M† ≈ I, 허용 오차\n"
    "1e-10) 를 검증해 위반 시 ValueError 를 내고, `False` 이면 검증을 건너뛴다.\n\n"
    "Applies an arbitrary 2x2 unitary to qubit `qubit`: its Z-Y-Z decomposition appends Rz; Ry; Rz and\n"
    "adds the global phase to the circuit's. `matrix` is any array-like that converts to a 2x2 complex\n"
    "matrix: a NumPy array of integer, real or complex dtype, or nested lists. `validate=True` checks\n"
    "unitarity (M M^dagger = I within 1e-10) and raises ValueError otherwise.";

const char* const kTranspileDoc =
    "회로에 peephole 최적화 패스를 in-place 로 적용한다.\n\n"
    "반환값은 수렴할 때까지 사용한 패스 수다.\n\n"
    "Simplifies the circuit in place with peephole passes until nothing changes (at most `max_iters`\n"
    "passes); returns the number of passes used.";

// Passed to is_unitary_2x2 when validate is true; it is the same figure the unitary docstring
// states.
constexpr double kUnitarityTolerance = 1e-10;

// Every method below obtains self through this, so an instance created without its constructor
// raises TypeError before any borrow is taken.
PyCircuit& self_of(PyObject* self) { return self_as<PyCircuit>(self); }

// ---- from_qasm / to_qasm ------------------------------------------------------

py::object from_qasm(PyObject*, const CallArgs& call) {
    // from_qasm is registered as a static method, so its self pointer is null and unused.
    static constexpr Params<1> kParams{"Circuit.from_qasm", {"qasm"}, 1};
    auto [q] = bind(kParams, call);
    const std::string text = to_str(q, "qasm");
    // The parsed circuit is moved into a new PyCircuit, and py::cast of the unique_ptr hands
    // ownership to the returned Python object.
    return py::cast(std::make_unique<PyCircuit>(qasm::parse_qasm(text)));
}

// How many measure_all instructions the export expands, bodies included:
// each becomes one line per qubit, the only way a small circuit turns into a
// huge text.
std::size_t count_measure_all(const simulator::InstructionList& list) {
    using namespace simulator;
    // Nested bodies of if/else, while, for and switch cases are counted recursively, so a
    // measure_all inside a loop body counts once, not once per iteration.
    std::size_t count = 0;
    for (const Instruction& instruction : list) {
        if (instruction.is<MeasureAll>()) {
            ++count;
        } else if (const auto* block = instruction.get_if<IfElse>()) {
            count += count_measure_all(block->then_body);
            if (block->else_body) count += count_measure_all(*block->else_body);
        } else if (const auto* loop = instruction.get_if<WhileLoop>()) {
            count += count_measure_all(loop->body);
        } else if (const auto* loop = instruction.get_if<ForLoop>()) {
            count += count_measure_all(loop->body);
        } else if (const auto* sw = instruction.get_if<Switch>()) {
            for (const SwitchCase& c : sw->cases) count += count_measure_all(c.body);
        }
    }
    return count;
}

// While the text grows and is then copied into a Python str it is held up to
// three times; refuse before writing when that cannot fit, rather than let the
// process be killed.
void ensure_export_fits(const simulator::Circuit& circuit) {
    // With zero qubits or no measure_all there is nothing to expand, so no check is needed.
    const std::size_t n_qubits = circuit.n_qubits();
    if (n_qubits == 0) return;
    const std::size_t lines = count_measure_all(circuit.instructions());
    if (lines == 0) return;
    // "c[i] = measure q[i];\n" is the shorter of the two forms.
    const std::size_t line_bytes = 17 + 2 * std::to_string(n_qubits - 1).size();
    // A third of physical memory, measured in lines of that size, because the text may exist three
    // times at once.
    const std::size_t budget = core::physical_memory_bytes() / 3 / line_bytes;
    // Dividing the budget by n_qubits, rather than multiplying lines by it, keeps the comparison
    // from overflowing. For example, 1000 measure_all over 100 qubits need 100000 lines of 21
    // bytes.
    if (lines > budget / n_qubits) {
        raise(PyExc_MemoryError, "to_qasm: measure_all 을 풀어 쓴 텍스트가 메모리에 들어가지 않음 (n_qubits=" +
                                     std::to_string(n_qubits) + ")");
    }
}

py::object to_qasm(PyObject* self_obj, const CallArgs& call) {
    PyCircuit& self = self_of(self_obj);
    static constexpr Params<1> kParams{"Circuit.to_qasm", {"version"}, 0};
    auto [v] = bind(kParams, call);
    // Shared, because export only reads the circuit: it may overlap other readers but not a
    // mutation.
    SharedBorrow hold(self.borrow);
    // An omitted version means "2.0"; the short forms "2" and "3" are accepted as well.
    const std::string version = v ? to_str(v, "version") : std::string("2.0");
    bool version3 = false;
    if (version == "3.0" || version == "3") {
        version3 = true;
    } else if (version != "2.0" && version != "2") {
        throw core::UserError("to_qasm: version 은 '2.0' 또는 '3.0' 이어야 합니다 (입력: " + core::quote_str(version) +
                              ")");
    }
    // The size check runs before any text is produced, so an oversized export fails with
    // MemoryError without building it.
    ensure_export_fits(self.circuit);
    const std::string text = qasm::circuit_to_qasm(self.circuit, version3);
    return py::str(text);
}

// ---- unitary ------------------------------------------------------------------

[[noreturn]] void raise_matrix_type(const std::string& what) {
    // The message reads "argument 'matrix': <what> cannot be converted to a 2-dimensional
    // complex128 array".
    raise(PyExc_TypeError, "argument 'matrix': " + what + " cannot be converted to a 2-dimensional complex128 array");
}

// A 2-D complex128 ndarray as it is (any strides, any alignment); any other
// array-like of numbers (integer, real or complex arrays, object arrays of
// numbers, nested lists) as a complex128 copy, as NumPy users expect.
// Booleans and strings are refused rather than read as numbers.
py::array to_complex_matrix(py::handle value) {
    const py::module_ numpy = py::module_::import("numpy");
    py::array array;
    // An existing ndarray is kept as it is, so a complex128 array is read without copying.
    // Anything else goes through numpy.asarray, whose failure becomes a TypeError naming the
    // object's type.
    if (py::isinstance<py::array>(value)) {
        array = py::reinterpret_borrow<py::array>(value);
    } else {
        try {
            array = numpy.attr("asarray")(value);
        } catch (const py::error_already_set&) {
            raise_matrix_type(std::string("'") +
                              py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>() + "' object");
        }
    }
    // Dtype kinds i, u, f, c and O are cast to complex128, while bool, strings and all other kinds
    // are refused. An object array holding a non-number fails in astype and gets its own message.
    if (!array.dtype().equal(py::dtype("complex128"))) {
        const char kind = array.dtype().kind();
        const std::string dtype = py::str(array.dtype()).cast<std::string>();
        if (kind != 'i' && kind != 'u' && kind != 'f' && kind != 'c' && kind != 'O')
            raise_matrix_type("array of dtype " + dtype);
        try {
            array = array.attr("astype")(numpy.attr("complex128"));
        } catch (const py::error_already_set&) {
            raise_matrix_type("array of dtype " + dtype + " holding a non-number");
        }
    }
    // Checked after the cast; a 2-D array of the wrong shape passes here and is rejected in
    // unitary.
    if (array.ndim() != 2) raise_matrix_type(std::to_string(array.ndim()) + "-dimensional array");
    return array;
}

// A Python bool or a NumPy bool scalar; ints are refused on purpose.
bool to_strict_bool(py::handle value, const char* param) {
    if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
    // Kept for the process: the type never goes away while numpy is loaded.
    static PyObject* numpy_bool = py::object(py::module_::import("numpy").attr("bool_")).release().ptr();
    // Only the exact numpy.bool_ type matches, so subclasses fall through to the mismatch error;
    // PyObject_IsTrue returns -1 on failure.
    if (Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(numpy_bool)) {
        const int truth = PyObject_IsTrue(value.ptr());
        if (truth < 0) raise_conversion_error(param);
        return truth != 0;
    }
    raise_type_mismatch(param, value, "bool");
}

// Precondition: a complex128 array of shape 2x2, both checked by the caller. Cells are located
// through byte strides, so transposed or sliced views read correctly; m is row-major,
// m[row*2+col].
Complex2x2 read_matrix(const py::array& array) {
    const auto* base = static_cast<const char*>(array.data());
    Complex2x2 m{};
    for (py::ssize_t row = 0; row < 2; ++row) {
        for (py::ssize_t col = 0; col < 2; ++col) {
            // memcpy: the array may be unaligned or byte-strided.
            const char* cell = base + row * array.strides(0) + col * array.strides(1);
            std::memcpy(&m[static_cast<std::size_t>(row * 2 + col)], cell, sizeof(core::Complex<double>));
        }
    }
    return m;
}

// Arguments are bound, the exclusive borrow is taken, then matrix, qubit and validate are
// converted. Shape, unitarity and qubit range are all checked before append_unitary is called.
py::object unitary(PyObject* self_obj, const CallArgs& call) {
    PyCircuit& self = self_of(self_obj);
    static constexpr Params<3> kParams{"Circuit.unitary", {"matrix", "qubit", "validate"}, 2};
    auto [mx, q, va] = bind(kParams, call);
    // Exclusive because append_unitary mutates the circuit. It is already held while numpy
    // conversion may run Python code, so a re-entrant call on the same circuit gets RuntimeError.
    ExclusiveBorrow hold(self.borrow);
    const py::array array = to_complex_matrix(mx);
    const std::size_t qubit = to_usize(q, "qubit");
    // validate defaults to true and accepts only a real bool.
    const bool validate = va ? to_strict_bool(va, "validate") : true;

    if (array.shape(0) != 2 || array.shape(1) != 2) {
        const std::vector<std::size_t> shape{static_cast<std::size_t>(array.shape(0)),
                                             static_cast<std::size_t>(array.shape(1))};
        // For example, a 3x3 input reports shape [3, 3].
        throw core::UserError("unitary: matrix 는 2×2 여야 합니다 (입력 shape=" + index_list_text(shape) + ")");
    }
    const Complex2x2 m = read_matrix(array);
    if (validate) {
        // UnitarityError is rewrapped as UserError so that it surfaces as ValueError with the
        // "unitary: " prefix.
        try {
            transpiler::is_unitary_2x2(m, kUnitarityTolerance);
        } catch (const transpiler::UnitarityError& e) {
            throw core::UserError(std::string("unitary: ") + e.what());
        }
    }
    const std::size_t n_qubits = self.circuit.n_qubits();
    // Checked after the matrix, so a bad matrix is reported first even when the qubit is also
    // invalid.
    if (qubit >= n_qubits) {
        throw core::UserError("unitary: qubit 인덱스 " + std::to_string(qubit) + " 가 범위를 벗어남 (n_qubits=" +
                              std::to_string(n_qubits) + ")");
    }
    transpiler::append_unitary(self.circuit, m, qubit);
    return py::none();
}

// ---- transpile ----------------------------------------------------------------

py::object transpile(PyObject* self_obj, const CallArgs& call) {
    PyCircuit& self = self_of(self_obj);
    static constexpr Params<1> kParams{"Circuit.transpile", {"max_iters"}, 0};
    auto [mi] = bind(kParams, call);
    // Exclusive, since the peephole pass rewrites the circuit in place.
    ExclusiveBorrow hold(self.borrow);
    // max_iters defaults to 16; a negative value raises OverflowError from to_usize.
    const std::size_t max_iters = mi ? to_usize(mi, "max_iters") : 16;
    return py::int_(transpiler::peephole_optimize(self.circuit, max_iters).passes);
}

}  // namespace

// Adds the four entry points to the class. "$self" in a text signature marks the bound parameter,
// so inspect.signature omits it on bound methods; the static from_qasm has none.
void register_circuit_conversions(py::handle cls) {
    add_static_method(cls, "from_qasm", &entry<&from_qasm>, signature_doc("from_qasm(qasm)", kFromQasmDoc));
    add_method(cls, "to_qasm", &entry<&to_qasm>, signature_doc("to_qasm($self, version=\"2.0\")", kToQasmDoc));
    add_method(cls, "unitary", &entry<&unitary>,
               signature_doc("unitary($self, matrix, qubit, validate=True)", kUnitaryDoc));
    add_method(cls, "transpile", &entry<&transpile>, signature_doc("transpile($self, max_iters=16)", kTranspileDoc));
}

}  // namespace lumo::bindings
