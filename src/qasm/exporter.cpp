#include "qasm/exporter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "core/fault.hpp"
#include "core/gates.hpp"
#include "core/noise.hpp"
#include "core/text_forms.hpp"
#include "simulator/instruction.hpp"

namespace lumo::qasm {
namespace {

using simulator::Instruction;

// Shortest round-trip digits without an exponent, so the value reads back
// exactly.
std::string fmt_param(double x) { return core::plain_f64(x); }

void append_qubit(std::string& out, std::size_t q) {
    out += "q[";
    out += std::to_string(q);
    out += ']';
}

// "name(p0,p1,...) " with the parameters as written by angle_texts.
void call_head(std::string& out, std::string_view name, std::span<const std::string> params) {
    out += name;
    out += '(';
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i != 0) out += ',';
        out += params[i];
    }
    out += ") ";
}

// OpenQASM has no literal for NaN or infinity, inside expressions either.
bool numbers_finite(const simulator::ParamExpr& e) {
    using Op = simulator::ParamExpr::Op;
    if (e.is_number()) return std::isfinite(e.number());
    if (e.op() == Op::Symbol) return true;
    if (!numbers_finite(e.lhs())) return false;
    return e.op() < Op::Add || e.op() > Op::Pow || numbers_finite(e.rhs());
}

// Each angle in the plain form, or its expression over input parameters.
std::array<std::string, 4> angle_texts(const simulator::ApplyGate& g) {
    std::array<std::string, 4> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (g.angles && !(*g.angles)[i].is_number()) {
            const simulator::ParamExpr& e = (*g.angles)[i];
            if (!numbers_finite(e)) {
                throw core::UserError("QASM export: the angle " + e.text() +
                                      " holds a non-finite number, which OpenQASM cannot write");
            }
            out[i] = e.text(true);
        } else {
            out[i] = fmt_param(g.gate.params[i]);
        }
    }
    return out;
}

// The gate's library spelling, its angles and its qubits; a 3.0 spelling may
// take more angles than the gate has (cu3 is written as cu with gamma 0).
void write_gate_call(std::string& out, const simulator::ApplyGate& g, bool version3) {
    const core::GateInfo& info = core::gate_info(g.gate.kind);
    std::vector<std::string> params(version3 ? info.qasm3_params : info.n_params, fmt_param(0.0));
    const std::array<std::string, 4> p = angle_texts(g);
    std::copy_n(p.begin(), info.n_params, params.begin());
    const std::string_view name = version3 ? info.qasm3 : info.qasm2;
    // A gate outside the version's standard library has no spelling there.
    if (name.empty()) {
        throw core::UserError("QASM export: " + core::gate_text(g.gate) + " has no OpenQASM " +
                              (version3 ? "3.0" : "2.0") + " form");
    }
    if (params.empty()) {
        out += name;
        out += ' ';
    } else {
        call_head(out, name, params);
    }
    for (std::size_t i = 0; i < g.targets.size(); ++i) {
        if (i != 0) out += ',';
        append_qubit(out, g.targets[i]);
    }
    out += ";\n";
}

std::string index_list_text(const std::vector<std::size_t>& indices) {
    std::string s = "[";
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (i != 0) s += ", ";
        s += std::to_string(indices[i]);
    }
    s += ']';
    return s;
}

[[noreturn]] void refuse(std::string message) { throw core::UserError("QASM export: " + std::move(message)); }

void require_version3(bool version3, const char* feature) {
    if (!version3) {
        throw core::UserError(std::string("QASM 2.0 doesn't support ") + feature + "; use to_qasm(\"3.0\")");
    }
}

// The builders only ever wrap a gate; a hand-made list may hold anything.
const simulator::ApplyGate* if_body_gate(const simulator::IfEq& e) {
    const auto* g = e.body->get_if<simulator::ApplyGate>();
    if (g == nullptr) {
        core::fault("QASM export: IfEq.body 는 단일 ApplyGate 이어야 합니다 (got " +
                    simulator::instruction_text(*e.body) + ")");
    }
    return g;
}

// Words the text written here uses, which no declared name may shadow.
constexpr std::string_view kTaken[] = {
    "q",     "c",     "pi",   "sin",  "cos",    "tan",    "exp",     "ln",    "sqrt", "input",
    "float", "qubit", "bit",  "int",  "if",     "else",   "for",     "while", "in",   "switch",
    "case",  "default", "measure", "reset", "gate", "include", "barrier", "opaque", "box", "def",
    "qreg",  "creg",  "U",    "CX",   "OPENQASM"};

bool is_identifier(std::string_view name) {
    bool ok = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
    for (const char ch : name) ok = ok && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_');
    return ok;
}

bool is_taken_word(std::string_view name) {
    for (const std::string_view taken : kTaken) {
        if (name == taken) return true;
    }
    return false;
}

// The classical bits as registers whose boundaries follow the conditions, so
// that every condition compares exactly one whole register. One register
// covering every bit is written c, as a circuit with a single register reads
// best; several are c0, c1, ... in bit order.
//
// A circuit read from OpenQASM keeps its declared registers, names and widths,
// whenever every condition reads one whole register or (3.0) one bit of one.
class CregLayout {
public:
    CregLayout(const simulator::Circuit& circuit, bool version3, const std::vector<std::string>& inputs)
        : n_qubits_(circuit.n_qubits()), n_cbits_(circuit.n_cbits()) {
        width_ = n_cbits_;
        visit(circuit.instructions(), version3);
        if (use_declared(circuit.classical_registers(), version3, inputs)) return;
        // Boundaries: 0, the width and both ends of every condition.
        std::map<std::size_t, const Condition*> cuts;
        cuts.emplace(0, nullptr);
        cuts.emplace(width_, nullptr);
        for (const Condition& c : conditions_) {
            cuts.emplace(c.first, &c);
            cuts.emplace(c.first + c.bits->size(), &c);
        }
        for (const Condition& c : conditions_) {
            const auto inside = cuts.upper_bound(c.first);
            if (inside->first < c.first + c.bits->size()) {
                // Never 0 or the width, so always another condition's end.
                const Condition& other = *inside->second;
                refuse(std::string(c.kind) + " cbit_indices " + index_list_text(*c.bits) + " and " + other.kind +
                       " cbit_indices " + index_list_text(*other.bits) +
                       " overlap; no layout of classical registers expresses both");
            }
        }
        for (const auto& cut : cuts) {
            if (cut.first < width_) starts_.push_back(cut.first);
        }
        for (std::size_t r = 0; r < starts_.size(); ++r) {
            sizes_.push_back((r + 1 < starts_.size() ? starts_[r + 1] : width_) - starts_[r]);
            std::string name = "c";
            if (starts_.size() != 1) name += std::to_string(r);
            names_.push_back(std::move(name));
        }
    }

    void write_declarations(std::string& out, bool version3) const {
        for (std::size_t r = 0; r < starts_.size(); ++r) {
            const std::string size = std::to_string(sizes_[r]);
            if (version3) out += "bit[" + size + "] " + names_[r] + ";\n";
            else out += "creg " + names_[r] + "[" + size + "];\n";
        }
    }

    // What a condition compares: a whole register, or one bit of a declared
    // one ("c[1]"), which only 3.0 writes.
    std::string register_of(const std::vector<std::size_t>& bits) const {
        if (starts_.empty()) return "c";
        const std::size_t r = index_of(bits.empty() ? 0 : bits.front());
        if (bits.size() == 1 && sizes_[r] != 1) return bit_ref(bits.front());
        return names_[r];
    }

    // "name[offset]" of one bit.
    std::string bit_ref(std::size_t bit) const {
        const std::size_t r = index_of(bit);
        return names_[r] + "[" + std::to_string(bit - starts_[r]) + "]";
    }

private:
    struct Condition {
        const char* kind;
        const std::vector<std::size_t>* bits;
        std::size_t first;
    };

    // The last register starting at or before the bit: a register of size 0
    // declared at the same place comes before the one holding the bit.
    std::size_t index_of(std::size_t bit) const {
        const auto it = std::upper_bound(starts_.begin(), starts_.end(), bit);
        return static_cast<std::size_t>(it - starts_.begin()) - 1;
    }

    // The declared registers, and one more for the bits added after them,
    // when their names are free and every condition reads what they offer.
    bool use_declared(const std::vector<simulator::CregDeclaration>& declared, bool version3,
                      const std::vector<std::string>& inputs) {
        if (declared.empty()) return false;
        std::vector<std::size_t> starts;
        std::vector<std::size_t> sizes;
        std::vector<std::string> names;
        std::size_t total = 0;
        for (const simulator::CregDeclaration& r : declared) {
            const bool clash = std::find(names.begin(), names.end(), r.name) != names.end() ||
                               std::find(inputs.begin(), inputs.end(), r.name) != inputs.end();
            if (!is_identifier(r.name) || (is_taken_word(r.name) && r.name != "c") || clash) return false;
            if (r.size > width_ - total) return false;
            starts.push_back(total);
            sizes.push_back(r.size);
            names.push_back(r.name);
            total += r.size;
        }
        if (total < width_) {
            std::string extra = "c";
            for (std::size_t k = 0; std::find(names.begin(), names.end(), extra) != names.end(); ++k) {
                extra = "c";
                extra += std::to_string(k);
            }
            starts.push_back(total);
            sizes.push_back(width_ - total);
            names.push_back(extra);
        }
        starts_ = std::move(starts);
        sizes_ = std::move(sizes);
        names_ = std::move(names);
        for (const Condition& c : conditions_) {
            const std::size_t r = index_of(c.first);
            const bool whole = c.first == starts_[r] && c.bits->size() == sizes_[r];
            const bool one_bit = version3 && c.bits->size() == 1 && std::string_view(c.kind) != "Switch";
            if (!whole && !one_bit) {
                starts_.clear();
                sizes_.clear();
                names_.clear();
                return false;
            }
        }
        return true;
    }

    // A bit beyond the count, at any depth, is one measure_all dropped from
    // the register (the builders cover every bit a body names); read back,
    // the text would make the register longer again.
    void cover(std::size_t bit, const Instruction& instruction) {
        if (bit >= n_cbits_) {
            refuse(simulator::instruction_text(instruction) + " names classical bit " + std::to_string(bit) +
                   ", beyond the " + std::to_string(n_cbits_) +
                   " classical bits measure_all left; an OpenQASM register cannot drop it");
        }
        if (bit == SIZE_MAX) refuse("classical bit " + std::to_string(bit) + " is beyond any register size");
        width_ = std::max(width_, bit + 1);
    }

    // A condition reads bits[k] as bit k of the value, so only consecutive
    // ascending bits are one register. Its value must fit the register too,
    // or the importer refuses the text.
    void condition(const char* kind, const std::vector<std::size_t>& bits, std::optional<std::uint64_t> value,
                   const Instruction& instruction) {
        if (bits.empty()) return;
        for (std::size_t k = 0; k < bits.size(); ++k) {
            if (bits[k] != bits[0] + k) {
                refuse(std::string(kind) + " cbit_indices " + index_list_text(bits) +
                       " are not consecutive ascending bits; no classical register expresses them");
            }
        }
        if (value && bits.size() < 64 && *value >> bits.size() != 0) {
            refuse(std::string(kind) + " value " + std::to_string(*value) + " does not fit its " +
                   std::to_string(bits.size()) + " cbit_indices " + index_list_text(bits));
        }
        cover(bits.back(), instruction);
        conditions_.push_back(Condition{kind, &bits, bits[0]});
    }

    // Every bit the text names, bodies included.
    void visit(std::span<const Instruction> instructions, bool version3) {
        using namespace simulator;
        for (const Instruction& instruction : instructions) {
            const Instruction& in = instruction;
            std::visit(Overloaded{
                           [&](const Measure& m) { cover(m.cbit, in); },
                           [&](const MeasureAll&) {
                               if (n_qubits_ != 0) cover(n_qubits_ - 1, in);
                           },
                           [&](const IfEq& e) {
                               if_body_gate(e);
                               condition("IfEq", e.cbit_indices, e.value, in);
                           },
                           [&](const IfElse& e) {
                               require_version3(version3, "block-form if/else");
                               condition("IfElse", e.cbit_indices, e.value, in);
                               visit(e.then_body, true);
                               if (e.else_body) visit(*e.else_body, true);
                           },
                           [&](const WhileLoop& w) {
                               require_version3(version3, "while loop");
                               condition("WhileLoop", w.cbit_indices, std::nullopt, in);
                               visit(w.body, true);
                           },
                           [&](const ForLoop& f) {
                               require_version3(version3, "for loop");
                               visit(f.body, true);
                           },
                           [&](const Switch& sw) {
                               require_version3(version3, "switch");
                               condition("Switch", sw.cbit_indices, std::nullopt, in);
                               for (const SwitchCase& c : sw.cases) visit(c.body, true);
                           },
                           [](const auto&) {},
                       },
                       instruction.node);
        }
    }

    std::size_t n_qubits_;
    std::size_t n_cbits_;
    std::size_t width_ = 0;
    std::vector<Condition> conditions_;
    std::vector<std::size_t> starts_;
    std::vector<std::size_t> sizes_;
    std::vector<std::string> names_;
};

void write_measure(std::string& out, const CregLayout& cregs, std::size_t qubit, std::size_t bit, bool version3) {
    if (version3) {
        out += cregs.bit_ref(bit);
        out += " = measure ";
        append_qubit(out, qubit);
        out += ";\n";
    } else {
        out += "measure ";
        append_qubit(out, qubit);
        out += " -> ";
        out += cregs.bit_ref(bit);
        out += ";\n";
    }
}

// OpenQASM has no literal for NaN or infinity.
void require_finite(const Instruction& instruction, const core::Gate& gate) {
    for (std::size_t i = 0; i < gate.n_params(); ++i) {
        if (!std::isfinite(gate.params[i])) {
            refuse(simulator::instruction_text(instruction) + " has a non-finite parameter, which OpenQASM cannot write");
        }
    }
}

// A gate with fewer targets than qubits can only come from a hand-built
// instruction list; refuse it rather than read past the list.
void require_arity(const Instruction& instruction, const simulator::ApplyGate& g) {
    const std::size_t need = g.gate.n_qubits();
    if (g.targets.size() != need) {
        core::fault("QASM export: " + simulator::instruction_text(instruction) + " has " +
                    std::to_string(g.targets.size()) + " targets, the gate needs " + std::to_string(need));
    }
}

void write_condition_head(std::string& out, const CregLayout& cregs, const char* keyword,
                          const std::vector<std::size_t>& bits, std::uint64_t value) {
    out += keyword;
    out += " (";
    out += cregs.register_of(bits);
    out += " == ";
    out += std::to_string(value);
    out += ") ";
}

void write_body_slice(std::string& out, const CregLayout& cregs, std::span<const Instruction> instructions,
                      std::size_t n_qubits, bool version3) {
    using namespace simulator;
    // A block's body after its opening "{" line; bodies are always 3.0.
    auto block_body = [&](std::span<const Instruction> body) {
        write_body_slice(out, cregs, body, n_qubits, true);
        out += "}\n";
    };
    for (const Instruction& instruction : instructions) {
        std::visit(
            Overloaded{
                [&](const ApplyGate& g) {
                    require_arity(instruction, g);
                    require_finite(instruction, g.gate);
                    write_gate_call(out, g, version3);
                },
                [&](const ApplyNoise& n) {
                    out += "// morva-sim noise: ";
                    out += core::noise_text(n.channel);
                    out += " on ";
                    for (std::size_t i = 0; i < n.targets.size(); ++i) {
                        if (i > 0) out += ',';
                        append_qubit(out, n.targets[i]);
                    }
                    out += '\n';
                },
                [&](const Measure& m) { write_measure(out, cregs, m.qubit, m.cbit, version3); },
                [&](const MeasureAll&) {
                    for (std::size_t i = 0; i < n_qubits; ++i) write_measure(out, cregs, i, i, version3);
                },
                [&](const Reset& r) {
                    out += "reset ";
                    append_qubit(out, r.qubit);
                    out += ";\n";
                },
                [&](const IfEq& e) {
                    const ApplyGate* g = if_body_gate(e);
                    require_arity(*e.body, *g);
                    require_finite(*e.body, g->gate);
                    write_condition_head(out, cregs, "if", e.cbit_indices, e.value);
                    write_gate_call(out, *g, version3);
                },
                [&](const IfElse& e) {
                    require_version3(version3, "block-form if/else");
                    write_condition_head(out, cregs, "if", e.cbit_indices, e.value);
                    out += "{\n";
                    block_body(e.then_body);
                    if (e.else_body) {
                        out += "else {\n";
                        block_body(*e.else_body);
                    }
                },
                [&](const WhileLoop& w) {
                    require_version3(version3, "while loop");
                    // max_iters has no OpenQASM form.
                    write_condition_head(out, cregs, "while", w.cbit_indices, w.value);
                    out += "{\n";
                    block_body(w.body);
                },
                [&](const ForLoop& f) {
                    require_version3(version3, "for loop");
                    if (f.iterations == 0) return;
                    out += "for int _ in [0:";
                    out += std::to_string(f.iterations - 1);
                    out += "] {\n";
                    block_body(f.body);
                },
                [&](const Switch& s) {
                    require_version3(version3, "switch");
                    out += "switch (" + cregs.register_of(s.cbit_indices) + ") {\n";
                    for (const SwitchCase& c : s.cases) {
                        if (c.value) {
                            out += "case ";
                            out += std::to_string(*c.value);
                            out += " {\n";
                        } else {
                            out += "default {\n";
                        }
                        block_body(c.body);
                    }
                    out += "}\n";
                },
            },
            instruction.node);
    }
}

// A parameter becomes an input declaration, so its name must read back as
// that identifier and not as a keyword or one of the registers written here.
void require_identifier(const std::string& name) {
    bool ok = is_identifier(name) && !is_taken_word(name);
    // c0, c1, ...: the classical registers of a layout with several.
    if (ok && name.size() > 1 && name[0] == 'c' &&
        name.find_first_not_of("0123456789", 1) == std::string::npos) {
        ok = false;
    }
    if (!ok) refuse("parameter name " + core::quote_str(name) + " is not an OpenQASM identifier free for an input");
}

}  // namespace

std::string circuit_to_qasm(const lumo::simulator::Circuit& circuit, bool version3) {
    const std::vector<std::string> inputs = circuit.parameters();
    if (!version3 && !inputs.empty()) {
        throw core::UserError("QASM 2.0 has no input parameters; the circuit has unbound parameters: " +
                              [&] {
                                  std::string names;
                                  for (const std::string& n : inputs) names += (names.empty() ? "" : ", ") + n;
                                  return names;
                              }() +
                              " (bind them with assign_parameters, or use to_qasm(\"3.0\"))");
    }
    for (const std::string& name : inputs) require_identifier(name);
    const CregLayout cregs(circuit, version3, inputs);
    // Negative zero is no phase; NaN is not equal to zero and is written, but
    // only 2.0's comment can hold it.
    const double phase = circuit.global_phase();
    if (version3 && !std::isfinite(phase)) refuse("global_phase " + fmt_param(phase) + " has no OpenQASM form");
    std::string out;
    if (version3) {
        out += "OPENQASM 3.0;\ninclude \"stdgates.inc\";\n";
        for (const std::string& name : inputs) out += "input float[64] " + name + ";\n";
        out += "qubit[" + std::to_string(circuit.n_qubits()) + "] q;\n";
    } else {
        out += "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n";
        out += "qreg q[" + std::to_string(circuit.n_qubits()) + "];\n";
    }
    cregs.write_declarations(out, version3);
    if (!(phase == 0.0)) {
        if (version3) out += "gphase(" + fmt_param(phase) + ");\n";
        else out += "// global_phase: " + fmt_param(phase) + "\n";
    }
    write_body_slice(out, cregs, circuit.instructions(), circuit.n_qubits(), version3);
    return out;
}

}  // namespace lumo::qasm
