#include "qasm/exporter.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/fault.hpp"
#include "core/gates.hpp"
#include "core/noise.hpp"
#include "core/text_forms.hpp"
#include "simulator/instruction.hpp"

namespace lumo::qasm {
namespace {

using core::GateKind;
using simulator::Instruction;

// Shortest round-trip digits without an exponent, so the value reads back
// exactly.
std::string fmt_param(double x) { return core::plain_f64(x); }

void append_qubit(std::string& out, std::size_t q) {
    out += "q[";
    out += std::to_string(q);
    out += ']';
}

void mono(std::string& out, std::string_view name, std::size_t q) {
    out += name;
    out += ' ';
    append_qubit(out, q);
    out += ";\n";
}

void two(std::string& out, std::string_view name, std::size_t a, std::size_t b) {
    out += name;
    out += ' ';
    append_qubit(out, a);
    out += ',';
    append_qubit(out, b);
    out += ";\n";
}

void three(std::string& out, std::string_view name, std::size_t a, std::size_t b, std::size_t c) {
    out += name;
    out += ' ';
    append_qubit(out, a);
    out += ',';
    append_qubit(out, b);
    out += ',';
    append_qubit(out, c);
    out += ";\n";
}

// "name(p0,p1,...) " with the parameters in the plain form.
void call_head(std::string& out, std::string_view name, std::span<const double> params) {
    out += name;
    out += '(';
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i != 0) out += ',';
        out += fmt_param(params[i]);
    }
    out += ") ";
}

void param1(std::string& out, std::string_view name, double p, std::size_t q) {
    const double params[] = {p};
    call_head(out, name, params);
    append_qubit(out, q);
    out += ";\n";
}

void two_param1(std::string& out, std::string_view name, double p, std::size_t a, std::size_t b) {
    const double params[] = {p};
    call_head(out, name, params);
    append_qubit(out, a);
    out += ',';
    append_qubit(out, b);
    out += ";\n";
}

void write_gate_call(std::string& out, const core::Gate& gate, std::span<const std::size_t> t, bool version3) {
    const auto& p = gate.params;
    switch (gate.kind) {
        case GateKind::H: return mono(out, "h", t[0]);
        case GateKind::X: return mono(out, "x", t[0]);
        case GateKind::Y: return mono(out, "y", t[0]);
        case GateKind::Z: return mono(out, "z", t[0]);
        case GateKind::S: return mono(out, "s", t[0]);
        case GateKind::Sdg: return mono(out, "sdg", t[0]);
        case GateKind::T: return mono(out, "t", t[0]);
        case GateKind::Tdg: return mono(out, "tdg", t[0]);
        case GateKind::Sx: return mono(out, "sx", t[0]);
        case GateKind::Sxdg: return mono(out, "sxdg", t[0]);
        case GateKind::Id: return mono(out, "id", t[0]);
        case GateKind::Rx: return param1(out, "rx", p[0], t[0]);
        case GateKind::Ry: return param1(out, "ry", p[0], t[0]);
        case GateKind::Rz: return param1(out, "rz", p[0], t[0]);
        case GateKind::P: return param1(out, version3 ? "p" : "u1", p[0], t[0]);
        case GateKind::U2: {
            call_head(out, "u2", std::span<const double>(p.data(), 2));
            append_qubit(out, t[0]);
            out += ";\n";
            return;
        }
        case GateKind::U: {
            call_head(out, "u3", std::span<const double>(p.data(), 3));
            append_qubit(out, t[0]);
            out += ";\n";
            return;
        }
        case GateKind::CNOT: return two(out, "cx", t[0], t[1]);
        case GateKind::CZ: return two(out, "cz", t[0], t[1]);
        case GateKind::CY: return two(out, "cy", t[0], t[1]);
        case GateKind::CH: return two(out, "ch", t[0], t[1]);
        case GateKind::SWAP: return two(out, "swap", t[0], t[1]);
        case GateKind::CRx: return two_param1(out, "crx", p[0], t[0], t[1]);
        case GateKind::CRy: return two_param1(out, "cry", p[0], t[0], t[1]);
        case GateKind::CRz: return two_param1(out, "crz", p[0], t[0], t[1]);
        case GateKind::CP: return two_param1(out, version3 ? "cp" : "cu1", p[0], t[0], t[1]);
        case GateKind::CU3:
        case GateKind::CU: {
            if (gate.kind == GateKind::CU3 && !version3) {
                call_head(out, "cu3", std::span<const double>(p.data(), 3));
            } else {
                // The 3.0 library has no cu3: a cu with gamma 0 is the same gate.
                const double params[] = {p[0], p[1], p[2], gate.kind == GateKind::CU ? p[3] : 0.0};
                call_head(out, "cu", params);
            }
            append_qubit(out, t[0]);
            out += ',';
            append_qubit(out, t[1]);
            out += ";\n";
            return;
        }
        case GateKind::Toffoli: return three(out, "ccx", t[0], t[1], t[2]);
        case GateKind::Fredkin: return three(out, "cswap", t[0], t[1], t[2]);
    }
}

void write_measure(std::string& out, std::size_t qubit, std::size_t bit, bool version3) {
    if (version3) {
        out += "c[";
        out += std::to_string(bit);
        out += "] = measure ";
        append_qubit(out, qubit);
        out += ";\n";
    } else {
        out += "measure ";
        append_qubit(out, qubit);
        out += " -> c[";
        out += std::to_string(bit);
        out += "];\n";
    }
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

// Conditions are written against the whole register c, which is only right
// when the instruction reads c[0], c[1], ... in that order.
bool contiguous_from_zero(const std::vector<std::size_t>& indices) {
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (indices[i] != i) return false;
    }
    return true;
}

void require_contiguous(const char* kind, const std::vector<std::size_t>& indices) {
    if (!contiguous_from_zero(indices)) {
        core::fault(std::string("QASM export: ") + kind + " cbit_indices " + index_list_text(indices) +
                    " not contiguous-from-zero");
    }
}

void require_version3(bool version3, const char* feature) {
    if (!version3) {
        core::fault(std::string("QASM 2.0 doesn't support ") + feature + "; use to_qasm(\"3.0\")");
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

void write_condition_head(std::string& out, const char* keyword, std::uint64_t value) {
    out += keyword;
    out += " (c == ";
    out += std::to_string(value);
    out += ") ";
}

void write_body_slice(std::string& out, std::span<const Instruction> instructions, std::size_t n_qubits,
                      bool version3) {
    using namespace simulator;
    // A block's body after its opening "{" line; bodies are always 3.0.
    auto block_body = [&](std::span<const Instruction> body) {
        write_body_slice(out, body, n_qubits, true);
        out += "}\n";
    };
    for (const Instruction& instruction : instructions) {
        std::visit(
            Overloaded{
                [&](const ApplyGate& g) {
                    require_arity(instruction, g);
                    write_gate_call(out, g.gate, g.targets, version3);
                },
                [&](const ApplyNoise& n) {
                    out += "// morva-sim noise: ";
                    out += core::noise_text(n.channel);
                    out += " on ";
                    append_qubit(out, n.target);
                    out += '\n';
                },
                [&](const Measure& m) { write_measure(out, m.qubit, m.cbit, version3); },
                [&](const MeasureAll&) {
                    for (std::size_t i = 0; i < n_qubits; ++i) write_measure(out, i, i, version3);
                },
                [&](const Reset& r) {
                    out += "reset ";
                    append_qubit(out, r.qubit);
                    out += ";\n";
                },
                [&](const IfEq& e) {
                    if (!contiguous_from_zero(e.cbit_indices)) {
                        core::fault("QASM export: IfEq cbit_indices " + index_list_text(e.cbit_indices) +
                                    " 가 contiguous-from-zero 가 아님 (V2/V3 표현 한계)");
                    }
                    const auto* g = e.body->get_if<ApplyGate>();
                    if (g == nullptr) {
                        core::fault("QASM export: IfEq.body 는 단일 ApplyGate 이어야 합니다 (got " +
                                    instruction_text(*e.body) + ")");
                    }
                    require_arity(*e.body, *g);
                    write_condition_head(out, "if", e.value);
                    write_gate_call(out, g->gate, g->targets, version3);
                },
                [&](const IfElse& e) {
                    require_version3(version3, "block-form if/else");
                    require_contiguous("IfElse", e.cbit_indices);
                    write_condition_head(out, "if", e.value);
                    out += "{\n";
                    block_body(e.then_body);
                    if (e.else_body) {
                        out += "else {\n";
                        block_body(*e.else_body);
                    }
                },
                [&](const WhileLoop& w) {
                    require_version3(version3, "while loop");
                    require_contiguous("WhileLoop", w.cbit_indices);
                    // max_iters has no OpenQASM form.
                    write_condition_head(out, "while", w.value);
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
                    require_contiguous("Switch", s.cbit_indices);
                    out += "switch (c) {\n";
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

}  // namespace

std::string circuit_to_qasm(const lumo::simulator::Circuit& circuit, bool version3) {
    std::string out;
    if (version3) {
        out += "OPENQASM 3.0;\ninclude \"stdgates.inc\";\n";
        out += "qubit[" + std::to_string(circuit.n_qubits()) + "] q;\n";
        if (circuit.n_cbits() != 0) out += "bit[" + std::to_string(circuit.n_cbits()) + "] c;\n";
    } else {
        out += "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n";
        out += "qreg q[" + std::to_string(circuit.n_qubits()) + "];\n";
        if (circuit.n_cbits() != 0) out += "creg c[" + std::to_string(circuit.n_cbits()) + "];\n";
    }
    // Negative zero is no phase; NaN is not equal to zero and is written.
    const double phase = circuit.global_phase();
    if (!(phase == 0.0)) {
        if (version3) out += "gphase(" + fmt_param(phase) + ");\n";
        else out += "// global_phase: " + fmt_param(phase) + "\n";
    }
    write_body_slice(out, circuit.instructions(), circuit.n_qubits(), version3);
    return out;
}

}  // namespace lumo::qasm
