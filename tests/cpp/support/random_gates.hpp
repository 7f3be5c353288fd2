#pragma once
// Random gates and channels drawn from SplitMix64, so a seed gives the same
// circuit everywhere. Every draw is a separate statement: a function's
// arguments are evaluated in an order the compiler chooses.

#include <algorithm>
#include <cstddef>
#include <numbers>
#include <utility>
#include <vector>

#include "core/gates.hpp"
#include "core/noise.hpp"
#include "support/splitmix.hpp"

namespace lumo::test {

struct DrawnGate {
    core::Gate gate;
    std::vector<std::size_t> targets;  // distinct
};

// The gates the golden pins were drawn from: a gate added to the table must
// not change the circuits they pin.
inline constexpr std::size_t kPinnedGateKinds = 30;

// A gate of a random kind among the first `kinds` that fits in n qubits,
// its four parameters in [-half, half), qubits distinct.
inline DrawnGate random_gate(SplitMix64& d, std::size_t n, double half = std::numbers::pi,
                             std::size_t kinds = kPinnedGateKinds) {
    for (;;) {
        const auto kind = static_cast<core::GateKind>(d.below(kinds));
        // Last parameter first: the order the golden pins were recorded with.
        const double a3 = d.angle(half), a2 = d.angle(half), a1 = d.angle(half), a0 = d.angle(half);
        const core::Gate gate = core::make_gate(kind, a0, a1, a2, a3);
        if (gate.n_qubits() > n) continue;
        return {gate, d.distinct(gate.n_qubits(), n)};
    }
}

// Every kind that fits in n qubits once, then `extra` random ones, shuffled
// behind the first: a list that meets every kernel shape. With `top_heavy`,
// a third of the qubit picks fall on the top three qubits, so that blocked
// runs also meet their other layouts and whole-state steps.
inline std::vector<DrawnGate> every_kind_then_random(SplitMix64& d, std::size_t n, std::size_t extra,
                                                     bool top_heavy = false) {
    std::vector<core::GateKind> kinds;
    for (std::size_t k = 0; k < core::kGateKindCount; ++k)
        if (core::gate_info(core::GateKind(k)).n_qubits <= n) kinds.push_back(core::GateKind(k));
    std::vector<DrawnGate> out;
    for (std::size_t i = 0; i < kinds.size() + extra; ++i) {
        const core::GateKind kind = i < kinds.size() ? kinds[i] : kinds[d.below(kinds.size())];
        const double a0 = d.angle(4.0), a1 = d.angle(4.0), a2 = d.angle(4.0), a3 = d.angle(4.0);
        std::vector<std::size_t> qs;
        while (qs.size() < core::gate_info(kind).n_qubits) {
            const bool top = top_heavy && d.below(3) == 0;
            const std::size_t q = top ? n - 1 - d.below(std::min<std::size_t>(n, 3)) : d.below(n);
            if (std::find(qs.begin(), qs.end(), q) == qs.end()) qs.push_back(q);
        }
        out.push_back({core::make_gate(kind, a0, a1, a2, a3), std::move(qs)});
    }
    for (std::size_t i = out.size(); i > 2; --i) std::swap(out[i - 1], out[1 + d.below(i - 1)]);
    return out;
}

// A channel of a random kind with strength p (drawn by the caller first).
inline core::NoiseChannel random_channel(SplitMix64& d, double p) {
    switch (d.below(4)) {
        case 0: return core::NoiseChannel::bit_flip(p);
        case 1: return core::NoiseChannel::phase_flip(p);
        case 2: return core::NoiseChannel::depolarizing(p);
        default: return core::NoiseChannel::amplitude_damping(p);
    }
}

}  // namespace lumo::test
