#include "simulator/gradient.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "core/adjoint.hpp"
#include "core/digest.hpp"
#include "core/gate_run.hpp"
#include "core/errors.hpp"
#include "core/fault.hpp"
#include "core/fusion.hpp"
#include "core/memory_limit.hpp"
#include "core/pauli.hpp"
#include "core/statevector.hpp"
#include "simulator/cpu_backends.hpp"
#include "simulator/executor.hpp"
#include "simulator/expectation.hpp"

#if LUMO_WITH_MPI
#include <bit>
#include <exception>
#include <mutex>

#include "mpi/distributed_adjoint.hpp"
#include "mpi/distributed_statevector.hpp"
#include "mpi/world.hpp"
#include "simulator/mpi_section.hpp"
#endif

namespace lumo::simulator {
namespace {

using core::C64;
using M = core::Mat2<double>;

M mul(const M& a, const M& b) {
    return M{{a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
              a[2] * b[1] + a[3] * b[3]}};
}

// What stops a circuit from being differentiated, or nullptr.
const char* non_unitary_part(const Instruction& instruction) {
    switch (instruction.kind()) {
        case InstructionKind::ApplyGate: return nullptr;
        case InstructionKind::ApplyNoise: return "noise";
        case InstructionKind::Measure:
        case InstructionKind::MeasureAll: return "a measurement";
        case InstructionKind::Reset: return "a reset";
        default: return "control flow";
    }
}

M dagger(const M& a) { return M{{a[0].conj(), a[2].conj(), a[1].conj(), a[3].conj()}}; }

// The op's conjugate transpose, exact in T.
template <class T>
core::KernelOp<T> inverse_of(core::KernelOp<T> op) {
    op.m = {op.m[0].conj(), op.m[2].conj(), op.m[1].conj(), op.m[3].conj()};
    core::Mat4<T> u{};
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t c = 0; c < 4; ++c) u[r * 4 + c] = op.u[c * 4 + r].conj();
    }
    op.u = u;
    return op;
}

// One parameterised angle: the gate it belongs to and d angle / d parameter.
struct AngleUse {
    std::size_t position;
    std::vector<std::pair<std::size_t, double>> slopes;  // (parameter index, slope)
};

// The forward ops and the backward walk's ops of a bound circuit.
template <class T>
struct WalkOps {
    std::vector<core::KernelOp<T>> forward;
    std::vector<core::AdjointOp<T>> ops;  // in gate order, as the walk takes them
    // The fused walk's: per derivative in walk order (last op first), its gate
    // and the index of its angle in uses[gate]. Empty: the walk's own order.
    std::vector<std::pair<std::size_t, std::size_t>> source;
};

// The gate-by-gate walk: one op per gate.
template <class T>
WalkOps<T> walk_ops(const Circuit& bound, const std::vector<std::vector<AngleUse>>& uses) {
    WalkOps<T> out;
    const auto& list = bound.instructions();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& g = *list[i].get_if<ApplyGate>();
        out.forward.push_back(core::kernel_op<T>(g.gate, g.targets));
        core::AdjointOp<T> op{inverse_of(out.forward.back()), {}};
        for (const AngleUse& use : uses[i]) op.derivatives.push_back(gate_derivative(g.gate, use.position));
        out.ops.push_back(std::move(op));
    }
    return out;
}

// The fused walk: the forward gates joined by the fusion planner, and a walk
// that takes derivatives at fewer points. A run of one-qubit gates has all
// its derivatives taken at its start, each moved there through the run's
// earlier gates on its qubit (gates on other qubits commute with it), a
// controlled gate's before it; between those points the gates are
// un-applied as fused ops (the forward plan of the stretch, inverted op by
// op). Each point is one pass over the states per site (pair sums). The plan
// reads the circuit only, so its bits are the same on every machine and
// process count.
template <class T>
WalkOps<T> fused_walk_ops(const Circuit& bound, const std::vector<std::vector<AngleUse>>& uses) {
    WalkOps<T> out;
    const auto& list = bound.instructions();
    std::vector<core::GateOp> gates;
    std::vector<core::KernelOp<double>> wide;  // each gate's shape and 2x2 (its controlled block) in float64
    for (const Instruction& ins : list) {
        const auto& g = *ins.get_if<ApplyGate>();
        gates.push_back(core::gate_op(g.gate, g.targets));
        wide.push_back(core::kernel_op<double>(g.gate, g.targets));
    }
    const auto single = [&](std::size_t g) { return wide[g].shape == core::KernelShape::Single; };
    out.forward = core::fused_kernel_ops<T>(gates, core::plan_fusion(gates));

    const std::size_t n = bound.n_qubits();
    // Gates to un-apply before the next point, last first.
    std::vector<std::size_t> pending;
    // Un-applies the pending gates; down to the first gate, psi just becomes |0...0>.
    const auto flush = [&] {
        if (pending.empty()) return;
        std::vector<core::GateOp> stretch;
        for (std::size_t k = pending.size(); k-- > 0;) stretch.push_back(gates[pending[k]]);
        // psi carries the global phase, so |0...0> is not the state before the first gate then.
        const bool first = pending.back() == 0 && bound.global_phase() == 0.0;
        const std::vector<core::KernelOp<T>> fused = core::fused_kernel_ops<T>(stretch, core::plan_fusion(stretch));
        for (std::size_t k = fused.size(); k-- > 0;) out.ops.push_back({inverse_of(fused[k]), {}, false, first});
        pending.clear();
    };
    const auto targets = [&](std::size_t g) { return std::span(gates[g].targets.data(), gates[g].n_targets); };
    const auto block = [&](std::size_t g) { return wide[g].m; };
    // Angle `use` of gate g taken before it, at the start of its run (`pre`:
    // the run's earlier gates on its qubit): with A = G pre, A^-1 X A for a
    // generator X (dG = X G), A^-1 dG pre for the derivative dG itself.
    const auto at_start = [&](std::size_t g, std::size_t use, const std::optional<M>& pre) {
        const core::AdjointDerivative d = gate_derivative(gates[g].gate, uses[g][use].position);
        const M a = pre ? mul(block(g), *pre) : block(g);
        if (d.after_gate) {
            // A generator (skew-Hermitian) stays one: its real diagonal is zero, not rounding.
            M x = mul(mul(dagger(a), d.matrix), a);
            x[0].re = 0.0;
            x[3].re = 0.0;
            return x;
        }
        return pre ? mul(mul(dagger(a), d.matrix), *pre) : mul(dagger(a), d.matrix);
    };
    // The current point's derivatives, one identity op per site, by target
    // then control (the walk then meets the ops on high targets together).
    std::map<std::array<std::size_t, 2>, std::pair<core::AdjointOp<T>, std::vector<std::pair<std::size_t, std::size_t>>>>
        point_ops;
    const auto point = [&](std::size_t g, std::size_t use, const M& x) {
        const core::KernelOp<T> site = core::kernel_op<T>(gates[g].gate, targets(g));
        const bool controlled = site.shape == core::KernelShape::Controlled;
        auto& [op, src] = point_ops[{controlled ? site.q[1] : site.q[0], controlled ? site.q[0] : n}];
        if (src.empty()) op = {site, {}, true};
        op.derivatives.push_back({x, true});
        src.emplace_back(g, use);
    };
    // Closes the point: its ops, and their sources op by op, derivative by derivative.
    const auto close_point = [&] {
        for (auto& [key, entry] : point_ops) {
            out.ops.push_back(std::move(entry.first));
            out.source.insert(out.source.end(), entry.second.begin(), entry.second.end());
        }
        point_ops.clear();
    };
    for (std::size_t i = gates.size(); i-- > 0;) {
        if (!single(i)) {
            pending.push_back(i);
            if (uses[i].empty()) continue;
            // A controlled gate with angles: its derivatives before it, on its controlled block.
            flush();
            for (std::size_t u = 0; u < uses[i].size(); ++u) point(i, u, at_start(i, u, std::nullopt));
            close_point();
            continue;
        }
        std::size_t j = i;
        while (j > 0 && single(j - 1)) --j;
        bool angles = false;
        for (std::size_t k = i + 1; k-- > j;) {
            pending.push_back(k);
            angles = angles || !uses[k].empty();
        }
        if (angles) {
            flush();
            std::map<std::size_t, M> earlier;  // per qubit, the run's gates so far on it
            for (std::size_t k = j; k <= i; ++k) {
                const std::size_t q = gates[k].targets[0];
                const auto w = earlier.find(q);
                const std::optional<M> pre = w == earlier.end() ? std::nullopt : std::optional<M>(w->second);
                for (std::size_t u = 0; u < uses[k].size(); ++u) point(k, u, at_start(k, u, pre));
                earlier[q] = pre ? mul(block(k), *pre) : block(k);
            }
            close_point();
        }
        i = j;
    }
    // Built last first; the walk takes the list in gate order.
    std::reverse(out.ops.begin(), out.ops.end());
    return out;
}

// The walk's values (per op in walk order, per derivative, per lambda) in the
// plain walk's order: last gate first, per angle, per lambda.
std::vector<double> in_gate_order(std::vector<double> values,
                                  const std::vector<std::pair<std::size_t, std::size_t>>& source,
                                  const std::vector<std::vector<AngleUse>>& uses, std::size_t n_lambdas) {
    if (source.empty()) return values;
    std::vector<std::vector<std::size_t>> at(uses.size());
    std::size_t next = 0;
    for (std::size_t g = uses.size(); g-- > 0;) {
        for (std::size_t u = 0; u < uses[g].size(); ++u, next += n_lambdas) at[g].push_back(next);
    }
    std::vector<double> out(values.size(), 0.0);
    for (std::size_t d = 0; d < source.size(); ++d) {
        for (std::size_t r = 0; r < n_lambdas; ++r)
            out[at[source[d].first][source[d].second] + r] = values[d * n_lambdas + r];
    }
    return out;
}

// The observable's weights split into real and imaginary parts (each a real
// operator: its lambda gives the real part of the derivative).
std::pair<std::vector<C64>, std::vector<C64>> split_weights(const core::Observable& observable) {
    std::vector<C64> re_w, im_w;
    for (const auto& term : observable.terms()) {
        re_w.push_back({term.coeff.re, 0.0});
        im_w.push_back({term.coeff.im, 0.0});
    }
    return {re_w, im_w};
}

// Overlaps in walk order (last gate first), per angle, per lambda -> gradients by name.
GradientResult collect(const Circuit& bound, const std::vector<std::vector<AngleUse>>& uses, C64 value,
                       bool complex, const std::vector<double>& overlaps, std::vector<std::string> names) {
    std::vector<C64> grads(names.size(), C64{0.0, 0.0});
    std::size_t at = 0;
    for (std::size_t i = bound.instructions().size(); i-- > 0;) {
        for (const AngleUse& use : uses[i]) {
            const double re = overlaps[at++];
            const double im = complex ? overlaps[at++] : 0.0;
            for (const auto& [param, slope] : use.slopes) {
                grads[param] = grads[param] + C64{re * slope, im * slope};
            }
        }
    }
    GradientResult out;
    out.value = value;
    out.is_complex = complex;
    out.names = std::move(names);
    out.grads = std::move(grads);
    return out;
}

template <class T>
GradientResult run_adjoint(const Circuit& bound, const std::vector<std::vector<AngleUse>>& uses,
                           const core::Observable& observable, std::vector<std::string> names, bool fuse) {
    const std::size_t n = bound.n_qubits();
    const core::Observable* obs = &observable;
    const CompiledObservables compiled(std::span<const core::Observable>(obs, 1), n);
    const bool complex = compiled.is_complex();
    const std::size_t states = complex ? 3 : 2;
    core::StateVector<T>::check_creatable(n);
    core::ensure_state_fits(complex ? "set of 3 state vectors" : "set of 2 state vectors", n, n,
                            states * sizeof(core::Complex<T>));

    const WalkOps<T> program = fuse ? fused_walk_ops<T>(bound, uses) : walk_ops<T>(bound, uses);
    // The forward pass is the run's: the same backend, stretch and global
    // phase, so the value has the bits of run()'s final state (the walk's sums
    // do not depend on a phase that psi and the lambdas share).
    const CpuStatevectorBackend<T> forward(n, 0, bound.global_phase(), fuse);
    core::StateVector<T> psi = forward.new_state();
    forward.apply(psi, forward.prepare(bound.instructions()));
    forward.finish(psi);
    const C64 value = exact_expectations(compiled, psi).values.at(0);

    const auto masks = compiled.masks();
    const auto [re_w, im_w] = split_weights(observable);
    core::StateVector<T> lam_re(n);
    core::apply_pauli_sum(psi, masks, re_w, lam_re);
    std::optional<core::StateVector<T>> lam_im;
    std::vector<core::StateVector<T>*> lambdas{&lam_re};
    if (complex) {
        lam_im.emplace(n);
        core::apply_pauli_sum(psi, masks, im_w, *lam_im);
        lambdas.push_back(&*lam_im);
    }
    const std::vector<double> overlaps =
        in_gate_order(core::adjoint_walk<T>(psi, lambdas, program.ops), program.source, uses, lambdas.size());
    return collect(bound, uses, value, complex, overlaps, std::move(names));
}

#if LUMO_WITH_MPI

// Over the bound instructions' text forms, the global phase, the precision
// and the fusion setting: processes that disagree would wait for each other
// forever.
std::uint64_t run_digest(const Circuit& bound, Precision precision, bool fuse) {
    core::Fnv1a h;
    h.bytes(precision == Precision::F64 ? "f64\n" : "f32\n");
    if (fuse) h.bytes("fused\n");
    h.real(bound.global_phase());
    for (const Instruction& ins : bound.instructions()) h.bytes(instruction_text(ins) + "\n");
    return h.value();
}

// The walk on the state spread over the processes; each process returns the
// same result, with the bits of the one-process gradient.
template <class T>
GradientResult run_adjoint_mpi(const Circuit& bound, const std::vector<std::vector<AngleUse>>& uses,
                               const core::Observable& observable, std::vector<std::string> names, bool fuse) {
    const std::size_t n = bound.n_qubits();
    const core::Observable* obs = &observable;
    const CompiledObservables compiled(std::span<const core::Observable>(obs, 1), n);
    check_same_observables(compiled);
    const bool complex = compiled.is_complex();
    const mpi::WorldInfo world = mpi::world();
    const std::size_t split = static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(world.size)));
    // A slice too small to hold whole chunks of the sums: every process runs the whole state.
    if (n < mpi::kAdjointMinLocalQubits + split) return run_adjoint<T>(bound, uses, observable, std::move(names), fuse);
    const std::size_t states = complex ? 3 : 2;
    // Memory may differ between hosts: every process refuses if one must.
    mpi::refuse_together<core::StateTooLargeError, core::UserError>(
        [&] {
            mpi::DistributedStateVector<T>::check_creatable(n, world.size);
            // Each slice with its two exchange buffers, and the walk's own buffers.
            const std::size_t amps = std::size_t{1} << (n - split);
            const std::size_t extra = states * 2 * std::min(amps * sizeof(core::Complex<T>), mpi::kExchangeChunkBytes) +
                                      mpi::kAdjointBufferBytes;
            const std::size_t per_amplitude = states * sizeof(core::Complex<T>) + (extra + amps - 1) / amps;
            core::ensure_state_fits(complex ? "set of 3 state vector slices" : "set of 2 state vector slices", n,
                                    n - split, per_amplitude);
        },
        "gradient: the state vector slices (" + std::to_string(states) + " of 1/" + std::to_string(world.size) +
            " of a " + std::to_string(n) + "-qubit state) do not fit in another process's memory");
    const WalkOps<T> program = fuse ? fused_walk_ops<T>(bound, uses) : walk_ops<T>(bound, uses);
    mpi::DistributedStateVector<T> psi(n);
    psi.apply_all(program.forward);
    psi.settle();
    apply_global_phase(psi.slice(), bound.global_phase());
    const C64 value = exact_expectations(compiled, psi).values.at(0);

    const auto masks = compiled.masks();
    const auto [re_w, im_w] = split_weights(observable);
    mpi::DistributedStateVector<T> lam_re(n);
    mpi::apply_pauli_sum(psi, masks, re_w, lam_re);
    std::optional<mpi::DistributedStateVector<T>> lam_im;
    std::vector<mpi::DistributedStateVector<T>*> lambdas{&lam_re};
    if (complex) {
        lam_im.emplace(n);
        mpi::apply_pauli_sum(psi, masks, im_w, *lam_im);
        lambdas.push_back(&*lam_im);
    }
    const std::vector<double> overlaps =
        in_gate_order(mpi::adjoint_walk<T>(psi, lambdas, program.ops), program.source, uses, lambdas.size());
    return collect(bound, uses, value, complex, overlaps, std::move(names));
}

GradientResult gradient_mpi(const Circuit& bound, const std::vector<std::vector<AngleUse>>& uses,
                            const core::Observable& observable, std::vector<std::string> names, Precision precision,
                            bool fuse) {
    // Checked before MPI is touched: refusing never initialises it.
    return run_mpi_section(
        "gradient: backend 'mpi_statevector' needs processes started by an MPI launcher (mpirun -n 2 python "
        "script.py); in one process use backend 'statevector'",
        "gradient: error during the distributed walk: ", [&] {
            const std::uint64_t mine[] = {run_digest(bound, precision, fuse)};
            if (!mpi::same_as_root(mine)) {
                throw core::UserError(
                    "gradient: the processes were given different circuits, parameter values, precisions or fusion "
                    "settings; every process must make the same gradient(...) call");
            }
            return precision == Precision::F32
                       ? run_adjoint_mpi<float>(bound, uses, observable, std::move(names), fuse)
                       : run_adjoint_mpi<double>(bound, uses, observable, std::move(names), fuse);
        });
}

#endif

}  // namespace

M gate_derivative_block(const core::Gate& gate, std::size_t k) { return core::block_derivative(gate, k); }

core::AdjointDerivative gate_derivative(const core::Gate& gate, std::size_t k) {
    const core::GateInfo& info = core::gate_info(gate.kind);
    if (k >= info.n_params) core::fault("gate_derivative: no such angle");
    // A generator acts on the state after the gate, without products for its zeros.
    const core::AngleRule& rule = info.angle_rules[k];
    if (rule.form == core::AngleForm::Left || rule.form == core::AngleForm::Phase) return {rule.generator, true};
    return {core::block_derivative(gate, k), false};
}

GradientResult adjoint_gradient(const Circuit& circuit, const core::Observable& observable,
                                const std::map<std::string, double>& values, Precision precision, Backend backend,
                                Fusion fusion) {
    // Terminal measurements leave the state the observable reads as it is,
    // as in run(..., observables=...).
    const auto& all = circuit.instructions();
    const std::size_t end = terminal_measurements_start(all);
    for (std::size_t i = 0; i < end; ++i) {
        if (const char* part = non_unitary_part(all[i])) {
            throw core::UserError(std::string("gradients need a unitary circuit (gates only); this one has ") + part);
        }
    }
    if (end != all.size()) {
        Circuit unitary = circuit;
        unitary.set_instructions(InstructionList(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(end)));
        return adjoint_gradient(unitary, observable, values, precision, backend, fusion);
    }
    const Circuit bound = circuit.assign_parameters(values);
    bound.require_bound("gradient");
    if (bound.n_qubits() == 0) throw core::UserError("gradient: the circuit has no qubits");
    EngineSettings settings;
    settings.backend = backend;
    settings.fusion = fusion;
    // The run's own rule, so the value has the bits of run() with the same setting.
    const bool fuse = fusion_applies(settings, bound.n_qubits());

    std::vector<std::string> names = circuit.parameters();
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < names.size(); ++i) index.emplace(names[i], i);
    // Per instruction, its angles that depend on parameters, with their slopes.
    const auto& list = circuit.instructions();
    std::vector<std::vector<AngleUse>> uses(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& g = *list[i].get_if<ApplyGate>();
        if (!g.angles) continue;
        for (std::size_t k = 0; k < g.gate.n_params(); ++k) {
            const ParamExpr& angle = (*g.angles)[k];
            if (angle.is_number()) continue;
            std::set<std::string> symbols;
            angle.collect_symbols(symbols);
            AngleUse use{k, {}};
            for (const std::string& name : symbols) {
                use.slopes.emplace_back(index.at(name), angle.derivative(name, values));
            }
            uses[i].push_back(std::move(use));
        }
    }
    if (backend == Backend::MpiStatevector) {
#if LUMO_WITH_MPI
        return gradient_mpi(bound, uses, observable, std::move(names), precision, fuse);
#else
        throw core::UserError(
            "gradient: backend 'mpi_statevector' is not built into this module (it needs MPI at build time); use "
            "'statevector'");
#endif
    }
    if (backend != Backend::CpuStatevector) {
        throw core::UserError("gradient: this backend is not supported; gradients run on 'statevector' and "
                              "'mpi_statevector'");
    }
    if (precision == Precision::F32) return run_adjoint<float>(bound, uses, observable, std::move(names), fuse);
    return run_adjoint<double>(bound, uses, observable, std::move(names), fuse);
}

}  // namespace lumo::simulator
