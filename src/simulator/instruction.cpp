/*
 * Renders instructions as the structured text used in messages, compares instruction trees field
 * by field, checks noise targets, and answers structural questions about instruction lists.
 * append_instruction and append_list call each other to descend into control-flow bodies, all
 * appending to one string that instruction_text and instruction_list_text start empty. Equality
 * first matches the variant alternative, then compares that alternative's fields, recursing
 * through == on bodies. nesting_depth and highest_named_cbit walk trees with explicit stacks
 * rather than recursion. register_value packs flagged classical bits into an integer for
 * conditions.
 */
#include "simulator/instruction.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/text_forms.hpp"

namespace lumo::simulator {

namespace {

// Writes "[0, 2, 5]" style lists; an empty span gives "[]".
void append_index_list(std::string& out, std::span<const std::size_t> items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(items[i]);
    }
    out += ']';
}

// Declared ahead because append_instruction and append_list recurse into each other.
void append_list(std::string& out, const InstructionList& list);

// The gate's text form, with the expressions of symbolic angles: Rx(2*theta + 0.1).
std::string gate_text(const ApplyGate& g) {
    // Without symbolic angles the gate's bound numbers are printed by the core text form.
    if (!g.angles) return core::gate_text(g.gate);
    const core::GateInfo& info = core::gate_info(g.gate.kind);
    std::string out(info.name);
    out += '(';
    // Only the first n_params of the four angle slots belong to this gate kind.
    for (std::size_t i = 0; i < info.n_params; ++i) {
        if (i) out += ", ";
        const ParamExpr& e = (*g.angles)[i];
        // Numeric slots print through debug_f64 and symbolic ones as their expression text, giving
        // forms like Rx(2*theta + 0.1).
        out += e.is_number() ? core::debug_f64(e.number()) : e.text();
    }
    out += ')';
    return out;
}

bool same_angles(const std::shared_ptr<const GateAngles>& a, const std::shared_ptr<const GateAngles>& b) {
    // Two null pointers are equal and one null is not; otherwise the arrays are compared, so
    // separate allocations holding equal expressions match.
    if (!a || !b) return !a && !b;
    return *a == *b;
}

void append_instruction(std::string& out, const Instruction& ins) {
    std::visit(Overloaded{
                   [&](const ApplyGate& g) {
                       out += "ApplyGate { gate: " + gate_text(g) + ", targets: ";
                       append_index_list(out, g.targets);
                       out += " }";
                   },
                   [&](const ApplyNoise& n) {
                       // One qubit keeps the form listings have always shown.
                       out += "ApplyNoise { channel: " + core::noise_text(n.channel);
                       // A single target prints as "target: 3", a longer list as "targets: [1,
                       // 2]".
                       if (n.targets.size() == 1) {
                           out += ", target: " + std::to_string(n.targets[0]);
                       } else {
                           out += ", targets: ";
                           append_index_list(out, n.targets);
                       }
                       out += " }";
                   },
                   [&](const Measure& m) {
                       out += "Measure { qubit: " + std::to_string(m.qubit) + ", cbit: " + std::to_string(m.cbit) +
                              " }";
                   },
                   [&](const MeasureAll&) { out += "MeasureAll"; },
                   [&](const Reset& r) { out += "Reset { qubit: " + std::to_string(r.qubit) + " }"; },
                   [&](const IfEq& c) {
                       out += "IfEq { cbit_indices: ";
                       append_index_list(out, c.cbit_indices);
                       out += ", value: " + std::to_string(c.value) + ", body: ";
                       // An IfEq body is one boxed instruction and prints without brackets, unlike
                       // the list bodies of the other blocks.
                       append_instruction(out, *c.body);
                       out += " }";
                   },
                   [&](const IfElse& c) {
                       out += "IfElse { cbit_indices: ";
                       append_index_list(out, c.cbit_indices);
                       out += ", value: " + std::to_string(c.value) + ", then_body: ";
                       append_list(out, c.then_body);
                       out += ", else_body: ";
                       // An absent else prints None and an empty one Some([]), so the text keeps
                       // the two distinct.
                       if (c.else_body) {
                           out += "Some(";
                           append_list(out, *c.else_body);
                           out += ')';
                       } else {
                           out += "None";
                       }
                       out += " }";
                   },
                   [&](const WhileLoop& w) {
                       out += "WhileLoop { cbit_indices: ";
                       append_index_list(out, w.cbit_indices);
                       out += ", value: " + std::to_string(w.value) + ", body: ";
                       append_list(out, w.body);
                       out += ", max_iters: " + std::to_string(w.max_iters) + " }";
                   },
                   [&](const ForLoop& f) {
                       out += "ForLoop { iterations: " + std::to_string(f.iterations) + ", body: ";
                       append_list(out, f.body);
                       out += " }";
                   },
                   [&](const Switch& s) {
                       out += "Switch { cbit_indices: ";
                       append_index_list(out, s.cbit_indices);
                       out += ", cases: [";
                       for (std::size_t i = 0; i < s.cases.size(); ++i) {
                           if (i) out += ", ";
                           out += '(';
                           // A default case has no value and prints None; others print Some(n).
                           out += s.cases[i].value ? "Some(" + std::to_string(*s.cases[i].value) + ")" : "None";
                           out += ", ";
                           append_list(out, s.cases[i].body);
                           out += ')';
                       }
                       out += "] }";
                   },
               },
               ins.node);
}

void append_list(std::string& out, const InstructionList& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        append_instruction(out, list[i]);
    }
    out += ']';
}

// Cases compare in order; optional values compare so a default case only equals another default
// case.
bool same_cases(const std::vector<SwitchCase>& a, const std::vector<SwitchCase>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].value != b[i].value || a[i].body != b[i].body) return false;
    }
    return true;
}

}  // namespace

std::string noise_targets_problem(const core::NoiseChannel& channel, std::span<const std::size_t> targets) {
    // Pairwise scan reports the first value found again at a later index, before the count is
    // checked: targets [1, 1] on a one-qubit channel report the repeat, not the count.
    for (std::size_t i = 0; i < targets.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (targets[i] == targets[j]) return "noise qubit " + std::to_string(targets[i]) + " is repeated";
    if (targets.size() != channel.n_qubits()) {
        return "a " + std::to_string(channel.n_qubits()) + "-qubit noise channel on " + std::to_string(targets.size()) +
               " qubits";
    }
    // An empty string means the targets fit the channel.
    return {};
}

bool operator==(const Instruction& a, const Instruction& b) {
    // Different alternatives are never equal; past this check std::get<V> on b cannot fail.
    if (a.node.index() != b.node.index()) return false;
    return std::visit(
        [&](const auto& x) -> bool {
            using V = std::decay_t<decltype(x)>;
            const V& y = std::get<V>(b.node);
            // The chain ends in a plain else, which can only be Switch, the one alternative not
            // tested before it.
            if constexpr (std::is_same_v<V, ApplyGate>)
                return x.gate == y.gate && x.targets == y.targets && same_angles(x.angles, y.angles);
            else if constexpr (std::is_same_v<V, ApplyNoise>) return x.channel == y.channel && x.targets == y.targets;
            else if constexpr (std::is_same_v<V, Measure>) return x.qubit == y.qubit && x.cbit == y.cbit;
            else if constexpr (std::is_same_v<V, MeasureAll>) return true;
            else if constexpr (std::is_same_v<V, Reset>) return x.qubit == y.qubit;
            else if constexpr (std::is_same_v<V, IfEq>)
                return x.cbit_indices == y.cbit_indices && x.value == y.value && *x.body == *y.body;
            else if constexpr (std::is_same_v<V, IfElse>)
                return x.cbit_indices == y.cbit_indices && x.value == y.value && x.then_body == y.then_body &&
                       x.else_body == y.else_body;
            else if constexpr (std::is_same_v<V, WhileLoop>)
                return x.cbit_indices == y.cbit_indices && x.value == y.value && x.body == y.body &&
                       x.max_iters == y.max_iters;
            else if constexpr (std::is_same_v<V, ForLoop>) return x.iterations == y.iterations && x.body == y.body;
            else return x.cbit_indices == y.cbit_indices && same_cases(x.cases, y.cases);
        },
        a.node);
}

const char* instruction_kind_name(InstructionKind kind) {
    switch (kind) {
        case InstructionKind::ApplyGate: return "ApplyGate";
        case InstructionKind::ApplyNoise: return "ApplyNoise";
        case InstructionKind::Measure: return "Measure";
        case InstructionKind::MeasureAll: return "MeasureAll";
        case InstructionKind::Reset: return "Reset";
        case InstructionKind::IfEq: return "IfEq";
        case InstructionKind::IfElse: return "IfElse";
        case InstructionKind::WhileLoop: return "WhileLoop";
        case InstructionKind::ForLoop: return "ForLoop";
        case InstructionKind::Switch: return "Switch";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

std::string instruction_text(const Instruction& instruction) {
    std::string out;
    append_instruction(out, instruction);
    return out;
}

std::string instruction_list_text(const InstructionList& list) {
    std::string out;
    append_list(out, list);
    return out;
}

// Example: indices [2, 0] over reg [1, 0, 1]: k = 0 reads reg[2] = 1 and sets bit 0, k = 1 reads
// reg[0] = 1 and sets bit 1, giving 3. Entries from k = 64 on are ORed onto bit k mod 64.
std::uint64_t register_value(std::span<const std::size_t> cbit_indices, std::span<const std::uint8_t> reg) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < cbit_indices.size(); ++k) {
        const std::size_t c = cbit_indices[k];
        // An index past the register's end reads as 0 rather than being rejected.
        if (c < reg.size() && reg[c] != 0) v |= std::uint64_t{1} << (k % 64);
    }
    return v;
}

// The stack holds pointers into the list, so the list must not change during the call; deep
// nesting grows the heap vector, not the call stack.
std::size_t nesting_depth(const InstructionList& list) {
    // Each pending instruction with the number of blocks around it.
    std::vector<std::pair<const Instruction*, std::size_t>> pending;
    for (const Instruction& ins : list) pending.emplace_back(&ins, 0);
    std::size_t deepest = 0;
    while (!pending.empty()) {
        const auto [ins, outer] = pending.back();
        pending.pop_back();
        // inner is the depth of anything inside a block held by this instruction.
        const std::size_t inner = outer + 1;
        auto enter = [&](const InstructionList& body) {
            // The depth is raised on entering a block even when its body is empty, so a ForLoop
            // with an empty body gives 1.
            deepest = std::max(deepest, inner);
            for (const Instruction& b : body) pending.emplace_back(&b, inner);
        };
        std::visit(Overloaded{
                       [&](const IfEq& b) {
                           deepest = std::max(deepest, inner);
                           // The IfEq body is one instruction and is pushed at the inner depth
                           // like a one-element list.
                           pending.emplace_back(&*b.body, inner);
                       },
                       [&](const IfElse& b) {
                           enter(b.then_body);
                           if (b.else_body) enter(*b.else_body);
                       },
                       [&](const WhileLoop& b) { enter(b.body); },
                       [&](const ForLoop& b) { enter(b.body); },
                       [&](const Switch& b) {
                           for (const SwitchCase& c : b.cases) enter(c.body);
                       },
                       [&](const auto&) {},
                   },
                   ins->node);
    }
    return deepest;
}

std::size_t terminal_measurements_start(std::span<const Instruction> instructions) {
    std::size_t start = instructions.size();
    // A final MeasureAll counts alone; Measure instructions before it are not included: [H,
    // Measure, MeasureAll] gives 2.
    if (start > 0 && instructions[start - 1].is<MeasureAll>()) return start - 1;
    while (start > 0 && instructions[start - 1].is<Measure>()) --start;
    return start;
}

std::optional<std::size_t> highest_named_cbit(const InstructionList& list, std::size_t n_qubits) {
    std::optional<std::size_t> highest;
    // The first bit noted sets highest; later ones keep the maximum.
    const auto note = [&](std::size_t cbit) { highest = highest ? std::max(*highest, cbit) : cbit; };
    const auto note_all = [&](const std::vector<std::size_t>& bits) {
        for (std::size_t b : bits) note(b);
    };
    // Each stack entry is a whole body list, so bodies are visited in no fixed order, which does
    // not matter for a maximum.
    std::vector<const InstructionList*> pending{&list};
    while (!pending.empty()) {
        const InstructionList& body = *pending.back();
        pending.pop_back();
        for (const Instruction& ins : body) {
            std::visit(Overloaded{
                           [&](const Measure& m) { note(m.cbit); },
                           [&](const MeasureAll&) {
                               // MeasureAll writes bits 0 to n_qubits - 1; with zero qubits it
                               // names no bit.
                               if (n_qubits != 0) note(n_qubits - 1);
                           },
                           // An IfEq body is a gate.
                           [&](const IfEq& b) { note_all(b.cbit_indices); },
                           [&](const IfElse& b) {
                               note_all(b.cbit_indices);
                               pending.push_back(&b.then_body);
                               if (b.else_body) pending.push_back(&*b.else_body);
                           },
                           [&](const WhileLoop& b) {
                               note_all(b.cbit_indices);
                               pending.push_back(&b.body);
                           },
                           [&](const ForLoop& b) { pending.push_back(&b.body); },
                           [&](const Switch& b) {
                               note_all(b.cbit_indices);
                               for (const SwitchCase& c : b.cases) pending.push_back(&c.body);
                           },
                           // Noise, reset and gates name no bit.
                           [](const auto&) {},
                       },
                       ins.node);
        }
    }
    return highest;
}

}  // namespace lumo::simulator
