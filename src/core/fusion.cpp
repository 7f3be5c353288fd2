#include "core/fusion.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "core/fault.hpp"

namespace lumo::core {
namespace {

using std::size_t;
using M2 = Mat2<double>;
using M4 = Mat4<double>;

constexpr size_t kNone = std::numeric_limits<size_t>::max();
// No state has this many qubits; a plan over such a list is left unfused
// and the run reports the qubit.
constexpr size_t kMaxQubits = 64;

M2 mul2(const M2& a, const M2& b) {
    M2 out{};
    for (size_t r = 0; r < 2; ++r)
        for (size_t c = 0; c < 2; ++c) out[2 * r + c] = a[2 * r] * b[c] + a[2 * r + 1] * b[2 + c];
    return out;
}

M4 mul4(const M4& a, const M4& b) {
    M4 out{};
    for (size_t r = 0; r < 4; ++r)
        for (size_t c = 0; c < 4; ++c) {
            C64 s = a[4 * r] * b[c];
            for (size_t k = 1; k < 4; ++k) s = s + a[4 * r + k] * b[4 * k + c];
            out[4 * r + c] = s;
        }
    return out;
}

// hi (bit 1 of the index) tensor lo (bit 0).
M4 kron(const M2& hi, const M2& lo) {
    M4 out{};
    for (size_t r = 0; r < 4; ++r)
        for (size_t c = 0; c < 4; ++c) out[4 * r + c] = hi[2 * (r >> 1) + (c >> 1)] * lo[2 * (r & 1) + (c & 1)];
    return out;
}

M2 identity2() { return {C64{1, 0}, C64{}, C64{}, C64{1, 0}}; }

// The same operator with the two qubits' roles exchanged.
M4 swapped(const M4& u) {
    const auto s = [](size_t i) { return ((i & 1) << 1) | (i >> 1); };
    M4 out{};
    for (size_t r = 0; r < 4; ++r)
        for (size_t c = 0; c < 4; ++c) out[4 * r + c] = u[4 * s(r) + s(c)];
    return out;
}

bool zero(C64 c) { return c.re == 0.0 && c.im == 0.0; }

// Diagonal and anti-diagonal 2x2s have kernels that move or scale; only
// products of other matrices are worth a dense 4x4.
bool dense2x2(const M2& m) { return !(zero(m[1]) && zero(m[2])) && !(zero(m[0]) && zero(m[3])); }

// A two-qubit gate as a 4x4 whose index has q[0] at bit 0 and q[1] at bit 1.
M4 two_qubit_matrix(const KernelOp<double>& k) {
    if (k.shape == KernelShape::TwoQubit) return k.u;
    // Controlled: q[0] the control (bit 0), q[1] the target (bit 1).
    M4 out{};
    out[0] = C64{1, 0};
    out[4 * 2 + 2] = C64{1, 0};
    out[4 * 1 + 1] = k.m[0];
    out[4 * 1 + 3] = k.m[1];
    out[4 * 3 + 1] = k.m[2];
    out[4 * 3 + 3] = k.m[3];
    return out;
}

bool diagonal2x2(const M2& m) { return zero(m[1]) && zero(m[2]); }

// Whether a diagonal on argument j of a kernel op commutes with it: on a
// control, or on a target whose matrix is diagonal too.
bool diagonal_commutes(const KernelOp<double>& k, size_t j) {
    switch (k.shape) {
        case KernelShape::Single: return diagonal2x2(k.m);
        case KernelShape::Controlled: return j == 0 || diagonal2x2(k.m);
        case KernelShape::DoublyControlled: return j < 2 || diagonal2x2(k.m);
        case KernelShape::TwoQubit:
            for (size_t r = 0; r < 4; ++r)
                for (size_t c = 0; c < 4; ++c)
                    if (r != c && !zero(k.u[4 * r + c])) return false;
            return true;
        case KernelShape::ControlledSwap: return j == 0;
    }
    return false;
}

struct Pending {
    size_t count = 0;
    size_t first = 0;  // the gate when count is 1
    M2 m{};
};

}  // namespace

FusionPlan plan_fusion(std::span<const GateOp> gates, const FusionOptions& options) {
    if (options.max_qubits < 1 || options.max_qubits > 2)
        fault("plan_fusion: max_qubits " + std::to_string(options.max_qubits) + " is not 1 or 2");
    FusionPlan plan;
    plan.n_gates = gates.size();
    std::vector<KernelOp<double>> kernels;
    kernels.reserve(gates.size());
    size_t n = 0;
    for (const GateOp& g : gates) {
        kernels.push_back(kernel_op<double>(g.gate, std::span<const size_t>(g.targets.data(), g.n_targets)));
        for (size_t i = 0; i < g.gate.n_qubits(); ++i) n = std::max(n, g.targets[i] + 1);
    }
    bool repeated = false;
    for (const GateOp& g : gates)
        for (size_t i = 0; i < g.gate.n_qubits(); ++i)
            for (size_t j = 0; j < i; ++j) repeated = repeated || g.targets[i] == g.targets[j];
    if (n > kMaxQubits || repeated) {
        for (size_t i = 0; i < gates.size(); ++i) plan.ops.push_back({FusedOp::Kind::Gate, i, {}, {}, 1});
        return plan;
    }
    std::vector<Pending> pending(n);
    // The Dense2 op that is still the last op on a qubit, which later gates
    // on its qubits may join.
    std::vector<size_t> open(n, kNone);
    auto& out = plan.ops;
    const auto flush = [&](size_t q) {
        Pending& p = pending[q];
        if (p.count == 1) out.push_back({FusedOp::Kind::Gate, p.first, {}, {}, 1});
        else if (p.count > 1) {
            FusedOp op{FusedOp::Kind::Single, 0, {q, 0}, {}, p.count};
            std::copy(p.m.begin(), p.m.end(), op.m.begin());
            out.push_back(op);
        }
        p = Pending{};
    };
    for (size_t i = 0; i < gates.size(); ++i) {
        if (i > 0 && i % kFusionWindow == 0) {
            for (size_t q = 0; q < n; ++q) flush(q);
            std::fill(open.begin(), open.end(), kNone);
        }
        const KernelOp<double>& k = kernels[i];
        const size_t arity = gates[i].gate.n_qubits();
        if (arity == 1) {
            const size_t q = k.q[0];
            if (open[q] != kNone) {
                FusedOp& d = out[open[q]];
                const M4 lift = d.q[0] == q ? kron(identity2(), k.m) : kron(k.m, identity2());
                d.m = mul4(lift, d.m);
                ++d.n_gates;
                continue;
            }
            Pending& p = pending[q];
            p.m = p.count == 0 ? k.m : mul2(k.m, p.m);
            if (p.count++ == 0) p.first = i;
            continue;
        }
        if (arity == 2 && options.max_qubits >= 2) {
            const size_t a = k.q[0], b = k.q[1];
            if (open[a] != kNone && open[a] == open[b]) {
                FusedOp& d = out[open[a]];
                const M4 g = two_qubit_matrix(k);
                d.m = mul4(d.q[0] == a ? g : swapped(g), d.m);
                ++d.n_gates;
                continue;
            }
            if (pending[a].count > 0 && pending[b].count > 0 && dense2x2(pending[a].m) && dense2x2(pending[b].m)) {
                FusedOp d{FusedOp::Kind::Dense2, 0, {a, b}, {}, pending[a].count + pending[b].count + 1};
                d.m = mul4(two_qubit_matrix(k), kron(pending[b].m, pending[a].m));
                pending[a] = pending[b] = Pending{};
                open[a] = open[b] = out.size();
                out.push_back(d);
                continue;
            }
        }
        for (size_t j = 0; j < arity; ++j) {
            // A pending diagonal that commutes with the gate waits on past it
            // for more gates to join.
            const Pending& p = pending[k.q[j]];
            if (!(p.count > 0 && diagonal2x2(p.m) && diagonal_commutes(k, j))) flush(k.q[j]);
            open[k.q[j]] = kNone;
        }
        out.push_back({FusedOp::Kind::Gate, i, {}, {}, 1});
    }
    for (size_t q = 0; q < n; ++q) flush(q);
    return plan;
}

template <class T>
std::vector<KernelOp<T>> fused_kernel_ops(std::span<const GateOp> gates, const FusionPlan& plan) {
    if (plan.n_gates != gates.size())
        fault("fused_kernel_ops: plan for " + std::to_string(plan.n_gates) + " gates, got " +
              std::to_string(gates.size()));
    const auto round = [](C64 c) { return Complex<T>{static_cast<T>(c.re), static_cast<T>(c.im)}; };
    std::vector<KernelOp<T>> ops;
    ops.reserve(plan.ops.size());
    for (const FusedOp& f : plan.ops) {
        KernelOp<T> k;
        switch (f.kind) {
            case FusedOp::Kind::Gate: {
                const GateOp& g = gates[f.gate];
                k = kernel_op<T>(g.gate, std::span<const size_t>(g.targets.data(), g.n_targets));
                // A CZ as a controlled Z: the same values (only a zero's sign
                // may differ from the 4x4 kernel's), a pair step that writes
                // a quarter of the state and can join grouped passes.
                if (g.gate.kind == GateKind::CZ) {
                    k.shape = KernelShape::Controlled;
                    k.m = matrix_2x2<T>(make_gate(GateKind::Z));
                }
                break;
            }
            case FusedOp::Kind::Single:
                k.shape = KernelShape::Single;
                k.q[0] = f.q[0];
                for (size_t e = 0; e < 4; ++e) k.m[e] = round(f.m[e]);
                break;
            case FusedOp::Kind::Dense2:
                k.shape = KernelShape::TwoQubit;
                k.q = {f.q[0], f.q[1], 0};
                for (size_t e = 0; e < 16; ++e) k.u[e] = round(f.m[e]);
                break;
        }
        ops.push_back(k);
    }
    return ops;
}

template <class T>
GateRunPlan plan_fused_run(std::size_t n_qubits, std::span<const KernelOp<T>> ops, std::size_t block_bits,
                           std::size_t sub_block_bits) {
    if (n_qubits >= 2 && n_qubits <= block_bits) {
        block_bits = n_qubits - 1;
        sub_block_bits = std::min(sub_block_bits, block_bits);
    }
    GateRunPlan plan = plan_kernel_run(n_qubits, ops, block_bits, sub_block_bits);
    plan.grouped = true;
    return plan;
}

template std::vector<KernelOp<double>> fused_kernel_ops<double>(std::span<const GateOp>, const FusionPlan&);
template std::vector<KernelOp<float>> fused_kernel_ops<float>(std::span<const GateOp>, const FusionPlan&);
template GateRunPlan plan_fused_run<double>(std::size_t, std::span<const KernelOp<double>>, std::size_t, std::size_t);
template GateRunPlan plan_fused_run<float>(std::size_t, std::span<const KernelOp<float>>, std::size_t, std::size_t);

}  // namespace lumo::core
