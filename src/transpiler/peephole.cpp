#include "transpiler/peephole.hpp"

#include <cmath>
#include <optional>
#include <utility>

namespace lumo::transpiler {

namespace {

using core::GateKind;
using simulator::ApplyGate;
using simulator::Instruction;
using simulator::InstructionList;

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kFourPi = 12.566370614359172;
constexpr double kAngleTol = 1e-12;

// True when a rotation by this angle is ±I: the angle reduced into [0, 2π)
// lies within the tolerance of 0 or of 2π.
bool is_full_turn(double angle) {
    double r = std::fmod(angle, kTwoPi);
    if (r < 0.0) r += kTwoPi;
    return r < kAngleTol || kTwoPi - r < kAngleTol;
}

// Which sign a full turn has: Rx, Ry and Rz by 2π are −I; only 4π is I.
bool is_minus_identity(double full_turn) {
    double r = std::fmod(full_turn, kFourPi);
    if (r < 0.0) r += kFourPi;
    return std::fabs(r - kTwoPi) < kPi;
}

core::PeepholeRule rule_of(GateKind k) { return core::gate_info(k).peephole; }
bool is_rotation(GateKind k) { return rule_of(k) == core::PeepholeRule::Rotation; }

// The single-qubit gate at position i of the list, if it is one with exactly
// one target equal to the qubit.
const ApplyGate* gate_on(const InstructionList& list, std::size_t i, std::size_t qubit) {
    const auto* g = list[i].get_if<ApplyGate>();
    if (g == nullptr || g->targets.size() != 1 || g->targets[0] != qubit) return nullptr;
    return g;
}

// Pairs that multiply to the identity.
bool cancels(GateKind prev, GateKind cur) {
    return rule_of(prev) == core::PeepholeRule::Cancel && core::gate_info(prev).inverse == cur;
}

struct PassCounts {
    std::size_t removed = 0;
    std::size_t merged = 0;
    bool sign_flipped = false;  // an odd number of removed −I
};

PassCounts run_pass(simulator::Circuit& circuit) {
    PassCounts n;
    InstructionList in = circuit.take_instructions();
    InstructionList out;
    out.reserve(in.size());
    for (Instruction& inst : in) {
        const auto* cur = inst.get_if<ApplyGate>();
        if (cur == nullptr) {
            out.push_back(std::move(inst));
            continue;
        }
        const GateKind kind = cur->gate.kind;
        const bool identity = rule_of(kind) == core::PeepholeRule::Drop;
        if (identity || (is_rotation(kind) && is_full_turn(cur->gate.params[0]))) {
            if (!identity && is_minus_identity(cur->gate.params[0])) n.sign_flipped = !n.sign_flipped;
            n.removed += 1;
            continue;
        }
        if (cur->targets.size() != 1 || out.empty()) {
            out.push_back(std::move(inst));
            continue;
        }
        const std::size_t q = cur->targets[0];
        const ApplyGate* prev = gate_on(out, out.size() - 1, q);
        if (prev == nullptr) {
            out.push_back(std::move(inst));
            continue;
        }
        const GateKind pk = prev->gate.kind;
        const std::optional<GateKind> squared = core::gate_info(kind).square;
        if (cancels(pk, kind)) {
            out.pop_back();
            n.removed += 2;
        } else if (pk == kind && squared) {
            out.back() = ApplyGate{core::make_gate(*squared), {q}};
            n.merged += 1;
        } else if (pk == kind && is_rotation(kind)) {
            // The unreduced sum keeps the angle the user would expect to read.
            const double sum = prev->gate.params[0] + cur->gate.params[0];
            if (is_full_turn(sum)) {
                if (is_minus_identity(sum)) n.sign_flipped = !n.sign_flipped;
                out.pop_back();
                n.removed += 2;
            } else {
                out.back() = ApplyGate{core::make_gate(kind, sum), {q}};
                n.merged += 1;
            }
        } else if ((pk == GateKind::X || pk == GateKind::Z) && kind == GateKind::H && out.size() >= 2 &&
                   gate_on(out, out.size() - 2, q) != nullptr &&
                   gate_on(out, out.size() - 2, q)->gate.kind == GateKind::H) {
            // H·X·H = Z and H·Z·H = X.
            const GateKind conjugated = pk == GateKind::X ? GateKind::Z : GateKind::X;
            out.pop_back();
            out.pop_back();
            out.push_back(ApplyGate{core::make_gate(conjugated), {q}});
            n.merged += 1;
        } else {
            out.push_back(std::move(inst));
        }
    }
    circuit.set_instructions(std::move(out));
    return n;
}

}  // namespace

PeepholeStats peephole_optimize(simulator::Circuit& circuit, std::size_t max_iters) {
    // Fusing and dropping rotations needs their angles; binding here would
    // fix values the caller has not chosen.
    circuit.require_bound("transpile");
    PeepholeStats stats;
    // The state stays exact, sign included: removed −I move into the phase.
    bool sign_flipped = false;
    while (stats.passes != max_iters) {
        const std::size_t before = circuit.instructions().size();
        const PassCounts n = run_pass(circuit);
        stats.removed += n.removed;
        stats.merged += n.merged;
        stats.passes += 1;
        sign_flipped = sign_flipped != n.sign_flipped;
        if (circuit.instructions().size() == before && n.merged == 0) break;
    }
    if (sign_flipped) circuit.set_global_phase(circuit.global_phase() + kPi);
    return stats;
}

}  // namespace lumo::transpiler
