#include "simulator/gradient.hpp"

#include <cmath>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "core/adjoint.hpp"
#include "core/gate_run.hpp"
#include "core/errors.hpp"
#include "core/fault.hpp"
#include "core/memory_limit.hpp"
#include "core/pauli.hpp"
#include "core/statevector.hpp"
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
using core::GateKind;
using M = core::Mat2<double>;

M mul(const M& a, const M& b) {
    return M{{a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
              a[2] * b[1] + a[3] * b[3]}};
}

// Generators G with dU/dangle = G U (left) or U G (right).
constexpr M kHalfX{{{0, 0}, {0, -0.5}, {0, -0.5}, {0, 0}}};  // -i X / 2
constexpr M kHalfY{{{0, 0}, {-0.5, 0}, {0.5, 0}, {0, 0}}};   // -i Y / 2
constexpr M kHalfZ{{{0, -0.5}, {0, 0}, {0, 0}, {0, 0.5}}};   // -i Z / 2
constexpr M kOne{{{0, 0}, {0, 0}, {0, 0}, {0, 1}}};          // i |1><1|

// U(theta, phi, lambda) = [[c, -e^{i l} s], [e^{i p} s, e^{i(p+l)} c]], c = cos(theta/2), s = sin(theta/2).
M u_theta_derivative(double theta, double phi, double lambda) {
    const double s = std::sin(theta * 0.5) * 0.5, c = std::cos(theta * 0.5) * 0.5;
    const double pl = phi + lambda;
    return M{{{-s, 0.0},
              {-(c * std::cos(lambda)), -(c * std::sin(lambda))},
              {c * std::cos(phi), c * std::sin(phi)},
              {-(s * std::cos(pl)), -(s * std::sin(pl))}}};
}

M u_derivative(double theta, double phi, double lambda, std::size_t k) {
    const M u = core::matrix_2x2_f64(core::make_gate(GateKind::U, theta, phi, lambda));
    switch (k) {
        case 0: return u_theta_derivative(theta, phi, lambda);
        case 1: return mul(kOne, u);
        default: return mul(u, kOne);
    }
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

template <class T>
core::KernelOp<T> inverse_op(const core::Gate& gate, std::span<const std::size_t> targets) {
    core::KernelOp<T> op = core::kernel_op<T>(gate, targets);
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

// The forward gates and the backward walk's ops of a bound circuit.
template <class T>
struct WalkOps {
    std::vector<core::GateOp> forward;
    std::vector<core::AdjointOp<T>> ops;
};

template <class T>
WalkOps<T> walk_ops(const Circuit& bound, const std::vector<std::vector<AngleUse>>& uses) {
    WalkOps<T> out;
    const auto& list = bound.instructions();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& g = *list[i].get_if<ApplyGate>();
        out.forward.push_back(core::gate_op(g.gate, g.targets));
        core::AdjointOp<T> op{inverse_op<T>(g.gate, g.targets), {}};
        for (const AngleUse& use : uses[i]) op.derivatives.push_back(gate_derivative(g.gate, use.position));
        out.ops.push_back(std::move(op));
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
                           const core::Observable& observable, std::vector<std::string> names) {
    const std::size_t n = bound.n_qubits();
    const core::Observable* obs = &observable;
    const CompiledObservables compiled(std::span<const core::Observable>(obs, 1), n);
    const bool complex = compiled.is_complex();
    const std::size_t states = complex ? 3 : 2;
    core::StateVector<T>::check_creatable(n);
    core::ensure_state_fits(complex ? "set of 3 state vectors" : "set of 2 state vectors", n, n,
                            states * sizeof(core::Complex<T>));

    core::StateVector<T> psi(n);
    const WalkOps<T> walk = walk_ops<T>(bound, uses);
    core::apply_gate_run(psi, walk.forward);  // blocked: the bits of gate after gate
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
    const std::vector<double> overlaps = core::adjoint_walk<T>(psi, lambdas, walk.ops);
    return collect(bound, uses, value, complex, overlaps, std::move(names));
}

#if LUMO_WITH_MPI

// FNV-1a over the bound instructions' text forms and the precision: processes
// that disagree would wait for each other forever.
std::uint64_t run_digest(const Circuit& bound, Precision precision) {
    std::uint64_t h = 14695981039346656037ULL;
    std::string text = precision == Precision::F64 ? "f64\n" : "f32\n";
    for (const Instruction& ins : bound.instructions()) text += instruction_text(ins) + "\n";
    for (const char ch : text) {
        h ^= static_cast<unsigned char>(ch);
        h *= 1099511628211ULL;
    }
    return h;
}

// The walk on the state spread over the processes; each process returns the
// same result, with the bits of the one-process gradient.
template <class T>
GradientResult run_adjoint_mpi(const Circuit& bound, const std::vector<std::vector<AngleUse>>& uses,
                               const core::Observable& observable, std::vector<std::string> names) {
    const std::size_t n = bound.n_qubits();
    const core::Observable* obs = &observable;
    const CompiledObservables compiled(std::span<const core::Observable>(obs, 1), n);
    check_same_observables(compiled);
    const bool complex = compiled.is_complex();
    const mpi::WorldInfo world = mpi::world();
    const std::size_t split = static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(world.size)));
    // A slice too small to hold whole chunks of the sums: every process runs the whole state.
    if (n < mpi::kAdjointMinLocalQubits + split) return run_adjoint<T>(bound, uses, observable, std::move(names));
    const std::size_t states = complex ? 3 : 2;
    // Memory may differ between hosts: every process refuses if one must.
    std::exception_ptr refusal;
    try {
        mpi::DistributedStateVector<T>::check_creatable(n, world.size);
        // Each slice with its two exchange buffers, and the walk's own buffers.
        const std::size_t amps = std::size_t{1} << (n - split);
        const std::size_t extra =
            states * 2 * std::min(amps * sizeof(core::Complex<T>), mpi::kExchangeChunkBytes) + mpi::kAdjointBufferBytes;
        const std::size_t per_amplitude = states * sizeof(core::Complex<T>) + (extra + amps - 1) / amps;
        core::ensure_state_fits(complex ? "set of 3 state vector slices" : "set of 2 state vector slices", n, n - split,
                                per_amplitude);
    } catch (const core::UserError&) {
        throw;  // the same on every process
    } catch (const core::StateTooLargeError&) {
        refusal = std::current_exception();
    }
    if (!mpi::all_true(!refusal)) {
        if (refusal) std::rethrow_exception(refusal);
        throw core::UserError("gradient: the state vector slices (" + std::to_string(states) + " of 1/" +
                              std::to_string(world.size) + " of a " + std::to_string(n) +
                              "-qubit state) do not fit in another process's memory");
    }
    const WalkOps<T> walk = walk_ops<T>(bound, uses);
    mpi::DistributedStateVector<T> psi(n);
    std::vector<core::KernelOp<T>> forward;
    for (const core::GateOp& g : walk.forward) {
        forward.push_back(core::kernel_op<T>(g.gate, std::span<const std::size_t>(g.targets.data(), g.n_targets)));
    }
    psi.apply_all(forward);
    psi.settle();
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
    const std::vector<double> overlaps = mpi::adjoint_walk<T>(psi, lambdas, walk.ops);
    return collect(bound, uses, value, complex, overlaps, std::move(names));
}

GradientResult gradient_mpi(const Circuit& bound, const std::vector<std::vector<AngleUse>>& uses,
                            const core::Observable& observable, std::vector<std::string> names, Precision precision) {
    // Checked before MPI is touched: refusing never initialises it.
    return run_mpi_section(
        "gradient: backend 'mpi_statevector' needs processes started by an MPI launcher (mpirun -n 2 python "
        "script.py); in one process use backend 'statevector'",
        "gradient: error during the distributed walk: ", [&] {
            const std::uint64_t mine = run_digest(bound, precision);
            std::uint64_t root = mine;
            mpi::broadcast(&root, sizeof root);
            if (!mpi::all_true(mine == root)) {
                throw core::UserError(
                    "gradient: the processes were given different circuits, parameter values or precisions; every "
                    "process must make the same gradient(...) call");
            }
            return precision == Precision::F32 ? run_adjoint_mpi<float>(bound, uses, observable, std::move(names))
                                               : run_adjoint_mpi<double>(bound, uses, observable, std::move(names));
        });
}

#endif

}  // namespace

M gate_derivative_block(const core::Gate& gate, std::size_t k) {
    const auto& a = gate.params;
    if (k >= gate.n_params()) core::fault("gate_derivative_block: no such angle");
    switch (gate.kind) {
        case GateKind::Rx:
        case GateKind::CRx: return mul(kHalfX, core::matrix_2x2_f64(core::make_gate(GateKind::Rx, a[0])));
        case GateKind::Ry:
        case GateKind::CRy: return mul(kHalfY, core::matrix_2x2_f64(core::make_gate(GateKind::Ry, a[0])));
        case GateKind::Rz:
        case GateKind::CRz: return mul(kHalfZ, core::matrix_2x2_f64(core::make_gate(GateKind::Rz, a[0])));
        case GateKind::P:
        case GateKind::CP: return mul(kOne, core::matrix_2x2_f64(core::make_gate(GateKind::P, a[0])));
        case GateKind::U2: {
            const M u = core::matrix_2x2_f64(gate);
            return k == 0 ? mul(kOne, u) : mul(u, kOne);
        }
        case GateKind::U:
        case GateKind::CU3: return u_derivative(a[0], a[1], a[2], k);
        case GateKind::CU: {
            const double gc = std::cos(a[3]), gs = std::sin(a[3]);
            // e^{i gamma} U: gamma's derivative is i e^{i gamma} U, the others e^{i gamma} dU.
            M m = k == 3 ? core::matrix_2x2_f64(core::make_gate(GateKind::U, a[0], a[1], a[2]))
                         : u_derivative(a[0], a[1], a[2], k);
            const C64 f = k == 3 ? C64{-gs, gc} : C64{gc, gs};
            for (auto& e : m) e = f * e;
            return m;
        }
        default: core::fault("gate_derivative_block: gate without angles");
    }
}

core::AdjointDerivative gate_derivative(const core::Gate& gate, std::size_t k) {
    constexpr M kPhase{{{0, 1}, {0, 0}, {0, 0}, {0, 1}}};  // i I: gamma's generator on the controlled block
    switch (gate.kind) {
        case GateKind::Rx:
        case GateKind::CRx: return {kHalfX, true};
        case GateKind::Ry:
        case GateKind::CRy: return {kHalfY, true};
        case GateKind::Rz:
        case GateKind::CRz: return {kHalfZ, true};
        case GateKind::P:
        case GateKind::CP: return {kOne, true};
        case GateKind::U2:
        case GateKind::U:
        case GateKind::CU3:
        case GateKind::CU: {
            // phi multiplies the lower row: i |1><1| from the left; gamma the whole block.
            const std::size_t phi = gate.kind == GateKind::U2 ? 0 : 1;
            if (k == phi) return {kOne, true};
            if (gate.kind == GateKind::CU && k == 3) return {kPhase, true};
            return {gate_derivative_block(gate, k), false};
        }
        default: core::fault("gate_derivative: gate without angles");
    }
}

GradientResult adjoint_gradient(const Circuit& circuit, const core::Observable& observable,
                                const std::map<std::string, double>& values, Precision precision, Backend backend) {
    for (const Instruction& instruction : circuit.instructions()) {
        if (const char* part = non_unitary_part(instruction)) {
            throw core::UserError(std::string("gradients need a unitary circuit (gates only); this one has ") + part);
        }
    }
    const Circuit bound = circuit.assign_parameters(values);
    bound.require_bound("gradient");
    if (bound.n_qubits() == 0) throw core::UserError("gradient: the circuit has no qubits");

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
        return gradient_mpi(bound, uses, observable, std::move(names), precision);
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
    if (precision == Precision::F32) return run_adjoint<float>(bound, uses, observable, std::move(names));
    return run_adjoint<double>(bound, uses, observable, std::move(names));
}

}  // namespace lumo::simulator
