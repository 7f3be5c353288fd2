/*
 * Expands the built-in gate names of the OpenQASM include files into the circuit's own gates.
 * apply_named_gate looks a name up in a static table that gives each spelling a library op, its
 * parameter and qubit counts and the name used in errors. It checks the call against that entry
 * and the qubits for repeats, then switches on the op to append either one native gate or a fixed
 * sequence of U, CNOT, H, S, T and rotations. Angles are ParamExpr values, so sequences can carry
 * input parameters, but every change of the circuit's global phase must come out as a plain
 * number.
 */
#include "qasm/gates_lib.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumo::qasm {

namespace {

// π, π/2, π/4 and π/8 as doubles: the fixed angles of the sequences below.
constexpr double kPi = 3.141592653589793;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kQuarterPi = 0.7853981633974483;
constexpr double kEighthPi = 0.39269908169872414;

// One value per distinct behaviour. Several spellings in the table share a value, so the switch in
// apply_named_gate has one case for each value rather than for each name.
enum class Lib : std::uint8_t {
    U, U2, P, H, S, T, X, Y, Z, Id, Sdg, Tdg, Rx, Ry, Rz, Sx, Sxdg,
    Cx, Cz, Swap, Cy, Ch, Crz, Cry, Crx, Cp, Cu3, Cu, Ccx, Cswap, Gphase,
    Csx, Rxx, Rzz, Rccx, Rc3x, C3x, C3sqrtx, C4x,
};

// Marks the gates whose parameter list apply_named_gate neither counts nor reads.
constexpr int kAnyParams = -1;

// What the table knows of one spelling. shown differs from the key only for aliases such as CX,
// toffoli and fredkin, whose errors name cx, ccx and cswap.
struct Entry {
    Lib op;
    int n_params;             // kAnyParams: the list is not examined
    // Exact count demanded of the call; it is 0 for gphase, so gphase must be given no qubits.
    std::size_t n_qubits;
    std::string_view shown;   // name in messages
};

// Built on first call as a function-local static, so it exists before any lookup and is shared by
// all calls. Keys compare case-sensitively, so U and u are separate entries mapping to the same
// op.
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
        {"cphase", {Lib::Cp, 1, 2, "cphase"}}, {"csx", {Lib::Csx, 0, 2, "csx"}},
        {"rxx", {Lib::Rxx, 1, 2, "rxx"}},     {"rzz", {Lib::Rzz, 1, 2, "rzz"}},
        {"rccx", {Lib::Rccx, 0, 3, "rccx"}},  {"rc3x", {Lib::Rc3x, 0, 4, "rc3x"}},
        {"c3x", {Lib::C3x, 0, 4, "c3x"}},     {"c3sqrtx", {Lib::C3sqrtx, 0, 4, "c3sqrtx"}},
        {"c4x", {Lib::C4x, 0, 5, "c4x"}},
    };
    return t;
}

// Formats a source position as line:col for the error texts below; at(3, 7) gives 3:7.
std::string at(std::size_t line, std::size_t col) { return std::to_string(line) + ":" + std::to_string(col); }

}  // namespace

namespace {

using core::GateKind;

// Builders over angles that may depend on input parameters; with numbers
// they append exactly what Circuit::u, rx, ry and rz append.
void u(simulator::Circuit& c, std::size_t q, const Angle& theta, const Angle& phi, const Angle& lambda) {
    // add_gate takes the targets as a span, so a one-element array carries the single qubit; the
    // unused fourth parameter slot is filled with 0.0.
    const std::size_t t[] = {q};
    c.add_gate(GateKind::U, {theta, phi, lambda, 0.0}, t);
}
// Shared by rx, ry and rz: the angle goes in the first slot and the other three stay 0.
void rotation(simulator::Circuit& c, GateKind kind, std::size_t q, const Angle& theta) {
    const std::size_t t[] = {q};
    c.add_gate(kind, {theta, 0.0, 0.0, 0.0}, t);
}
void rx(simulator::Circuit& c, std::size_t q, const Angle& theta) { rotation(c, GateKind::Rx, q, theta); }
void ry(simulator::Circuit& c, std::size_t q, const Angle& theta) { rotation(c, GateKind::Ry, q, theta); }
void rz(simulator::Circuit& c, std::size_t q, const Angle& theta) { rotation(c, GateKind::Rz, q, theta); }

// The global phase is a number: a gate that moves it by a parameter is refused.
double phase_number(const Angle& a, std::string_view gate) {
    if (!a.is_number()) {
        throw QasmError::lower("gate '" + std::string(gate) + "' with an input parameter (" + a.text(true) +
                               ") would make the global phase symbolic, which is not supported");
    }
    return a.number();
}
// Moves the stored phase by a; sub_phase is used where a sequence carries the opposite sign.
void add_phase(simulator::Circuit& c, const Angle& a, std::string_view gate) {
    c.set_global_phase(c.global_phase() + phase_number(a, gate));
}
void sub_phase(simulator::Circuit& c, const Angle& a, std::string_view gate) {
    c.set_global_phase(c.global_phase() - phase_number(a, gate));
}

}  // namespace

// Reports the first repeat found. With few qubits a pairwise scan avoids allocating: for {3, 1, 3}
// it fails on 3 when i is 0 and j is 2.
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
    // The sort runs on a copy, so the caller's order is kept; for {7, 4, 9, 4, 7, …} the sorted
    // run starts 4, 4 and the error names 4.
    std::sort(sorted.begin(), sorted.end());
    const auto dup = std::adjacent_find(sorted.begin(), sorted.end());
    if (dup != sorted.end()) fail(*dup);
}

// Puts a phase of (phi + lambda)/2 on the control and (lambda − phi)/2 on the target, then CNOT,
// U(−theta/2, 0, −(phi + lambda)/2), CNOT and U(theta/2, phi, 0) on the target. All arithmetic is
// on ParamExpr, so symbolic angles stay symbolic. With theta = phi = lambda = 0 every U is U(0, 0,
// 0) and the two CNOTs cancel.
void apply_cu3(simulator::Circuit& c, std::size_t ctl, std::size_t tgt, const Angle& theta, const Angle& phi,
               const Angle& lambda) {
    u(c, ctl, 0.0, 0.0, (phi + lambda) * 0.5);
    u(c, tgt, 0.0, 0.0, (lambda - phi) * 0.5);
    c.cx(ctl, tgt);
    u(c, tgt, theta * (-0.5), 0.0, (phi + lambda) * (-0.5));
    c.cx(ctl, tgt);
    u(c, tgt, theta * 0.5, phi, 0.0);
}

namespace {

// The standard definitions below are sequences of u1/u2/u3 (here U), cx and
// the controlled phase; the comment of each names the global phase by which
// the sequence differs from the gate's matrix.

void apply_u1(simulator::Circuit& c, std::size_t q, const Angle& lambda) { u(c, q, 0.0, 0.0, lambda); }
// u2(phi, lambda) is U(π/2, phi, lambda); the relative-phase sequences use it with (0, π), which
// is H.
void apply_u2(simulator::Circuit& c, std::size_t q, const Angle& phi, const Angle& lambda) {
    u(c, q, kHalfPi, phi, lambda);
}

// cu1: exact, global phase 0.
void apply_cp(simulator::Circuit& c, std::size_t ctl, std::size_t tgt, const Angle& lambda) {
    // Half the angle goes on the control and ±half on the target. When the control is 0 the two
    // CNOTs cancel, and the target's −λ/2 and +λ/2 cancel too, so only the |11> amplitude picks up
    // λ.
    apply_u1(c, ctl, lambda * 0.5);
    c.cx(ctl, tgt);
    apply_u1(c, tgt, lambda * (-0.5));
    c.cx(ctl, tgt);
    apply_u1(c, tgt, lambda * 0.5);
}

// h; cu1(lambda); h on the target: a controlled H·P(lambda)·H.
void apply_hcph(simulator::Circuit& c, std::size_t ctl, std::size_t tgt, const Angle& lambda) {
    // Conjugating by h turns the controlled phase into a controlled rotation about X. csx uses it
    // with π/2, c3sqrtx with ±π/8 and c4x with ±π/2.
    c.h(tgt);
    apply_cp(c, ctl, tgt, lambda);
    c.h(tgt);
}

// rc3x, the relative-phase three-controlled X: its matrix is this sequence
// (diag(1, 1, 1, i, 1, ..., 1, -i, 1, 1, 1, -1) times C3X, with a the lowest
// bit of the index), global phase 0.
void apply_rc3x(simulator::Circuit& c, std::size_t a, std::size_t b, std::size_t d, std::size_t t) {
    apply_u2(c, t, 0.0, kPi);
    apply_u1(c, t, kQuarterPi);
    c.cx(d, t);
    apply_u1(c, t, -kQuarterPi);
    apply_u2(c, t, 0.0, kPi);
    c.cx(a, t);
    apply_u1(c, t, kQuarterPi);
    c.cx(b, t);
    apply_u1(c, t, -kQuarterPi);
    c.cx(a, t);
    apply_u1(c, t, kQuarterPi);
    c.cx(b, t);
    apply_u1(c, t, -kQuarterPi);
    apply_u2(c, t, 0.0, kPi);
    apply_u1(c, t, kQuarterPi);
    c.cx(d, t);
    apply_u1(c, t, -kQuarterPi);
    apply_u2(c, t, 0.0, kPi);
}

// c3x: exact three-controlled X, global phase 0.
void apply_c3x(simulator::Circuit& c, std::size_t a, std::size_t b, std::size_t d, std::size_t t) {
    c.h(t);
    // First layer: π/8 on each of the four qubits, the target already turned by h.
    for (const std::size_t q : {a, b, d, t}) apply_u1(c, q, kEighthPi);
    // The pairs of CNOTs on b and on d spread the parities of a, b and d with alternating ∓π/8,
    // and leave a, b and d as they were.
    c.cx(a, b);
    apply_u1(c, b, -kEighthPi);
    c.cx(a, b);
    c.cx(b, d);
    apply_u1(c, d, -kEighthPi);
    c.cx(a, d);
    apply_u1(c, d, kEighthPi);
    c.cx(b, d);
    apply_u1(c, d, -kEighthPi);
    c.cx(a, d);
    // The target's part: a phase of ∓π/8 after each parity of the controls.
    const std::size_t parity[] = {d, b, d, a, d, b, d};
    // With the final cx(a, t), the list toggles the target by d four times and by a and b twice
    // each, so t is back to its own value before the closing h. For example, k = 0 gives −π/8
    // after cx(d, t) and k = 1 gives +π/8 after cx(b, t).
    for (std::size_t k = 0; k < 7; ++k) {
        c.cx(parity[k], t);
        apply_u1(c, t, k % 2 == 0 ? -kEighthPi : kEighthPi);
    }
    c.cx(a, t);
    c.h(t);
}

// c3sqrtx: exact three-controlled sqrt(X) (the sx matrix), global phase 0.
void apply_c3sqrtx(simulator::Circuit& c, std::size_t a, std::size_t b, std::size_t d, std::size_t t) {
    // Seven controlled h·P·h steps with alternating ±π/8, interleaved with CNOTs that walk b and d
    // through the parities of the controls as in c3x. The CNOTs on b and d come in pairs, so both
    // end unchanged.
    apply_hcph(c, a, t, kEighthPi);
    c.cx(a, b);
    apply_hcph(c, b, t, -kEighthPi);
    c.cx(a, b);
    apply_hcph(c, b, t, kEighthPi);
    c.cx(b, d);
    apply_hcph(c, d, t, -kEighthPi);
    c.cx(a, d);
    apply_hcph(c, d, t, kEighthPi);
    c.cx(b, d);
    apply_hcph(c, d, t, -kEighthPi);
    c.cx(a, d);
    apply_hcph(c, d, t, kEighthPi);
}

}  // namespace

// The name is resolved first, so an unknown name returns false before any check. Then the
// parameter count, qubit count and repeats are checked before anything is appended. For example,
// cu3(0.1, 0.2) q[0], q[1]; finds Cu3 with n_params 3 and throws "expected 3 parameters, got 2".
bool apply_named_gate(simulator::Circuit& c, std::string_view name, std::span<const simulator::ParamExpr> params,
                      std::span<const std::size_t> qubits, std::size_t line, std::size_t col) {
    const auto& t = table();
    const auto it = t.find(name);
    if (it == t.end()) return false;
    const Entry& e = it->second;
    if (e.n_params != kAnyParams && params.size() != static_cast<std::size_t>(e.n_params)) {
        throw QasmError::lower("qasm gate '" + std::string(e.shown) + "' at line " + at(line, col) + " expected " +
                               std::to_string(e.n_params) + " parameters, got " + std::to_string(params.size()));
    }
    // This check applies to kAnyParams gates too, so h q[0], q[1]; fails here.
    if (qubits.size() != e.n_qubits) {
        throw QasmError::qubit_count_mismatch(std::string(e.shown), line, col, e.n_qubits, qubits.size());
    }
    // Kernels assume pairwise distinct qubits; cx q[0], q[0] has no meaning.
    check_distinct_qubits(e.shown, qubits, line, col);

    // Shorthands for the indexed parameter and qubit. The count checks above make every index used
    // in a case valid.
    const auto p = [&](std::size_t i) { return params[i]; };
    const auto q = [&](std::size_t i) { return qubits[i]; };
    switch (e.op) {
        case Lib::U: u(c, q(0), p(0), p(1), p(2)); break;
        // u2 and the p, u1 and phase spellings go straight to U; p is U(0, 0, λ).
        case Lib::U2: u(c, q(0), kHalfPi, p(0), p(1)); break;
        case Lib::P: u(c, q(0), 0.0, 0.0, p(0)); break;
        case Lib::H: c.h(q(0)); break;
        case Lib::S: c.s(q(0)); break;
        case Lib::T: c.t(q(0)); break;
        case Lib::X: c.x(q(0)); break;
        case Lib::Y: c.y(q(0)); break;
        case Lib::Z: c.z(q(0)); break;
        case Lib::Id: c.id(q(0)); break;
        case Lib::Sdg: c.sdg(q(0)); break;
        case Lib::Tdg: c.tdg(q(0)); break;
        case Lib::Rx: rx(c, q(0), p(0)); break;
        case Lib::Ry: ry(c, q(0), p(0)); break;
        case Lib::Rz: rz(c, q(0), p(0)); break;
        // sx equals e^{iπ/4}·rx(π/2), so the phase is added as a number beside the rotation; sxdg
        // is the mirror image with both signs flipped.
        case Lib::Sx:
            rx(c, q(0), kHalfPi);
            c.set_global_phase(c.global_phase() + kQuarterPi);
            break;
        case Lib::Sxdg:
            rx(c, q(0), -kHalfPi);
            c.set_global_phase(c.global_phase() - kQuarterPi);
            break;
        case Lib::Cx: c.cx(q(0), q(1)); break;
        case Lib::Cz: c.cz(q(0), q(1)); break;
        case Lib::Swap: c.swap(q(0), q(1)); break;
        // sdg, cx, s on the target makes the controlled X a controlled Y, since s·x·sdg = y.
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
        // Half the angle goes before the first CNOT and minus half between them. When the control
        // is 1, X flips the middle rotation to +θ/2, giving θ in total; when it is 0 the two
        // halves cancel.
        case Lib::Crz:
            rz(c, q(1), p(0) * 0.5);
            c.cx(q(0), q(1));
            rz(c, q(1), p(0) * (-0.5));
            c.cx(q(0), q(1));
            break;
        case Lib::Cry:
            ry(c, q(1), p(0) * 0.5);
            c.cx(q(0), q(1));
            ry(c, q(1), p(0) * (-0.5));
            c.cx(q(0), q(1));
            break;
        // crx is built from U alone rather than from rx: U(0, 0, π/2) and U(θ/2, −π/2, 0) around a
        // U(−θ/2, 0, 0) between the CNOTs.
        case Lib::Crx:
            u(c, q(1), 0.0, 0.0, kHalfPi);
            c.cx(q(0), q(1));
            u(c, q(1), p(0) * (-0.5), 0.0, 0.0);
            c.cx(q(0), q(1));
            u(c, q(1), p(0) * 0.5, -kHalfPi, 0.0);
            break;
        case Lib::Cp: apply_cp(c, q(0), q(1), p(0)); break;
        case Lib::Cu3: apply_cu3(c, q(0), q(1), p(0), p(1), p(2)); break;
        case Lib::Cu:
            // The fourth parameter becomes a phase gate on the control, so the extra phase acts
            // only when the control is 1.
            u(c, q(0), 0.0, 0.0, p(3));
            apply_cu3(c, q(0), q(1), p(0), p(1), p(2));
            break;
        case Lib::Ccx: c.ccx(q(0), q(1), q(2)); break;
        case Lib::Cswap: c.cswap(q(0), q(1), q(2)); break;
        // gphase appends no gate and only moves the global phase; an input-parameter angle throws
        // in phase_number.
        case Lib::Gphase: add_phase(c, p(0), e.shown); break;
        // csx: h; cu1(π/2); h, since sx = h·s·h; exact, global phase 0.
        case Lib::Csx: apply_hcph(c, q(0), q(1), kHalfPi); break;
        // rxx(θ) = exp(−iθ/2 X⊗X); the sequence is e^{−iθ/2} times that, so
        // θ/2 goes into the global phase.
        case Lib::Rxx:
            // Every use of p(0) here is a ParamExpr expression, but add_phase below still requires
            // a number, so rxx with an input parameter is refused.
            u(c, q(0), kHalfPi, p(0), 0.0);
            c.h(q(1));
            c.cx(q(0), q(1));
            apply_u1(c, q(1), -p(0));
            c.cx(q(0), q(1));
            c.h(q(1));
            apply_u2(c, q(0), -kPi, kPi - p(0));
            add_phase(c, p(0) * 0.5, e.shown);
            break;
        // rzz(θ) = exp(−iθ/2 Z⊗Z); the sequence is e^{iθ/2} times that.
        case Lib::Rzz:
            c.cx(q(0), q(1));
            apply_u1(c, q(1), p(0));
            c.cx(q(0), q(1));
            sub_phase(c, p(0) * 0.5, e.shown);
            break;
        // rccx, the relative-phase Toffoli: its matrix is this sequence
        // (Toffoli with phases −i, −1, i on |011>, |101>, |111>), global phase 0.
        case Lib::Rccx:
            apply_u2(c, q(2), 0.0, kPi);
            apply_u1(c, q(2), kQuarterPi);
            c.cx(q(1), q(2));
            apply_u1(c, q(2), -kQuarterPi);
            c.cx(q(0), q(2));
            apply_u1(c, q(2), kQuarterPi);
            c.cx(q(1), q(2));
            apply_u1(c, q(2), -kQuarterPi);
            apply_u2(c, q(2), 0.0, kPi);
            break;
        case Lib::Rc3x: apply_rc3x(c, q(0), q(1), q(2), q(3)); break;
        case Lib::C3x: apply_c3x(c, q(0), q(1), q(2), q(3)); break;
        case Lib::C3sqrtx: apply_c3sqrtx(c, q(0), q(1), q(2), q(3)); break;
        // c4x: a controlled s on the target around two c3x, then c3sqrtx;
        // exact, global phase 0.
        case Lib::C4x:
            // The two c3x put the parity of the first three controls into q(3) and then take it
            // out, so q(3) ends unchanged while the steps around them act on q(4).
            apply_hcph(c, q(3), q(4), kHalfPi);
            apply_c3x(c, q(0), q(1), q(2), q(3));
            apply_hcph(c, q(3), q(4), -kHalfPi);
            apply_c3x(c, q(0), q(1), q(2), q(3));
            apply_c3sqrtx(c, q(0), q(1), q(2), q(4));
            break;
    }
    return true;
}

}  // namespace lumo::qasm
