// The Python Circuit class: gate, measurement, reset and noise builders,
// control-flow blocks and the instruction listing (conversions live in
// conversions.cpp).

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/conventions.hpp"
#include "bindings/objects.hpp"
#include "core/errors.hpp"
#include "core/gates.hpp"
#include "core/memory_limit.hpp"
#include "core/text_forms.hpp"
#include "simulator/circuit.hpp"
#include "simulator/instruction.hpp"

namespace lumo::bindings {

namespace {

using core::GateKind;
using simulator::Instruction;
using simulator::InstructionList;

// One gate method per row of the gate table: the angles first, then the
// qubits in the gate's target order.
struct GateMethod {
    // The Python method name, copied from the gate table's method field; the instruction listing
    // also reports gates under this name, so a listed tuple can be replayed by calling it.
    std::string name;
    std::string qualified;  // "Circuit.h", for binding errors
    std::string signature;  // "h($self, qubit)"
    GateKind kind;
    // Number of angle arguments; they are bound first, so raw[0..n_angles) are angles and the
    // qubits follow.
    std::size_t n_angles;
    std::size_t n_qubits;
    // Argument names, angles then qubits, pointing at the gate table's name data; only the first
    // n_angles + n_qubits slots are set, so a table row must need at most seven arguments in all.
    std::array<const char*, 7> params;
};

// Builds one GateMethod per gate kind, indexed by the kind's numeric value, in a function-local
// static that is initialized once on first call and never changes. Its strings therefore keep
// their addresses, which method_name_of and register_circuit rely on when they hand out c_str()
// pointers.
const std::array<GateMethod, core::kGateKindCount>& gate_methods() {
    // An immediately invoked lambda, so the whole array is filled before the static is published.
    static const auto methods = [] {
        std::array<GateMethod, core::kGateKindCount> out;
        for (std::size_t k = 0; k < out.size(); ++k) {
            const core::GateInfo& info = core::gate_info(static_cast<GateKind>(k));
            GateMethod& m = out[k];
            m.name = info.method;
            // The qualified name appears in binding errors, for example "Circuit.h" for the row
            // whose method is "h".
            m.qualified = "Circuit." + m.name;
            m.kind = static_cast<GateKind>(k);
            m.n_angles = info.n_params;
            m.n_qubits = info.n_qubits;
            // The table's names are literals, so their data outlives the module.
            std::size_t i = 0;
            // i counts filled slots: a gate with one angle and two qubits puts the angle name in
            // slot 0 and the two qubit names in slots 1 and 2, leaving i = 3.
            for (std::size_t a = 0; a < info.n_params; ++a) m.params[i++] = info.param_names[a].data();
            for (std::size_t q = 0; q < info.n_qubits; ++q) m.params[i++] = info.qubit_args[q].data();
            // The signature lists the same names in the same order, e.g. one angle a and qubits
            // q0, q1 give "name($self, a, q0, q1)".
            m.signature = m.name + "($self";
            for (std::size_t j = 0; j < i; ++j) m.signature += std::string(", ") + m.params[j];
            m.signature += ")";
        }
        return out;
    }();
    return methods;
}

// The class's method table lists these gates first, in this order; gates
// added later follow in the gate table's order.
constexpr std::string_view kMethodOrder[] = {
    "h",  "x",   "y",   "z",   "s",  "sdg", "t",   "tdg",  "sx", "sxdg", "p",   "u2", "u",   "rx",    "ry",
    "rz", "id",  "cx",  "cz",  "swap", "cy", "ch", "crx", "cry", "crz", "cp", "cu3", "cu", "ccx", "cswap"};

// Gate kinds in the class's method table order.
std::array<std::size_t, core::kGateKindCount> method_table_order() {
    // out[j] is the gate kind registered j-th; placed marks kinds already given a slot so the
    // second pass does not repeat them.
    std::array<std::size_t, core::kGateKindCount> out{};
    std::array<bool, core::kGateKindCount> placed{};
    std::size_t next = 0;
    // Each listed name is matched against every row's method name, so a name with no row is
    // skipped and the scan costs names × kinds comparisons once, at registration.
    for (const std::string_view name : kMethodOrder) {
        for (std::size_t k = 0; k < core::kGateKindCount; ++k) {
            if (core::gate_info(static_cast<GateKind>(k)).method == name) {
                out[next++] = k;
                placed[k] = true;
            }
        }
    }
    // Kinds not named in kMethodOrder fill the remaining slots in gate table order, so every kind
    // ends up registered even when the table grows.
    for (std::size_t k = 0; k < core::kGateKindCount; ++k)
        if (!placed[k]) out[next++] = k;
    return out;
}

// The listing names a gate by the method that appends it.
const char* method_name_of(GateKind kind) { return gate_methods()[static_cast<std::size_t>(kind)].name.c_str(); }

// Valid indexes are 0 to n_qubits - 1; with zero qubits every index fails. The UserError message
// carries the method name, the index and the qubit count.
void check_range(const char* method, std::size_t qubit, std::size_t n_qubits) {
    if (qubit >= n_qubits) {
        throw core::UserError(std::string(method) + ": qubit 인덱스 " + std::to_string(qubit) +
                              " 가 범위를 벗어남 (n_qubits=" + std::to_string(n_qubits) + ")");
    }
}

// Every method below reaches the wrapped circuit through this cast of the Python self object.
PyCircuit& self_of(PyObject* self) { return self_as<PyCircuit>(self); }

template <std::size_t I>
py::object gate_method(PyObject* self_obj, const CallArgs& call) {
    const GateMethod& m = gate_methods()[I];
    PyCircuit& self = self_of(self_obj);
    std::array<PyObject*, 7> raw{};
    const std::size_t n = m.n_angles + m.n_qubits;
    // Minimum and maximum argument counts are both n, so every angle and qubit is required; raw
    // receives them in params order, angles first.
    detail::bind_arguments(m.qualified.c_str(), m.params.data(), n, n, call, raw.data());
    // The exclusive borrow is held from here to the return, across all conversions and checks, so
    // nothing else can borrow this circuit while the gate is built.
    ExclusiveBorrow hold(self.borrow);

    // gate holds numeric angles for the plain path; angles holds every angle, numeric or symbolic,
    // and is used only when at least one is symbolic.
    core::Gate gate{m.kind, {}};
    simulator::GateAngles angles{};
    bool symbolic = false;
    for (std::size_t i = 0; i < m.n_angles; ++i) {
        // Plain floats first: the common case must not pay for the type test.
        if (!PyFloat_CheckExact(raw[i]) && py::isinstance<PyParameterExpression>(raw[i])) {
            angles[i] = to_instance<PyParameterExpression>(raw[i], m.params[i], "ParameterExpression").expr;
            // One symbolic angle sends the whole gate down the symbolic path; numeric angles are
            // still written into angles as constants so all slots are filled.
            symbolic = true;
        } else {
            gate.params[i] = to_f64(raw[i], m.params[i]);
            angles[i] = gate.params[i];
        }
    }
    // Three slots cover the widest gates in the table, such as ccx and cswap.
    std::size_t qubits[3] = {};
    for (std::size_t i = 0; i < m.n_qubits; ++i) qubits[i] = to_usize(raw[m.n_angles + i], m.params[m.n_angles + i]);

    const std::size_t n_qubits = self.circuit.n_qubits();
    // Every index is range-checked before the duplicate test, so an index that is both out of
    // range and repeated is reported as out of range.
    for (std::size_t i = 0; i < m.n_qubits; ++i) check_range(m.name.c_str(), qubits[i], n_qubits);
    // Pairwise comparison, at most three pairs for a three-qubit gate; cx(1, 1) raises here and
    // the message lists the indexes as given.
    for (std::size_t i = 0; i < m.n_qubits; ++i) {
        for (std::size_t j = i + 1; j < m.n_qubits; ++j) {
            if (qubits[i] == qubits[j]) {
                throw core::UserError(std::string(m.name) + ": 큐비트 인덱스가 중복됨 (" +
                                      index_list_text(std::vector<std::size_t>(qubits, qubits + m.n_qubits)) +
                                      ")");
            }
        }
    }
    // The span covers only the first n_qubits entries, in the gate's target order.
    const std::span<const std::size_t> targets(qubits, m.n_qubits);
    // The symbolic overload receives the angle expressions; the numeric overload receives the Gate
    // with its float parameters.
    if (symbolic) self.circuit.add_gate(m.kind, angles, targets);
    else self.circuit.add_gate(gate, targets);
    return py::none();
}

template <std::size_t... I>
constexpr std::array<FastFunction, sizeof...(I)> gate_entries(std::index_sequence<I...>) {
    return {&entry<&gate_method<I>>...};
}

// The instruction list of a body circuit, read under a shared borrow; the
// circuit being extended is held exclusively, so passing it here is refused.
InstructionList body_of(py::handle value, const char* param) {
    // Each body must itself be a Circuit object; its instructions are what the block will run.
    PyCircuit& body = to_instance<PyCircuit>(value, param, "Circuit");
    // The shared borrow lasts only for the copy; the returned list is a value of its own, so later
    // changes to the body circuit do not reach the block that copied it.
    SharedBorrow hold(body.borrow);
    return body.circuit.instructions();
}

// Builds [0, 1, ..., n_qubits - 1] for the measure_all entry of the listing.
py::list qubit_range_list(std::size_t n_qubits) {
    // One small int per qubit; a circuit with an absurd qubit count must not
    // take the machine down while listing its measure_all.
    constexpr std::size_t kBytesPerEntry = 40;
    // Dividing memory by the per-entry cost avoids overflow in a multiplication: with 16 GiB of
    // physical memory the limit is 17179869184 / 40, about 429 million qubits.
    if (n_qubits > core::physical_memory_bytes() / kBytesPerEntry)
        raise(PyExc_MemoryError, "instructions: measure_all 의 qubit 목록이 메모리에 들어가지 않음 (n_qubits=" +
                                     std::to_string(n_qubits) + ")");
    // The list is created with n_qubits slots and every slot is filled below; PyList_SET_ITEM
    // takes over the new int's reference.
    py::list out(n_qubits);
    for (std::size_t q = 0; q < n_qubits; ++q) PyList_SET_ITEM(out.ptr(), q, PyLong_FromSize_t(q));
    return out;
}

// Converts one top-level instruction into a (name, qubits, params) tuple, or None for instructions
// the listing leaves out.
py::object instruction_tuple(const Instruction& instruction, std::size_t n_qubits) {
    using namespace simulator;
    if (const auto* g = instruction.get_if<ApplyGate>()) {
        py::list qubits(g->targets.size());
        for (std::size_t i = 0; i < g->targets.size(); ++i)
            PyList_SET_ITEM(qubits.ptr(), i, PyLong_FromSize_t(g->targets[i]));
        // Only the gate's own parameter count is listed, not all four stored slots, so an h shows
        // no params and a u shows three.
        const std::size_t n_params = g->gate.n_params();
        py::list params(n_params);
        for (std::size_t i = 0; i < n_params; ++i) {
            // When the gate was added symbolically every listed angle comes from the expressions,
            // including numeric ones; release() hands the new reference to the list slot.
            PyObject* value = g->angles ? wrap_expr((*g->angles)[i]).release().ptr()
                                        : PyFloat_FromDouble(g->gate.params[i]);
            PyList_SET_ITEM(params.ptr(), i, value);
        }
        // The name is the method that appends this gate, so calling it with the params then the
        // qubits rebuilds the instruction.
        return py::make_tuple(method_name_of(g->gate.kind), qubits, params);
    }
    if (const auto* m = instruction.get_if<Measure>()) {
        py::list qubits;
        qubits.append(m->qubit);
        py::list params;
        // The classical bit rides in params as a float: measure(2, 5) lists as ("measure", [2],
        // [5.0]).
        params.append(static_cast<double>(m->cbit));
        return py::make_tuple("measure", qubits, params);
    }
    // measure_all expands to every qubit using the circuit's qubit count at listing time.
    if (instruction.is<MeasureAll>()) return py::make_tuple("measure_all", qubit_range_list(n_qubits), py::list());
    if (const auto* r = instruction.get_if<Reset>()) {
        py::list qubits;
        qubits.append(r->qubit);
        return py::make_tuple("reset", qubits, py::list());
    }
    // instructions() drops these None results, so noise, conditional gates and blocks leave no
    // entry.
    return py::none();  // noise and control flow are not listed
}

// Passed to signature_doc with the constructor signature as the class docstring.
const char* const kCircuitDoc =
    "Python에서 사용 가능한 양자 회로 클래스.\n\n"
    "A quantum circuit of `n_qubits` qubits: add gates, measurements, resets, noise and control\n"
    "flow with its methods, then pass it to `run`. Classical bits grow as measurements and\n"
    "conditions name them (bodies included).";

const char* const kAddNoiseDoc =
    "단일 큐비트 노이즈 채널을 회로 명령 시퀀스에 추가한다 (v0.4 trajectory).\n\n"
    "Appends a single-qubit noise channel (a NoiseChannel) acting on `qubit`.";
const char* const kResetDoc =
    "큐비트를 |0⟩ 상태로 리셋한다 (v0.4.5).\n\n"
    "Resets `qubit` to |0>.";
const char* const kGlobalPhaseGetDoc =
    "회로의 누적된 글로벌 phase (라디안).\n\n"
    "The circuit's global phase in radians (settable).";
const char* const kGlobalPhaseSetDoc =
    "회로의 글로벌 phase 를 명시적으로 설정한다 (NoiseModel.apply_to 등에서\n"
    "회로를 재구성한 뒤에도 원래 회로의 글로벌 phase 를 보존하기 위해 사용).\n\n"
    "Sets the circuit's global phase in radians.";

const char* const kCIfLastDoc =
    "가장 최근에 추가된 게이트를 그 자리에서 고전 조건부 게이트 (if (cbits == value) gate) 로 감싼다 (v0.4.5).\n\n"
    "Python 계층의 체인형 게이트 조건 (`.c_if(...)`) 의 모듈 측 진입점이다. 회로가 비어 있거나,\n"
    "마지막 instruction 이 단일 게이트 적용이 아니거나, cbit 목록이 비어 있거나 64 개를 넘거나,\n"
    "빌더 불변식이 깨지면 ValueError.\n\n"
    "Turns the most recently added gate into a classically controlled one: it runs only when the\n"
    "classical bits `cbit_indices` (the first one least significant) read `value`. ValueError when\n"
    "the circuit is empty, the last instruction is not a gate, or the bit list is empty or longer\n"
    "than 64.";
const char* const kHasDynamicDoc =
    "Dynamic instruction (Reset / IfEq / 위치별 Measure) 가 있는지 (v0.4.5).\n\n"
    "True when the circuit runs shot by shot: a reset, control flow, or a measurement that is not\n"
    "at the end.";
const char* const kAddIfElseDoc =
    "Block-form `IfElse` 추가 (v0.4.7).\n\n"
    "`then_circuit` / `else_circuit` 는 미리 만든 Circuit 인스턴스이며, 그 명령 시퀀스가 본문이 된다.\n"
    "Python context manager (`qc.if_test(...)`) 가 이 진입점을 사용한다. `else_circuit` 가 None 이면\n"
    "then 만 있는 블록이 된다.\n\n"
    "Appends an if/else block: the instructions of `then_circuit` run when the classical bits\n"
    "`cbit_indices` (the first one least significant) read `value`, else those of `else_circuit`\n"
    "(None: nothing). The bodies are copied now; their measurements count at any depth.";
const char* const kAddWhileDoc =
    "Block-form `WhileLoop` 추가 (v0.4.7).\n\n"
    "Appends a while loop: the instructions of `body_circuit` repeat while the classical bits\n"
    "`cbit_indices` read `value`, at most `max_iters` times.";
const char* const kAddForDoc =
    "Block-form `ForLoop` 추가 (v0.4.7).\n\n"
    "Appends a for loop: the instructions of `body_circuit` run `iterations` times. The body's\n"
    "measurements raise the classical register like top-level ones, so they reach the counts.";
const char* const kAddSwitchDoc =
    "Block-form `Switch` 추가 (v0.4.7).\n\n"
    "`cases` 는 `(label_or_None, body_circuit)` 의 리스트다. `label_or_None` 이 None 이면 default\n"
    "case 이며, 한 번만, 마지막에 허용된다.\n\n"
    "Appends a switch on the classical bits `cbit_indices`: `cases` is a list of\n"
    "`(label_or_None, body_circuit)`; the first case whose label equals the register value runs,\n"
    "else the default case (label None, at most one).";
const char* const kInstructionsDoc =
    "회로의 명령 시퀀스를 Python 친화적 튜플 리스트로 반환한다.\n\n"
    "형태는 `[(name, qubits, params), ...]` 로 Python 계층의 `QuantumCircuit._ops` 와 같아서,\n"
    "`from_qasm()` 으로 만든 회로도 직접 매핑 경로로 그리고 변환할 수 있다.\n\n"
    "이름과 params:\n"
    "- 단일 큐비트 게이트 (h, x, y, z, s, sdg, t, tdg, sx, sxdg, id): params 없음\n"
    "- 회전 (rx, ry, rz, p): [θ] (p 는 [λ]), u2: [φ, λ]\n"
    "- \"u\": [θ, φ, λ] (3-파라미터 일반 unitary)\n"
    "- 2-큐비트 게이트 (cx, cz, cy, ch, swap, crx, cry, crz, cp, cu3, cu): 제어 큐비트가 먼저\n"
    "- 3-큐비트 게이트 (ccx, cswap)\n"
    "- \"measure\": qubits [q], params [cbit 를 float 로]\n"
    "- \"measure_all\": qubits [0..n], params 없음\n"
    "- \"reset\": qubits [q], params 없음\n"
    "노이즈와 고전 제어 블록은 목록에 나오지 않는다.\n\n"
    "Angles that depend on parameters appear as Parameter / ParameterExpression objects.\n\n"
    "The instructions as a list of `(name, qubits, params)` tuples, each replayable by calling the\n"
    "method of that name with params then qubits; measurements list their classical bit as a float\n"
    "param. Noise channels and control-flow blocks (if/else, while, for, switch, and gates made\n"
    "conditional by c_if_last) are left out.";

// Takes no arguments; binding with zero parameters rejects any that are passed. Reading needs only
// a shared borrow.
py::object num_qubits(PyObject* self_obj, const CallArgs& call) {
    PyCircuit& self = self_of(self_obj);
    static constexpr Params<0> kParams{"Circuit.num_qubits", {}, 0};
    bind(kParams, call);
    SharedBorrow hold(self.borrow);
    return py::int_(self.circuit.n_qubits());
}

// Appends a measurement; only the qubit is range-checked, since the classical register grows to
// cover any cbit.
py::object measure(PyObject* self_obj, const CallArgs& call) {
    PyCircuit& self = self_of(self_obj);
    static constexpr Params<2> kParams{"Circuit.measure", {"qubit", "cbit"}, 2};
    auto [q, c] = bind(kParams, call);
    ExclusiveBorrow hold(self.borrow);
    // Conversions run after the exclusive borrow is taken, so a conversion error releases it
    // through the ExclusiveBorrow destructor.
    const std::size_t qubit = to_usize(q, "qubit");
    const std::size_t cbit = to_usize(c, "cbit");
    check_range("measure", qubit, self.circuit.n_qubits());
    self.circuit.measure(qubit, cbit);
    return py::none();
}

py::object measure_all(PyObject* self_obj, const CallArgs& call) {
    PyCircuit& self = self_of(self_obj);
    static constexpr Params<0> kParams{"Circuit.measure_all", {}, 0};
    bind(kParams, call);
    ExclusiveBorrow hold(self.borrow);
    // The register size and qubit list are decided by Circuit::measure_all; this wrapper adds only
    // argument binding and the borrow.
    self.circuit.measure_all();
    return py::none();
}

// Appends a one-qubit noise channel; the channel is copied out of its Python wrapper into a local
// value before the checks.
py::object add_noise(PyObject* self_obj, const CallArgs& call) {
    PyCircuit& self = self_of(self_obj);
    static constexpr Params<2> kParams{"Circuit.add_noise", {"channel", "qubit"}, 2};
    auto [ch, q] = bind(kParams, call);
    ExclusiveBorrow hold(self.borrow);
    const core::NoiseChannel channel = to_instance<PyNoiseChannel>(ch, "channel", "NoiseChannel").channel;
    const std::size_t qubit = to_usize(q, "qubit");
    // The range check runs before the arity check, so a bad qubit is reported even for a
    // multi-qubit channel.
    if (qubit >= self.circuit.n_qubits()) {
        throw core::UserError("add_noise: qubit " + std::to_string(qubit) + " 가 범위를 벗어남 (n_qubits=" +
                              std::to_string(self.circuit.n_qubits()) + ")");
    }
    // Only one-qubit channels are accepted here, because this method names a single target qubit.
    if (channel.n_qubits() != 1) {
        throw core::UserError("add_noise: " + std::to_string(channel.n_qubits()) +
                              "-큐비트 채널은 qubit 하나에 추가할 수 없습니다");
    }
    self.circuit.add_noise(channel, qubit);
    return py::none();
}

// Appends a reset of one qubit after the same range check as add_noise.
py::object reset(PyObject* self_obj, const CallArgs& call) {
    PyCircuit& self = self_of(self_obj);
    static constexpr Params<1> kParams{"Circuit.reset", {"qubit"}, 1};
    auto [q] = bind(kParams, call);
    ExclusiveBorrow hold(self.borrow);
    const std::size_t qubit = to_usize(q, "qubit");
    if (qubit >= self.circuit.n_qubits()) {
        throw core::UserError("reset: qubit " + std::to_string(qubit) + " 가 범위를 벗어남 (n_qubits=" +
                              std::to_string(self.circuit.n_qubits()) + ")");
    }
    self.circuit.reset(qubit);
    return py::none();
}

// Wraps the last appended gate in a classical condition. All checks run before the circuit is
// touched, so any UserError leaves the instruction list as it was.
py::object c_if_last(PyObject* self_obj, const CallArgs& call) {
    PyCircuit& self = self_of(self_obj);
    static constexpr Params<2> kParams{"Circuit.c_if_last", {"cbit_indices", "value"}, 2};
    auto [ci, v] = bind(kParams, call);
    ExclusiveBorrow hold(self.borrow);
    std::vector<std::size_t> cbits = to_index_list(ci, "cbit_indices");
    const std::uint64_t value = to_u64(v, "value");
    if (cbits.empty()) throw core::UserError("c_if_last: cbit_indices 가 비어 있을 수 없습니다");
    // The value is a u64 packed one bit per listed cbit, first cbit least significant:
    // cbit_indices [3, 5] with value 2 needs cbit 3 to read 0 and cbit 5 to read 1.
    if (cbits.size() > 64) {
        throw core::UserError("c_if_last: cbit_indices 길이가 64 를 초과 (" + std::to_string(cbits.size()) +
                              "). u64 packing 한계.");
    }
    // A reference into the circuit's list, read only to validate its last entry.
    const InstructionList& list = self.circuit.instructions();
    if (list.empty()) throw core::UserError("c_if_last: 회로가 비어 있어 wrap 할 게이트가 없습니다");
    // Only a plain ApplyGate can be wrapped; a measurement, noise or block raises, with
    // instruction_text rendering the offending entry.
    if (!list.back().is<simulator::ApplyGate>()) {
        throw core::UserError("c_if_last: 마지막 instruction 이 단일 ApplyGate 가 아닙니다 (" +
                              simulator::instruction_text(list.back()) + ")");
    }
    self.circuit.c_if_last(std::move(cbits), value);
    return py::none();
}

// has_dynamic only reads, so a shared borrow is enough.
py::object has_dynamic(PyObject* self_obj, const CallArgs& call) {
    PyCircuit& self = self_of(self_obj);
    static constexpr Params<0> kParams{"Circuit.has_dynamic", {}, 0};
    bind(kParams, call);
    SharedBorrow hold(self.borrow);
    return py::bool_(self.circuit.has_dynamic());
}

// Appends an if/else block. Three of four arguments are required, so else_circuit may be missing,
// which gives a null handle, or None; both mean no else branch.
py::object add_if_else(PyObject* self_obj, const CallArgs& call) {
    PyCircuit& self = self_of(self_obj);
    static constexpr Params<4> kParams{
        "Circuit.add_if_else", {"cbit_indices", "value", "then_circuit", "else_circuit"}, 3};
    auto [ci, v, then_c, else_c] = bind(kParams, call);
    ExclusiveBorrow hold(self.borrow);
    std::vector<std::size_t> cbits = to_index_list(ci, "cbit_indices");
    const std::uint64_t value = to_u64(v, "value");
    // Passing this same circuit as a body is refused by body_of, because this circuit is already
    // held exclusively.
    InstructionList then_body = body_of(then_c, "then_circuit");
    std::optional<InstructionList> else_body;
    if (else_c && !else_c.is_none()) else_body = body_of(else_c, "else_circuit");
    // Count checks run after every argument is converted, so a bad body circuit is reported before
    // an empty cbit list.
    if (cbits.empty()) throw core::UserError("add_if_else: cbit_indices empty");
    if (cbits.size() > 64)
        throw core::UserError("add_if_else: cbit_indices > 64 (" + std::to_string(cbits.size()) + ")");
    self.circuit.add_if_else(std::move(cbits), value, std::move(then_body), std::move(else_body));
    return py::none();
}

// Appends a while loop; all four arguments are required, and max_iters is the repeat cap passed
// through unchanged.
py::object add_while_loop(PyObject* self_obj, const CallArgs& call) {
    PyCircuit& self = self_of(self_obj);
    static constexpr Params<4> kParams{
        "Circuit.add_while_loop", {"cbit_indices", "value", "body_circuit", "max_iters"}, 4};
    auto [ci, v, b, mi] = bind(kParams, call);
    ExclusiveBorrow hold(self.borrow);
    std::vector<std::size_t> cbits = to_index_list(ci, "cbit_indices");
    const std::uint64_t value = to_u64(v, "value");
    InstructionList body = body_of(b, "body_circuit");
    const std::size_t max_iters = to_usize(mi, "max_iters");
    // The empty-list check runs after the body is copied, as in add_if_else.
    if (cbits.empty()) throw core::UserError("add_while_loop: cbit_indices empty");
    self.circuit.add_while_loop(std::move(cbits), value, std::move(body), max_iters);
    return py::none();
}

// Appends a for loop of a fixed iteration count over a copied body.
py::object add_for_loop(PyObject* self_obj, const CallArgs& call) {
    PyCircuit& self = self_of(self_obj);
    static constexpr Params<2> kParams{"Circuit.add_for_loop", {"iterations", "body_circuit"}, 2};
    auto [it, b] = bind(kParams, call);
    ExclusiveBorrow hold(self.borrow);
    const std::size_t iterations = to_usize(it, "iterations");
    InstructionList body = body_of(b, "body_circuit");
    self.circuit.add_for_loop(iterations, std::move(body));
    return py::none();
}

// Appends a switch; cases are converted one by one into SwitchCase values before any count check.
py::object add_switch(PyObject* self_obj, const CallArgs& call) {
    PyCircuit& self = self_of(self_obj);
    static constexpr Params<2> kParams{"Circuit.add_switch", {"cbit_indices", "cases"}, 2};
    auto [ci, cs] = bind(kParams, call);
    ExclusiveBorrow hold(self.borrow);
    std::vector<std::size_t> cbits = to_index_list(ci, "cbit_indices");

    // A str is a sequence in Python but is refused here, so a string is not read as a list of
    // cases.
    if (PyUnicode_Check(cs.ptr()) || !PySequence_Check(cs.ptr())) raise_type_mismatch("cases", cs, "Sequence");
    // A negative size means the sequence protocol raised; that Python error is turned into a
    // conversion error.
    const Py_ssize_t n_cases = PySequence_Size(cs.ptr());
    if (n_cases < 0) raise_conversion_error("cases");
    std::vector<simulator::SwitchCase> cases;
    cases.reserve(static_cast<std::size_t>(n_cases));
    std::size_t n_defaults = 0;
    for (Py_ssize_t i = 0; i < n_cases; ++i) {
        // PySequence_GetItem returns a new reference, which reinterpret_steal takes over; null
        // means the item could not be fetched.
        py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(cs.ptr(), i));
        if (!item) raise_conversion_error("cases");
        if (!PyTuple_Check(item.ptr())) raise_type_mismatch("cases", item, "tuple");
        const Py_ssize_t len = PyTuple_GET_SIZE(item.ptr());
        if (len != 2) {
            // Each case must be exactly a (label, body) pair; any other length raises ValueError
            // with the length found.
            raise(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " + std::to_string(len));
        }
        py::handle label = PyTuple_GET_ITEM(item.ptr(), 0);
        simulator::SwitchCase c;
        // A None label leaves c.value empty, which marks the default case.
        if (!label.is_none()) c.value = to_u64(label, "cases");
        c.body = body_of(PyTuple_GET_ITEM(item.ptr(), 1), "cases");
        // Defaults are counted across all cases; two None labels raise after the loop.
        if (!c.value) ++n_defaults;
        cases.push_back(std::move(c));
    }
    // The checks follow the loop, so a malformed case is reported before an empty cbit list or a
    // second default.
    if (cbits.empty()) throw core::UserError("add_switch: cbit_indices empty");
    if (n_defaults > 1) throw core::UserError("add_switch: multiple default cases");
    self.circuit.add_switch(std::move(cbits), std::move(cases));
    return py::none();
}

// Lists only top-level instructions; bodies of blocks are not descended into and the blocks
// themselves are skipped.
py::object instructions(PyObject* self_obj, const CallArgs& call) {
    PyCircuit& self = self_of(self_obj);
    static constexpr Params<0> kParams{"Circuit.instructions", {}, 0};
    bind(kParams, call);
    SharedBorrow hold(self.borrow);
    py::list out;
    for (const Instruction& instruction : self.circuit.instructions()) {
        py::object entry = instruction_tuple(instruction, self.circuit.n_qubits());
        if (!entry.is_none()) out.append(entry);
    }
    return out;
}

// {name or Parameter: value}, or values in the order of `parameters`.
std::map<std::string, double> parameter_values(py::handle values, const simulator::Circuit& circuit,
                                               const char* param) {
    std::map<std::string, double> out;
    // Dict path: str keys and Parameter keys are both reduced to a name, so {"a": 1, Parameter
    // "a": 2} gives the same name twice and raises.
    if (PyDict_Check(values.ptr())) {
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(values.ptr(), &pos, &key, &value)) {
            std::string name;
            if (PyUnicode_Check(key)) {
                name = to_str(key, param);
            } else if (py::isinstance<PyParameter>(key)) {
                name = to_instance<PyParameter>(key, param, "Parameter").expr.name();
            } else {
                raise(PyExc_TypeError, std::string("argument '") + param +
                                           "': a key must be a str or a Parameter, not '" + Py_TYPE(key)->tp_name +
                                           "'");
            }
            const double v = to_f64(value, param);
            // emplace refuses an existing name, which is how a repeated name is detected.
            if (!out.emplace(name, v).second) {
                throw core::UserError("parameter '" + name + "' is given more than once");
            }
        }
        return out;
    }
    // A str is refused as a sequence; the type error reports dict as the expected type.
    if (PyUnicode_Check(values.ptr()) || !PySequence_Check(values.ptr())) raise_type_mismatch(param, values, "dict");
    // Positional values follow circuit.parameters(), the same order the parameters property shows.
    const std::vector<std::string> names = circuit.parameters();
    const Py_ssize_t size = PySequence_Size(values.ptr());
    if (size < 0) raise_conversion_error(param);
    // The count must match exactly: two values for a three-parameter circuit raise UserError.
    if (static_cast<std::size_t>(size) != names.size()) {
        throw core::UserError(std::string(param) + ": " + std::to_string(size) + " values for the circuit's " +
                              std::to_string(names.size()) + " parameters");
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
        py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(values.ptr(), i));
        if (!item) raise_conversion_error(param);
        // Each position binds the name at the same index; the names come from the circuit, so no
        // name repeats here.
        out.emplace(names[static_cast<std::size_t>(i)], to_f64(item, param));
    }
    return out;
}

// Only a shared borrow is taken because the result is a new PyCircuit and this circuit is left as
// it was.
py::object assign_parameters(PyObject* self_obj, const CallArgs& call) {
    PyCircuit& self = self_of(self_obj);
    static constexpr Params<1> kParams{"Circuit.assign_parameters", {"values"}, 1};
    auto [v] = bind(kParams, call);
    SharedBorrow hold(self.borrow);
    const std::map<std::string, double> values = parameter_values(v, self.circuit, "values");
    return py::cast(std::make_unique<PyCircuit>(self.circuit.assign_parameters(values)));
}

const char* const kParametersDoc =
    "The circuit's parameters (bodies included), as Parameter objects in natural order of their\n"
    "names: p2 before p10, p[2] before p[10] (a ParameterVector's elements in index order).";
const char* const kAssignParametersDoc =
    "A new circuit with parameters bound to values; this circuit is unchanged.\n\n"
    "`values` maps parameter names or Parameter objects to numbers, or is a sequence of numbers in\n"
    "the order of `parameters`. Parameters left out stay symbolic. A name the circuit does not use,\n"
    "a non-finite value, or an angle that evaluates to a non-finite number raises ValueError naming\n"
    "the parameter. Each angle is evaluated in float64 in the order its expression was written.";

// ---- pickling ------------------------------------------------------------------
// The state is plain Python data (ints, floats, tuples, lists): floats pickle
// as their bits, so the circuit comes back exactly.

constexpr int kCircuitStateVersion = 1;

// Every malformed-state failure goes through here, so all carry the same prefix and raise
// UserError.
[[noreturn]] void bad_circuit_state(const std::string& what) {
    throw core::UserError("Circuit: malformed pickled state (" + what + ")");
}

// Builds a list of ints, each slot filled and its reference stolen by PyList_SET_ITEM.
py::list index_list(const std::vector<std::size_t>& indices) {
    py::list out(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) PyList_SET_ITEM(out.ptr(), i, PyLong_FromSize_t(indices[i]));
    return out;
}

// Declared ahead because instruction_state and list_state call each other for nested bodies.
py::list list_state(const InstructionList& list);

// Encodes each instruction variant as a tuple whose first item is a string tag, recursing into
// bodies; the visitor must cover every alternative of the node variant.
py::tuple instruction_state(const Instruction& instruction) {
    using namespace simulator;
    return std::visit(
        Overloaded{
            [](const ApplyGate& g) {
                // All four parameter slots are saved whatever the gate's arity, so loading
                // restores every stored float.
                py::tuple params(4);
                for (std::size_t i = 0; i < 4; ++i) params[i] = py::float_(g.gate.params[i]);
                py::object angles = py::none();
                if (g.angles) {
                    py::tuple exprs(4);
                    for (std::size_t i = 0; i < 4; ++i) exprs[i] = expr_state((*g.angles)[i]);
                    angles = exprs;
                }
                // The gate kind is saved as its integer value, so the numeric order of GateKind is
                // part of the pickle format; changing it changes what old states load as.
                return py::make_tuple("gate", static_cast<int>(g.gate.kind), index_list(g.targets), params, angles);
            },
            [](const ApplyNoise& n) {
                // One qubit as a number, as pickles have always held it.
                py::object qubits = n.targets.size() == 1 ? py::object(py::int_(n.targets[0])) : index_list(n.targets);
                // The channel goes through noise_state; the qubits are an int for one target, a
                // list otherwise, and the loader accepts both.
                return py::make_tuple("noise", noise_state(n.channel), qubits);
            },
            [](const Measure& m) { return py::make_tuple("measure", m.qubit, m.cbit); },
            [](const MeasureAll&) { return py::make_tuple("measure_all"); },
            [](const Reset& r) { return py::make_tuple("reset", r.qubit); },
            [](const IfEq& c) {
                // IfEq guards a single instruction, saved as one nested tuple, not a list.
                return py::make_tuple("if", index_list(c.cbit_indices), c.value, instruction_state(*c.body));
            },
            [](const IfElse& c) {
                // A missing else branch is saved as None, which stays distinct from an empty else
                // list.
                py::object else_body = c.else_body ? py::object(list_state(*c.else_body)) : py::none();
                return py::make_tuple("if_else", index_list(c.cbit_indices), c.value, list_state(c.then_body),
                                      else_body);
            },
            [](const WhileLoop& w) {
                return py::make_tuple("while", index_list(w.cbit_indices), w.value, list_state(w.body), w.max_iters);
            },
            [](const ForLoop& f) { return py::make_tuple("for", f.iterations, list_state(f.body)); },
            [](const Switch& sw) {
                py::list cases;
                for (const SwitchCase& c : sw.cases) {
                    // A default case's missing label is saved as None.
                    py::object label = c.value ? py::object(py::int_(*c.value)) : py::none();
                    cases.append(py::make_tuple(label, list_state(c.body)));
                }
                return py::make_tuple("switch", index_list(sw.cbit_indices), cases);
            },
        },
        instruction.node);
}

// Encodes each instruction of a list in order.
py::list list_state(const InstructionList& list) {
    py::list out;
    for (const Instruction& instruction : list) out.append(instruction_state(instruction));
    return out;
}

// Requires a real tuple of exactly size items, else fails with the given description.
py::tuple tuple_of(py::handle value, std::size_t size, const char* what) {
    if (!PyTuple_Check(value.ptr()) || static_cast<std::size_t>(PyTuple_GET_SIZE(value.ptr())) != size)
        bad_circuit_state(what);
    return py::reinterpret_borrow<py::tuple>(value);
}

// Accepts float and its subclasses but not int; circuit_state only ever writes floats.
double float_of(py::handle value) {
    if (!PyFloat_Check(value.ptr())) bad_circuit_state("a parameter is not a float");
    return PyFloat_AS_DOUBLE(value.ptr());
}

InstructionList list_from_state(py::handle state, std::size_t depth);

// Decodes one tagged tuple back into an instruction. depth grows by one per nested body and is
// checked first, so deep nesting fails before any further recursion.
Instruction instruction_from_state(py::handle state, std::size_t depth) {
    using namespace simulator;
    if (depth > simulator::Circuit::kMaxNesting) bad_circuit_state("blocks nest too deep");
    if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) == 0 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(state.ptr(), 0)))
        bad_circuit_state("an instruction is not a tagged tuple");
    const auto t = py::reinterpret_borrow<py::tuple>(state);
    // The cast is valid because item 0 was just checked to be a str.
    const std::string tag = t[0].cast<std::string>();
    const std::size_t n = t.size();
    // Each branch needs the tag and the item count to match; a ("gate", ...) tuple of four items
    // falls through to the unknown-instruction error.
    if (tag == "gate" && n == 5) {
        const std::size_t kind = to_usize(t[1], "state");
        // The kind is range-checked before the enum cast.
        if (kind >= core::kGateKindCount) bad_circuit_state("gate kind " + std::to_string(kind));
        ApplyGate g{core::Gate{static_cast<GateKind>(kind), {}}, to_index_list(t[2], "state")};
        // The number of targets must equal the gate's qubit count.
        if (g.targets.size() != g.gate.n_qubits()) bad_circuit_state("gate arity");
        const py::tuple params = tuple_of(t[3], 4, "gate parameters");
        for (std::size_t i = 0; i < 4; ++i) g.gate.params[i] = float_of(params[i]);
        if (!t[4].is_none()) {
            const py::tuple exprs = tuple_of(t[4], 4, "gate angles");
            GateAngles angles;
            // Expressions are decoded from depth 0; their own nesting is independent of the block
            // depth here.
            for (std::size_t i = 0; i < 4; ++i) angles[i] = expr_from_state(exprs[i], 0);
            g.angles = std::make_shared<const GateAngles>(angles);
        }
        return g;
    }
    if (tag == "noise" && n == 3) {
        // Noise qubits may be a list or a single int, matching both forms instance_state writes.
        std::vector<std::size_t> qubits = PyList_Check(t[2].ptr()) ? to_index_list(t[2], "state")
                                                                   : std::vector<std::size_t>{to_usize(t[2], "state")};
        ApplyNoise a(noise_from_state(t[1]), std::move(qubits));
        // A non-empty reason from noise_targets_problem rejects the state with that text.
        if (const std::string why = simulator::noise_targets_problem(a.channel, a.targets); !why.empty())
            bad_circuit_state(why);
        return a;
    }
    if (tag == "measure" && n == 3) return Measure{to_usize(t[1], "state"), to_usize(t[2], "state")};
    if (tag == "measure_all" && n == 1) return MeasureAll{};
    if (tag == "reset" && n == 2) return Reset{to_usize(t[1], "state")};
    if (tag == "if" && n == 4) {
        // The guarded instruction is decoded one level deeper and boxed.
        return IfEq{to_index_list(t[1], "state"), to_u64(t[2], "state"),
                    Box<Instruction>(instruction_from_state(t[3], depth + 1))};
    }
    if (tag == "if_else" && n == 5) {
        std::optional<InstructionList> else_body;
        // None restores a missing else branch; a list restores a present one, even if empty.
        if (!t[4].is_none()) else_body = list_from_state(t[4], depth + 1);
        return IfElse{to_index_list(t[1], "state"), to_u64(t[2], "state"), list_from_state(t[3], depth + 1),
                      std::move(else_body)};
    }
    if (tag == "while" && n == 5) {
        return WhileLoop{to_index_list(t[1], "state"), to_u64(t[2], "state"), list_from_state(t[3], depth + 1),
                         to_usize(t[4], "state")};
    }
    if (tag == "for" && n == 3) return ForLoop{to_usize(t[1], "state"), list_from_state(t[2], depth + 1)};
    if (tag == "switch" && n == 3) {
        // Switch cases must be a list of (label, body) pairs; a None label restores a default
        // case.
        if (!PyList_Check(t[2].ptr())) bad_circuit_state("switch cases");
        std::vector<SwitchCase> cases;
        for (py::handle item : py::reinterpret_borrow<py::list>(t[2])) {
            const py::tuple c = tuple_of(item, 2, "switch case");
            SwitchCase sc;
            if (!c[0].is_none()) sc.value = to_u64(c[0], "state");
            sc.body = list_from_state(c[1], depth + 1);
            cases.push_back(std::move(sc));
        }
        return Switch{to_index_list(t[1], "state"), std::move(cases)};
    }
    // bad_circuit_state never returns, so this path needs no return value.
    bad_circuit_state("unknown instruction " + core::quote_str(tag));
}

// Decodes a list of instructions, each at the same depth as the list.
InstructionList list_from_state(py::handle state, std::size_t depth) {
    if (!PyList_Check(state.ptr())) bad_circuit_state("an instruction list is not a list");
    InstructionList out;
    out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(state.ptr())));
    for (py::handle item : py::reinterpret_borrow<py::list>(state)) out.push_back(instruction_from_state(item, depth));
    return out;
}

// Declared classical registers ride along as a sixth item, (name, size) pairs;
// states of five items (no registers) still load.
py::tuple circuit_state(const simulator::Circuit& c) {
    // Declared classical registers are saved as (name, size) pairs.
    py::list registers;
    for (const simulator::CregDeclaration& r : c.classical_registers()) registers.append(py::make_tuple(r.name, r.size));
    // Layout: version, qubit count, classical bit count, global phase, top-level instructions,
    // registers.
    return py::make_tuple(kCircuitStateVersion, c.n_qubits(), c.n_cbits(), c.global_phase(),
                          list_state(c.instructions()), registers);
}

// Accepts only five or six items whose first is the int version; a state such as (1, 2, 0, 0.0,
// []) passes these checks with no registers.
std::unique_ptr<PyCircuit> circuit_from_state(const py::tuple& state) {
    if ((state.size() != 5 && state.size() != 6) || !PyLong_Check(state[0].ptr()) ||
        state[0].cast<long long>() != kCircuitStateVersion)
        bad_circuit_state("unknown layout");
    std::vector<simulator::CregDeclaration> registers;
    if (state.size() == 6) {
        if (!PyList_Check(state[5].ptr())) bad_circuit_state("classical registers");
        for (py::handle item : py::reinterpret_borrow<py::list>(state[5])) {
            const py::tuple r = tuple_of(item, 2, "classical register");
            // Register names must be str; sizes go through to_usize.
            if (!PyUnicode_Check(r[0].ptr())) bad_circuit_state("classical register name");
            registers.push_back({r[0].cast<std::string>(), to_usize(r[1], "state")});
        }
    }
    // The pieces are handed to Circuit::from_parts, with top-level instructions decoded from depth
    // 0.
    return std::make_unique<PyCircuit>(simulator::Circuit::from_parts(
        to_usize(state[1], "state"), to_usize(state[2], "state"), float_of(state[3]), list_from_state(state[4], 0),
        std::move(registers)));
}

}  // namespace

// Exposes the dict-or-sequence parsing to other binding code through a non-anonymous name.
std::map<std::string, double> circuit_parameter_values(py::handle values, const simulator::Circuit& circuit,
                                                       const char* param) {
    return parameter_values(values, circuit, param);
}

// Registers the Circuit class; the order of the add_method calls below sets the order of the
// class's method table.
void register_circuit(py::module_& m) {
    py::class_<PyCircuit> cls(m, "Circuit", signature_doc("Circuit(n_qubits)", kCircuitDoc));
    use_bare_type_name(cls, "Circuit");

    static constexpr Params<1> kInit{"Circuit", {"n_qubits"}, 1};
    // The constructor binds its single n_qubits argument through the same positional-or-keyword
    // rules as the methods.
    cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
                auto [n] = bind(kInit, args, kwargs);
                return std::make_unique<PyCircuit>(simulator::Circuit(to_usize(n, "n_qubits")));
            }),
            signature_doc("__init__(self, n_qubits)", "A circuit of `n_qubits` qubits and no instructions."));

    add_method(cls, "num_qubits", &entry<&num_qubits>,
               signature_doc("num_qubits($self)", "The number of qubits the circuit was made with."));
    // Built at compile time; slot i is the entry for gate kind i.
    static constexpr auto kGateEntries = gate_entries(std::make_index_sequence<core::kGateKindCount>());
    // Gates are registered in method_table_order, but each entry is still taken by its kind index.
    for (const std::size_t i : method_table_order()) {
        const GateMethod& g = gate_methods()[i];
        // The name pointer stays valid because gate_methods() keeps its strings in static storage.
        add_method(cls, g.name.c_str(), kGateEntries[i], signature_doc(g.signature, core::gate_info(g.kind).doc));
    }
    add_method(cls, "measure", &entry<&measure>,
               signature_doc("measure($self, qubit, cbit)",
                             "Measures `qubit` into classical bit `cbit`; the register grows to cover `cbit`."));
    add_method(cls, "measure_all", &entry<&measure_all>,
               signature_doc("measure_all($self)",
                             "Measures every qubit q into classical bit q; the register becomes one bit per qubit."));
    // Conversion methods are added here, between measure_all and global_phase.
    register_circuit_conversions(cls);

    // global_phase: the setter converts before it borrows; deleting is refused
    // with the interpreter's classic wording.
    py::cpp_function getter(
        [](py::handle self_obj) {
            PyCircuit& self = self_of(self_obj.ptr());
            // Reading the phase takes only a shared borrow.
            SharedBorrow hold(self.borrow);
            return self.circuit.global_phase();
        },
        py::is_method(cls), kGlobalPhaseGetDoc);
    py::cpp_function setter(
        [](py::handle self_obj, py::handle value) {
            PyCircuit& self = self_of(self_obj.ptr());
            // A conversion error is reported under the argument name lambda.
            const double phase = to_f64(value, "lambda");
            ExclusiveBorrow hold(self.borrow);
            self.circuit.set_global_phase(phase);
        },
        py::is_method(cls), kGlobalPhaseSetDoc);
    // Any delete raises AttributeError with that fixed message.
    py::cpp_function deleter([](py::handle) { raise(PyExc_AttributeError, "can't delete attribute"); },
                             py::is_method(cls));
    // The property is built from the builtin property type so it can carry getter, setter, deleter
    // and docstring together.
    cls.attr("global_phase") =
        py::module_::import("builtins").attr("property")(getter, setter, deleter, kGlobalPhaseGetDoc);

    add_method(cls, "add_noise", &entry<&add_noise>, signature_doc("add_noise($self, channel, qubit)", kAddNoiseDoc));
    add_method(cls, "reset", &entry<&reset>, signature_doc("reset($self, qubit)", kResetDoc));
    add_method(cls, "c_if_last", &entry<&c_if_last>, signature_doc("c_if_last($self, cbit_indices, value)", kCIfLastDoc));
    add_method(cls, "has_dynamic", &entry<&has_dynamic>, signature_doc("has_dynamic($self)", kHasDynamicDoc));
    add_method(cls, "add_if_else", &entry<&add_if_else>,
               signature_doc("add_if_else($self, cbit_indices, value, then_circuit, else_circuit=None)", kAddIfElseDoc));
    add_method(cls, "add_while_loop", &entry<&add_while_loop>,
               signature_doc("add_while_loop($self, cbit_indices, value, body_circuit, max_iters)", kAddWhileDoc));
    add_method(cls, "add_for_loop", &entry<&add_for_loop>,
               signature_doc("add_for_loop($self, iterations, body_circuit)", kAddForDoc));
    add_method(cls, "add_switch", &entry<&add_switch>, signature_doc("add_switch($self, cbit_indices, cases)", kAddSwitchDoc));
    add_method(cls, "instructions", &entry<&instructions>, signature_doc("instructions($self)", kInstructionsDoc));
    add_method(cls, "assign_parameters", &entry<&assign_parameters>,
               signature_doc("assign_parameters($self, values)", kAssignParametersDoc));
    cls.def_property_readonly(
        "parameters",
        [](py::handle self_obj) {
            // Each access builds fresh symbol expressions, one per parameter name, in
            // circuit.parameters() order.
            PyCircuit& self = self_of(self_obj.ptr());
            SharedBorrow hold(self.borrow);
            py::list out;
            for (const std::string& name : self.circuit.parameters())
                out.append(wrap_expr(simulator::ParamExpr::symbol(name)));
            return out;
        },
        kParametersDoc);
    // Exact: float bits, noise, control flow, global phase and parameters.
    cls.def(py::pickle(
        [](py::handle self_obj) {
            // The state is read under a shared borrow, so pickling leaves the circuit unchanged.
            PyCircuit& self = self_of(self_obj.ptr());
            SharedBorrow hold(self.borrow);
            return circuit_state(self.circuit);
        },
        [](const py::tuple& state) { return circuit_from_state(state); }));
    // Lets every pickle protocol use the state pair defined just above.
    pickle_at_every_protocol(cls);
}

}  // namespace lumo::bindings
