/*
 * Builds and inspects circuits. Each builder validates its qubits, raises n_cbits to cover the
 * classical bits it names, and only then appends the instruction, so a refused call leaves the
 * circuit unchanged. The control-flow builders also bound how deeply blocks nest. Parameter
 * lookup, checking and binding all walk every gate through for_each_gate, reading the shared angle
 * list that symbolic gates carry. from_parts rebuilds a circuit around given parts, and is_dynamic
 * decides whether a top-level list needs shot-by-shot execution.
 */
#include "simulator/circuit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <type_traits>
#include <variant>

#include "core/errors.hpp"
#include "core/fault.hpp"
#include "core/text_forms.hpp"

namespace lumo::simulator {

using core::GateKind;

// With n_qubits_ of 0 every index faults. Callers check all their qubits before touching
// instructions_, which is what keeps a faulting call from leaving half an instruction behind.
void Circuit::check_qubit(std::size_t q) const {
    if (q >= n_qubits_) {
        core::fault("큐비트 인덱스 " + std::to_string(q) + "가 범위를 벗어남 (n_qubits=" + std::to_string(n_qubits_) +
                    ")");
    }
}

// Only the largest index matters: for {3, 7, 1}, n_cbits becomes at least 8. An empty list leaves
// the count as it is.
void Circuit::raise_cbits(std::span<const std::size_t> cbit_indices) {
    if (cbit_indices.empty()) return;
    raise_cbits_to(*std::max_element(cbit_indices.begin(), cbit_indices.end()));
}

// The largest index saturates instead of wrapping the count to 0, which would
// drop the measurement; a run then refuses the register as too large.
void Circuit::raise_cbits_to(std::size_t cbit) {
    // For cbit 4 the register needs 5 bits. The std::max means no builder but measure_all ever
    // lowers the count.
    const std::size_t needed = cbit == SIZE_MAX ? SIZE_MAX : cbit + 1;
    n_cbits_ = std::max(n_cbits_, needed);
}

// A body's bits count like top-level ones, or a for loop (which has no
// condition bits) would record nothing of what it measures.
void Circuit::raise_cbits_for(const InstructionList& body) {
    // When the body names no classical bit, the optional is empty and n_cbits stays unchanged.
    if (const auto cbit = highest_named_cbit(body, n_qubits_)) raise_cbits_to(*cbit);
}

// The qubit span is copied into a vector that the instruction owns, so the caller's storage may go
// away after the call.
Circuit& Circuit::add_gate(const core::Gate& gate, std::span<const std::size_t> qubits) {
    for (std::size_t q : qubits) check_qubit(q);
    instructions_.emplace_back(ApplyGate{gate, std::vector<std::size_t>(qubits.begin(), qubits.end())});
    return *this;
}

// Numeric angles fill gate.params at their own position, and symbolic ones leave that slot as the
// {} initialiser set it. The shared angle list is attached only when some angle is symbolic, so a
// non-null angles pointer means the gate still has parameters, which is the test has_parameters
// relies on.
Circuit& Circuit::add_gate(GateKind kind, const GateAngles& angles, std::span<const std::size_t> qubits) {
    core::Gate gate{kind, {}};
    bool symbolic = false;
    for (std::size_t i = 0; i < angles.size(); ++i) {
        if (angles[i].is_number()) gate.params[i] = angles[i].number();
        else symbolic = true;
    }
    for (std::size_t q : qubits) check_qubit(q);
    ApplyGate g{gate, std::vector<std::size_t>(qubits.begin(), qubits.end())};
    if (symbolic) g.angles = std::make_shared<const GateAngles>(angles);
    instructions_.emplace_back(std::move(g));
    return *this;
}

// Each LUMO_GATE entry expands to one builder definition. For example, 2 qubits and 0 angles give
// builder(std::size_t q0, std::size_t q1) calling add_gate(core::Gate{GateKind::kind, {}}, {q0,
// q1}). The empty angle list value-initialises params.
#define LUMO_QUBIT_VALUES_1 q0
#define LUMO_QUBIT_VALUES_2 q0, q1
#define LUMO_QUBIT_VALUES_3 q0, q1, q2
#define LUMO_ANGLE_VALUES_0
#define LUMO_ANGLE_VALUES_1 a0
#define LUMO_ANGLE_VALUES_2 a0, a1
#define LUMO_ANGLE_VALUES_3 a0, a1, a2
#define LUMO_ANGLE_VALUES_4 a0, a1, a2, a3
#define LUMO_GATE(kind, builder, qubits, angles)                                                                   \
    Circuit& Circuit::builder(LUMO_BUILDER_QUBITS_##qubits LUMO_BUILDER_ANGLES_##angles) {                       \
        return add_gate(core::Gate{GateKind::kind, {LUMO_ANGLE_VALUES_##angles}}, {LUMO_QUBIT_VALUES_##qubits}); \
    }
#include "core/gate_list.inc"
#undef LUMO_GATE

Circuit& Circuit::measure(std::size_t qubit, std::size_t cbit) {
    // The qubit is checked before the register is raised, so a refused measure leaves n_cbits as
    // it was.
    check_qubit(qubit);
    raise_cbits_to(cbit);
    instructions_.emplace_back(Measure{qubit, cbit});
    return *this;
}

Circuit& Circuit::measure_all() {
    // This replaces any larger count left by earlier measure calls or declared registers.
    n_cbits_ = n_qubits_;
    instructions_.emplace_back(MeasureAll{});
    return *this;
}

Circuit& Circuit::reset(std::size_t qubit) {
    check_qubit(qubit);
    instructions_.emplace_back(Reset{qubit});
    return *this;
}

Circuit& Circuit::add_noise(const core::NoiseChannel& channel, std::size_t qubit) {
    return add_noise(channel, std::vector<std::size_t>{qubit});
}

Circuit& Circuit::add_noise(const core::NoiseChannel& channel, std::vector<std::size_t> qubits) {
    for (std::size_t q : qubits) check_qubit(q);
    // The range check runs first, so an out-of-range qubit faults with that message rather than
    // the channel's. An empty string from noise_targets_problem means the targets fit.
    if (const std::string why = noise_targets_problem(channel, qubits); !why.empty()) core::fault("add_noise: " + why);
    instructions_.emplace_back(ApplyNoise{channel, std::move(qubits)});
    return *this;
}

Circuit& Circuit::c_if_last(std::vector<std::size_t> cbit_indices, std::uint64_t value) {
    // All three refusals come before any change, including the raise of n_cbits below.
    if (cbit_indices.empty()) core::fault("c_if_last: cbit_indices 가 비어 있을 수 없습니다");
    if (cbit_indices.size() > 64) {
        core::fault("c_if_last: cbit_indices 길이가 64 를 초과 (" + std::to_string(cbit_indices.size()) +
                    "). u64 packing 한계.");
    }
    if (instructions_.empty()) core::fault("c_if_last: 회로가 비어 있어 wrap 할 게이트가 없습니다");
    // Checked in place so that a refused call keeps the instruction.
    Instruction& last = instructions_.back();
    if (!last.is<ApplyGate>()) {
        core::fault("c_if_last: 마지막 instruction 이 ApplyGate 가 아닙니다: " + instruction_text(last));
    }
    raise_cbits(cbit_indices);
    // The IfEq is built around the moved-out gate before the assignment overwrites the same slot,
    // so the slot never holds a half-moved instruction.
    last = Instruction(IfEq{std::move(cbit_indices), value, Box<Instruction>(std::move(last))});
    return *this;
}

Circuit& Circuit::add_if_else(std::vector<std::size_t> cbit_indices, std::uint64_t value, InstructionList then_body,
                              std::optional<InstructionList> else_body) {
    // The deeper of the two branches decides; a missing else counts as depth 0.
    check_nesting("add_if_else",
                  std::max(nesting_depth(then_body), else_body ? nesting_depth(*else_body) : std::size_t{0}));
    raise_cbits(cbit_indices);
    raise_cbits_for(then_body);
    if (else_body) raise_cbits_for(*else_body);
    instructions_.emplace_back(IfElse{std::move(cbit_indices), value, std::move(then_body), std::move(else_body)});
    return *this;
}

Circuit& Circuit::add_while_loop(std::vector<std::size_t> cbit_indices, std::uint64_t value, InstructionList body,
                                 std::size_t max_iters) {
    check_nesting("add_while_loop", nesting_depth(body));
    raise_cbits(cbit_indices);
    raise_cbits_for(body);
    instructions_.emplace_back(WhileLoop{std::move(cbit_indices), value, std::move(body), max_iters});
    return *this;
}

Circuit& Circuit::add_for_loop(std::size_t iterations, InstructionList body) {
    check_nesting("add_for_loop", nesting_depth(body));
    raise_cbits_for(body);
    instructions_.emplace_back(ForLoop{iterations, std::move(body)});
    return *this;
}

Circuit& Circuit::add_switch(std::vector<std::size_t> cbit_indices, std::vector<SwitchCase> cases) {
    std::size_t deepest = 0;
    // With no cases, the depth is 0 and the switch itself is the only level.
    for (const SwitchCase& c : cases) deepest = std::max(deepest, nesting_depth(c.body));
    check_nesting("add_switch", deepest);
    raise_cbits(cbit_indices);
    for (const SwitchCase& c : cases) raise_cbits_for(c.body);
    instructions_.emplace_back(Switch{std::move(cbit_indices), std::move(cases)});
    return *this;
}

// Copying, running and freeing a circuit recurse once per level of blocks, so
// the depth is bounded where the blocks are made; a thousand levels stay far
// from any thread's stack limit.
void Circuit::check_nesting(const char* op, std::size_t body_depth) {
    // The new block adds one level to its body. With kMaxNesting at 1000, a body 999 levels deep
    // is accepted and one 1000 deep is refused. This is a UserError, not a fault.
    if (body_depth + 1 > kMaxNesting) {
        throw core::UserError(std::string(op) + ": control-flow blocks nest deeper than " +
                              std::to_string(kMaxNesting) + " levels");
    }
}

namespace {

// Calls fn(ApplyGate&) for every gate, bodies included; List may be const.
template <class List, class Fn>
void for_each_gate(List&& list, Fn& fn) {
    // fn is taken by reference, so whatever its lambda accumulates survives the recursion.
    // Measure, Reset, noise and any other node kind are skipped.
    for (auto& ins : list) {
        std::visit(
            [&](auto& node) {
                using V = std::remove_cvref_t<decltype(node)>;
                if constexpr (std::is_same_v<V, ApplyGate>) {
                    fn(node);
                } else if constexpr (std::is_same_v<V, IfEq>) {
                    // An IfEq holds a single boxed instruction; a one-element span lets the same
                    // recursion walk it.
                    for_each_gate(std::span(&*node.body, 1), fn);
                } else if constexpr (std::is_same_v<V, IfElse>) {
                    for_each_gate(node.then_body, fn);
                    if (node.else_body) for_each_gate(*node.else_body, fn);
                } else if constexpr (std::is_same_v<V, WhileLoop> || std::is_same_v<V, ForLoop>) {
                    for_each_gate(node.body, fn);
                } else if constexpr (std::is_same_v<V, Switch>) {
                    for (auto& c : node.cases) for_each_gate(c.body, fn);
                }
            },
            ins.node);
    }
}

// {"a", "b"} gives "a, b", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

}  // namespace

std::vector<std::string> Circuit::parameters() const {
    // The set removes names that occur in several gates before natural_sorted orders them.
    std::set<std::string> names;
    auto collect = [&](const ApplyGate& g) {
        if (g.angles)
            for (const ParamExpr& e : *g.angles) e.collect_symbols(names);
    };
    for_each_gate(instructions_, collect);
    return natural_sorted(names);
}

bool Circuit::has_parameters() const {
    bool found = false;
    // This tests only the pointer, which add_gate and assign_parameters keep null once every angle
    // is a number.
    auto look = [&](const ApplyGate& g) { found = found || g.angles != nullptr; };
    for_each_gate(instructions_, look);
    return found;
}

Circuit Circuit::assign_parameters(const std::map<std::string, double>& values) const {
    const std::vector<std::string> known = parameters();
    // Every name and value is validated before any copy is made, so a bad map throws without
    // building anything. An empty map yields a copy with the same parameters.
    for (const auto& [name, value] : values) {
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            throw core::UserError("unknown parameter '" + name + "' (the circuit's parameters: " +
                                  (known.empty() ? std::string("none") : joined(known)) + ")");
        }
        if (!std::isfinite(value)) {
            throw core::UserError("parameter '" + name + "' has the non-finite value " + core::debug_f64(value));
        }
    }
    // The angle lists are shared_ptr to const, so the copy starts out sharing them. bind replaces
    // its own pointers instead of writing through them, which leaves *this untouched.
    Circuit out(*this);
    auto bind = [&](ApplyGate& g) {
        if (!g.angles) return;
        GateAngles angles = *g.angles;
        bool symbolic = false;
        for (std::size_t i = 0; i < angles.size(); ++i) {
            // Substitution always starts from the original expression, never from the partly bound
            // copy.
            const ParamExpr& before = (*g.angles)[i];
            if (before.is_number()) continue;
            angles[i] = before.substitute(values);
            if (!angles[i].is_number()) {
                symbolic = true;
                continue;
            }
            if (!std::isfinite(angles[i].number())) {
                // The message lists every symbol of the failing angle with its given value, and
                // names the first in set order as the parameter.
                std::set<std::string> names;
                before.collect_symbols(names);
                std::string at;
                for (const std::string& n : names) {
                    if (!at.empty()) at += ", ";
                    at += n + "=" + core::debug_f64(values.at(n));
                }
                throw core::UserError("the angle " + before.text() + " of " +
                                      std::string(core::gate_info(g.gate.kind).name) + " is " +
                                      core::debug_f64(angles[i].number()) + " at " + at + " (parameter " +
                                      *names.begin() + ")");
            }
            g.gate.params[i] = angles[i].number();
        }
        // Once every angle is numeric, the pointer is dropped and the gate becomes a plain one
        // that parameters() no longer sees.
        if (symbolic) g.angles = std::make_shared<const GateAngles>(angles);
        else g.angles = nullptr;
    };
    for_each_gate(out.instructions_, bind);
    return out;
}

void Circuit::require_bound(std::string_view what) const {
    const std::vector<std::string> names = parameters();
    if (names.empty()) return;
    throw core::UserError(std::string(what) + ": the circuit has unbound parameters: " + joined(names) +
                          " (bind them with assign_parameters or run(..., parameters={...}))");
}

Circuit Circuit::from_parts(std::size_t n_qubits, std::size_t n_cbits, double global_phase,
                            InstructionList instructions, std::vector<CregDeclaration> registers) {
    // The parts bypass the builders: only the nesting depth and the qubits of top-level gates,
    // noise, Measure and Reset are checked. Control-flow bodies and MeasureAll are not checked.
    // n_cbits is taken exactly as given.
    check_nesting("Circuit", nesting_depth(instructions));
    Circuit out(n_qubits);
    // The parts come from outside (a pickle): a bad index is the caller's error.
    const auto check = [&](std::size_t q) {
        if (q >= n_qubits) {
            throw core::UserError("Circuit: qubit index " + std::to_string(q) + " out of range (n_qubits=" +
                                  std::to_string(n_qubits) + ")");
        }
    };
    for (const Instruction& ins : instructions) {
        std::visit(Overloaded{
                       [&](const ApplyGate& g) {
                           for (std::size_t q : g.targets) check(q);
                       },
                       [&](const ApplyNoise& n) {
                           for (std::size_t q : n.targets) check(q);
                           if (const std::string why = noise_targets_problem(n.channel, n.targets); !why.empty())
                               throw core::UserError("Circuit: " + why);
                       },
                       [&](const Measure& m) { check(m.qubit); },
                       [&](const Reset& r) { check(r.qubit); },
                       [](const auto&) {},
                   },
                   ins.node);
    }
    out.n_cbits_ = n_cbits;
    out.global_phase_ = global_phase;
    out.instructions_ = std::move(instructions);
    out.cregs_ = std::move(registers);
    return out;
}

// For example, [H, MeasureAll] is static, while [Measure, H], [Measure, MeasureAll] and
// [MeasureAll, H] are all dynamic. A Reset or any control-flow node returns true at once, so
// bodies are never inspected.
bool Circuit::is_dynamic(std::span<const Instruction> instructions) {
    bool seen_measure = false;
    for (std::size_t i = 0; i < instructions.size(); ++i) {
        const Instruction& ins = instructions[i];
        switch (ins.kind()) {
            case InstructionKind::ApplyGate:
            case InstructionKind::ApplyNoise:
                if (seen_measure) return true;
                break;
            case InstructionKind::Measure:
                seen_measure = true;
                break;
            case InstructionKind::MeasureAll:
                if (seen_measure || i + 1 != instructions.size()) return true;
                break;
            default:
                return true;
        }
    }
    return false;
}

}  // namespace lumo::simulator
