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
    const auto& list = bound.instructions();
    std::vector<core::GateOp> forward;
    std::vector<core::AdjointOp<T>> ops;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& g = *list[i].get_if<ApplyGate>();
        forward.push_back(core::gate_op(g.gate, g.targets));
        core::AdjointOp<T> op{inverse_op<T>(g.gate, g.targets), {}};
        for (const AngleUse& use : uses[i]) op.derivatives.push_back(gate_derivative(g.gate, use.position));
        ops.push_back(std::move(op));
    }
    core::apply_gate_run(psi, forward);  // blocked: the bits of gate after gate
    GradientResult out;
    out.value = exact_expectations(compiled, psi).values.at(0);
    out.is_complex = complex;

    const auto masks = compiled.masks();
    std::vector<C64> re_w, im_w;
    for (const auto& term : observable.terms()) {
        re_w.push_back({term.coeff.re, 0.0});
        im_w.push_back({term.coeff.im, 0.0});
    }
    core::StateVector<T> lam_re(n);
    core::apply_pauli_sum(psi, masks, re_w, lam_re);
    std::optional<core::StateVector<T>> lam_im;
    std::vector<core::StateVector<T>*> lambdas{&lam_re};
    if (complex) {
        lam_im.emplace(n);
        core::apply_pauli_sum(psi, masks, im_w, *lam_im);
        lambdas.push_back(&*lam_im);
    }
    const std::vector<double> overlaps = core::adjoint_walk<T>(psi, lambdas, ops);

    // Overlaps come in walk order (last gate first), per angle, per lambda.
    std::vector<C64> grads(names.size(), C64{0.0, 0.0});
    std::size_t at = 0;
    for (std::size_t i = list.size(); i-- > 0;) {
        for (const AngleUse& use : uses[i]) {
            const double re = overlaps[at++];
            const double im = complex ? overlaps[at++] : 0.0;
            for (const auto& [param, slope] : use.slopes) {
                grads[param] = grads[param] + C64{re * slope, im * slope};
            }
        }
    }
    out.names = std::move(names);
    out.grads = std::move(grads);
    return out;
}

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
                                const std::map<std::string, double>& values, Precision precision) {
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
    if (precision == Precision::F32) return run_adjoint<float>(bound, uses, observable, std::move(names));
    return run_adjoint<double>(bound, uses, observable, std::move(names));
}

}  // namespace lumo::simulator
