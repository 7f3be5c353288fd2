#include "qasm/gates_lib.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumo::qasm {

namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kQuarterPi = 0.7853981633974483;

enum class Lib : std::uint8_t {
    U, U2, P, H, S, T, X, Y, Z, Id, Sdg, Tdg, Rx, Ry, Rz, Sx, Sxdg,
    Cx, Cz, Swap, Cy, Ch, Crz, Cry, Crx, Cp, Cu3, Cu, Ccx, Cswap, Gphase,
};

constexpr int kAnyParams = -1;

struct Entry {
    Lib op;
    int n_params;             // kAnyParams: the list is not examined
    std::size_t n_qubits;
    std::string_view shown;   // name in messages
};

const std::unordered_map<std::string_view, Entry>& table() {
    static const std::unordered_map<std::string_view, Entry> t = {
        {"U", {Lib::U, 3, 1, "U"}},           {"u", {Lib::U, 3, 1, "u"}},
        {"u3", {Lib::U, 3, 1, "u3"}},         {"u2", {Lib::U2, 2, 1, "u2"}},
        {"p", {Lib::P, 1, 1, "p"}},           {"u1", {Lib::P, 1, 1, "u1"}},
        {"phase", {Lib::P, 1, 1, "phase"}},   {"h", {Lib::H, kAnyParams, 1, "h"}},
        {"s", {Lib::S, kAnyParams, 1, "s"}},  {"t", {Lib::T, kAnyParams, 1, "t"}},
        {"x", {Lib::X, kAnyParams, 1, "x"}},  {"y", {Lib::Y, kAnyParams, 1, "y"}},
        {"z", {Lib::Z, kAnyParams, 1, "z"}},  {"id", {Lib::Id, kAnyParams, 1, "id"}},
        {"u0", {Lib::Id, kAnyParams, 1, "u0"}}, {"sdg", {Lib::Sdg, kAnyParams, 1, "sdg"}},
        {"tdg", {Lib::Tdg, kAnyParams, 1, "tdg"}}, {"rx", {Lib::Rx, 1, 1, "rx"}},
        {"ry", {Lib::Ry, 1, 1, "ry"}},        {"rz", {Lib::Rz, 1, 1, "rz"}},
        {"sx", {Lib::Sx, 0, 1, "sx"}},        {"sxdg", {Lib::Sxdg, 0, 1, "sxdg"}},
        {"cx", {Lib::Cx, 0, 2, "cx"}},        {"CX", {Lib::Cx, 0, 2, "cx"}},
        {"cz", {Lib::Cz, 0, 2, "cz"}},        {"swap", {Lib::Swap, 0, 2, "swap"}},
        {"cy", {Lib::Cy, 0, 2, "cy"}},        {"ch", {Lib::Ch, 0, 2, "ch"}},
        {"crz", {Lib::Crz, 1, 2, "crz"}},     {"cry", {Lib::Cry, 1, 2, "cry"}},
        {"crx", {Lib::Crx, 1, 2, "crx"}},     {"cp", {Lib::Cp, 1, 2, "cp"}},
        {"cu1", {Lib::Cp, 1, 2, "cu1"}},      {"cu3", {Lib::Cu3, 3, 2, "cu3"}},
        {"cu", {Lib::Cu, 4, 2, "cu"}},        {"ccx", {Lib::Ccx, 0, 3, "ccx"}},
        {"toffoli", {Lib::Ccx, 0, 3, "ccx"}}, {"cswap", {Lib::Cswap, 0, 3, "cswap"}},
        {"fredkin", {Lib::Cswap, 0, 3, "cswap"}}, {"gphase", {Lib::Gphase, 1, 0, "gphase"}},
    };
    return t;
}

std::string at(std::size_t line, std::size_t col) { return std::to_string(line) + ":" + std::to_string(col); }

}  // namespace

void check_distinct_qubits(std::string_view gate, std::span<const std::size_t> qubits, std::size_t line,
                           std::size_t col) {
    const auto fail = [&](std::size_t q) {
        throw QasmError::lower("gate '" + std::string(gate) + "' at line " + at(line, col) + ": qubit " +
                               std::to_string(q) + " used more than once");
    };
    if (qubits.size() <= 8) {
        for (std::size_t i = 0; i < qubits.size(); ++i) {
            for (std::size_t j = i + 1; j < qubits.size(); ++j) {
                if (qubits[i] == qubits[j]) fail(qubits[i]);
            }
        }
        return;
    }
    // User gates may take many qubits; sorting keeps the check n log n. The
    // reported qubit is then the smallest repeated one, not the first.
    std::vector<std::size_t> sorted(qubits.begin(), qubits.end());
    std::sort(sorted.begin(), sorted.end());
    const auto dup = std::adjacent_find(sorted.begin(), sorted.end());
    if (dup != sorted.end()) fail(*dup);
}

void apply_cu3(simulator::Circuit& c, std::size_t ctl, std::size_t tgt, double theta, double phi, double lambda) {
    c.u(ctl, 0.0, 0.0, (phi + lambda) * 0.5);
    c.u(tgt, 0.0, 0.0, (lambda - phi) * 0.5);
    c.cx(ctl, tgt);
    c.u(tgt, theta * (-0.5), 0.0, (phi + lambda) * (-0.5));
    c.cx(ctl, tgt);
    c.u(tgt, theta * 0.5, phi, 0.0);
}

bool apply_named_gate(simulator::Circuit& c, std::string_view name, std::span<const double> params,
                      std::span<const std::size_t> qubits, std::size_t line, std::size_t col) {
    const auto& t = table();
    const auto it = t.find(name);
    if (it == t.end()) return false;
    const Entry& e = it->second;
    if (e.n_params != kAnyParams && params.size() != static_cast<std::size_t>(e.n_params)) {
        throw QasmError::lower("qasm gate '" + std::string(e.shown) + "' at line " + at(line, col) + " expected " +
                               std::to_string(e.n_params) + " parameters, got " + std::to_string(params.size()));
    }
    if (qubits.size() != e.n_qubits) {
        throw QasmError::qubit_count_mismatch(std::string(e.shown), line, col, e.n_qubits, qubits.size());
    }
    // Kernels assume pairwise distinct qubits; cx q[0], q[0] has no meaning.
    check_distinct_qubits(e.shown, qubits, line, col);

    const auto p = [&](std::size_t i) { return params[i]; };
    const auto q = [&](std::size_t i) { return qubits[i]; };
    switch (e.op) {
        case Lib::U: c.u(q(0), p(0), p(1), p(2)); break;
        case Lib::U2: c.u(q(0), kHalfPi, p(0), p(1)); break;
        case Lib::P: c.u(q(0), 0.0, 0.0, p(0)); break;
        case Lib::H: c.h(q(0)); break;
        case Lib::S: c.s(q(0)); break;
        case Lib::T: c.t(q(0)); break;
        case Lib::X: c.x(q(0)); break;
        case Lib::Y: c.y(q(0)); break;
        case Lib::Z: c.z(q(0)); break;
        case Lib::Id: c.id(q(0)); break;
        case Lib::Sdg: c.sdg(q(0)); break;
        case Lib::Tdg: c.tdg(q(0)); break;
        case Lib::Rx: c.rx(q(0), p(0)); break;
        case Lib::Ry: c.ry(q(0), p(0)); break;
        case Lib::Rz: c.rz(q(0), p(0)); break;
        case Lib::Sx:
            c.rx(q(0), kHalfPi);
            c.set_global_phase(c.global_phase() + kQuarterPi);
            break;
        case Lib::Sxdg:
            c.rx(q(0), -kHalfPi);
            c.set_global_phase(c.global_phase() - kQuarterPi);
            break;
        case Lib::Cx: c.cx(q(0), q(1)); break;
        case Lib::Cz: c.cz(q(0), q(1)); break;
        case Lib::Swap: c.swap(q(0), q(1)); break;
        case Lib::Cy:
            c.sdg(q(1));
            c.cx(q(0), q(1));
            c.s(q(1));
            break;
        case Lib::Ch:
            c.s(q(1));
            c.h(q(1));
            c.t(q(1));
            c.cx(q(0), q(1));
            c.tdg(q(1));
            c.h(q(1));
            c.sdg(q(1));
            break;
        case Lib::Crz:
            c.rz(q(1), p(0) * 0.5);
            c.cx(q(0), q(1));
            c.rz(q(1), p(0) * (-0.5));
            c.cx(q(0), q(1));
            break;
        case Lib::Cry:
            c.ry(q(1), p(0) * 0.5);
            c.cx(q(0), q(1));
            c.ry(q(1), p(0) * (-0.5));
            c.cx(q(0), q(1));
            break;
        case Lib::Crx:
            c.u(q(1), 0.0, 0.0, kHalfPi);
            c.cx(q(0), q(1));
            c.u(q(1), p(0) * (-0.5), 0.0, 0.0);
            c.cx(q(0), q(1));
            c.u(q(1), p(0) * 0.5, -kHalfPi, 0.0);
            break;
        case Lib::Cp:
            c.u(q(0), 0.0, 0.0, p(0) * 0.5);
            c.cx(q(0), q(1));
            c.u(q(1), 0.0, 0.0, p(0) * (-0.5));
            c.cx(q(0), q(1));
            c.u(q(1), 0.0, 0.0, p(0) * 0.5);
            break;
        case Lib::Cu3: apply_cu3(c, q(0), q(1), p(0), p(1), p(2)); break;
        case Lib::Cu:
            c.u(q(0), 0.0, 0.0, p(3));
            apply_cu3(c, q(0), q(1), p(0), p(1), p(2));
            break;
        case Lib::Ccx: c.ccx(q(0), q(1), q(2)); break;
        case Lib::Cswap: c.cswap(q(0), q(1), q(2)); break;
        case Lib::Gphase: c.set_global_phase(c.global_phase() + p(0)); break;
    }
    return true;
}

}  // namespace lumo::qasm
