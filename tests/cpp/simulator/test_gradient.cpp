// Adjoint gradients: the derivative blocks against the gate matrices, the
// expression derivatives against differences, and the same bits for every
// thread count.

#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/gates.hpp"
#include "core/observable.hpp"
#include "simulator/circuit.hpp"
#include "simulator/gradient.hpp"
#include "simulator/parameter_expr.hpp"

namespace {

using namespace lumo::simulator;
using lumo::core::C64;
using lumo::core::Gate;
using lumo::core::GateKind;
using lumo::core::make_gate;
using lumo::core::Mat2;

// The controlled block of a gate (its 2x2 matrix for one-qubit gates).
Mat2<double> block(const Gate& g) {
    // For controlled rotations and phases, returns the 2x2 block on the target, built from the
    // matching uncontrolled gate with the same angles. CU has its own block function, and every
    // other kind falls through to its full 2x2 matrix.
    switch (g.kind) {
        case GateKind::CRx: return lumo::core::matrix_2x2_f64(make_gate(GateKind::Rx, g.params[0]));
        case GateKind::CRy: return lumo::core::matrix_2x2_f64(make_gate(GateKind::Ry, g.params[0]));
        case GateKind::CRz: return lumo::core::matrix_2x2_f64(make_gate(GateKind::Rz, g.params[0]));
        case GateKind::CP: return lumo::core::matrix_2x2_f64(make_gate(GateKind::P, g.params[0]));
        case GateKind::CU3:
            return lumo::core::matrix_2x2_f64(make_gate(GateKind::U, g.params[0], g.params[1], g.params[2]));
        case GateKind::CU: return lumo::core::cu_block_f64(g);
        default: return lumo::core::matrix_2x2_f64(g);
    }
}

TEST(GradientBlocks, EveryAngleOfEveryGateMatchesCentralDifferences) {
    // With a step of 1e-6, the central-difference error is about h^2 (1e-12) plus rounding of
    // about eps/h (1e-10). Both sit well inside the 1e-8 tolerance.
    const double h = 1e-6;
    for (GateKind kind : {GateKind::Rx, GateKind::Ry, GateKind::Rz, GateKind::P, GateKind::U2, GateKind::U,
                          GateKind::CRx, GateKind::CRy, GateKind::CRz, GateKind::CP, GateKind::CU3, GateKind::CU}) {
        // Four angles are always passed; n_params limits which of them k walks, so a one-angle
        // gate checks only 0.7.
        const Gate g = make_gate(kind, 0.7, -1.3, 2.1, 0.4);
        for (std::size_t k = 0; k < g.n_params(); ++k) {
            Gate up = g, down = g;
            up.params[k] += h;
            down.params[k] -= h;
            // The analytic derivative of the block with respect to angle k, checked entry by entry
            // against the difference of the shifted blocks.
            const auto d = gate_derivative_block(g, k);
            const auto a = block(up), b = block(down);
            // The walk's form: a generator times the block, or the same matrix.
            const auto form = gate_derivative(g, k);
            const auto m = block(g);
            const auto& x = form.matrix;
            // The row-major 2x2 product x*m: entry 0 is x00*m00 + x01*m10.
            const Mat2<double> product{x[0] * m[0] + x[1] * m[2], x[0] * m[1] + x[1] * m[3],
                                       x[2] * m[0] + x[3] * m[2], x[2] * m[1] + x[3] * m[3]};
            // When after_gate is set, the walk's form is the stored matrix times the block.
            // Otherwise the stored matrix already is the derivative. Either way it must match d to
            // 1e-15.
            const Mat2<double> walk = form.after_gate ? product : x;
            for (std::size_t e = 0; e < 4; ++e) {
                EXPECT_NEAR(d[e].re, (a[e].re - b[e].re) / (2 * h), 1e-8) << gate_info(kind).name << k << e;
                EXPECT_NEAR(d[e].im, (a[e].im - b[e].im) / (2 * h), 1e-8) << gate_info(kind).name << k << e;
                EXPECT_NEAR(walk[e].re, d[e].re, 1e-15) << gate_info(kind).name << k << e;
                EXPECT_NEAR(walk[e].im, d[e].im, 1e-15) << gate_info(kind).name << k << e;
            }
        }
    }
}

// Evaluates at a = 0.8 and b = 1.7, which keeps log(b), sqrt(a+b), a/b and the powers defined and
// smooth.
TEST(GradientExpressions, ForwardModeMatchesCentralDifferences) {
    const ParamExpr a = ParamExpr::symbol("a"), b = ParamExpr::symbol("b");
    using Op = ParamExpr::Op;
    const std::vector<ParamExpr> cases = {
        a + b * 3.0,
        a - b,
        -(a * b),
        a / b,
        ParamExpr::binary(Op::Pow, a, b),
        ParamExpr::binary(Op::Pow, a, 3.0),
        ParamExpr::binary(Op::Pow, 2.0, b),
        ParamExpr::unary(Op::Sin, a * b),
        ParamExpr::unary(Op::Cos, a) + ParamExpr::unary(Op::Tan, b),
        ParamExpr::unary(Op::Exp, a) * ParamExpr::unary(Op::Log, b),
        ParamExpr::unary(Op::Sqrt, a + b),
    };
    const std::map<std::string, double> at{{"a", 0.8}, {"b", 1.7}};
    const double h = 1e-6;
    for (const ParamExpr& e : cases) {
        for (const std::string name : {"a", "b"}) {
            auto up = at, down = at;
            up[name] += h;
            down[name] -= h;
            // Substitutes both symbols, then evaluates each shifted expression to a plain number.
            const double diff = (e.substitute(up).number() - e.substitute(down).number()) / (2 * h);
            EXPECT_NEAR(e.derivative(name, at), diff, 1e-7) << e.text() << " d/d" << name;
        }
    }
    // An expression that never mentions b must give exactly 0, not a rounding residue.
    EXPECT_EQ(a.derivative("b", at), 0.0);
}

// Parallel kernels start at 8192 amplitudes: 15 qubits use the pool.
Circuit layered(std::size_t n) {
    // Both symbols appear in many gates, through products, sums and sin(u). Every gradient
    // therefore gathers contributions from expression derivatives along the whole circuit.
    Circuit c(n);
    const ParamExpr t = ParamExpr::symbol("t"), u = ParamExpr::symbol("u");
    for (std::size_t q = 0; q < n; ++q) {
        c.h(q);
        // Gates take four parameter slots; the unused slots are zero.
        c.add_gate(GateKind::Ry, {t * static_cast<double>(q + 1), 0.0, 0.0, 0.0}, std::vector<std::size_t>{q});
    }
    for (std::size_t q = 0; q + 1 < n; ++q) {
        c.add_gate(GateKind::CRz, {ParamExpr::unary(ParamExpr::Op::Sin, u) + t, 0.0, 0.0, 0.0},
                   std::vector<std::size_t>{q, q + 1});
        c.add_gate(GateKind::U, {u, t, u * t, 0.0}, std::vector<std::size_t>{q + 1});
    }
    return c;
}

// Returns the expectation value followed by every gradient as raw C64 bytes. Two symbols take
// 3*sizeof(C64) bytes.
std::vector<unsigned char> gradient_bits(const Circuit& c, const lumo::core::Observable& obs, Precision p,
                                         Fusion fusion) {
    const GradientResult r = adjoint_gradient(c, obs, {{"t", 0.3}, {"u", -0.45}}, p, Backend::CpuStatevector, fusion);
    std::vector<unsigned char> bits(sizeof(C64) * (r.grads.size() + 1));
    std::memcpy(bits.data(), &r.value, sizeof(C64));
    std::memcpy(bits.data() + sizeof(C64), r.grads.data(), sizeof(C64) * r.grads.size());
    return bits;
}

// Each thread count produces four byte vectors, one per fusion setting and precision. All must
// equal the vectors from the first pass.
TEST(GradientThreads, SameBitsForOneTwoAndFourThreads) {
    const Circuit c = layered(15);
    const auto obs = lumo::core::Observable::from_sparse_list(
        {{"ZZ", {0, 1}, {1.0, 0.0}}, {"X", {7}, {0.5, -0.25}}, {"YY", {3, 14}, {-0.75, 0.0}}}, 15);
    std::vector<std::vector<unsigned char>> first;
    const tbb::global_control oversubscribe(tbb::global_control::max_allowed_parallelism, 4);
    for (int threads : {1, 2, 4}) {
        tbb::task_arena(threads).execute([&] {
            std::vector<std::vector<unsigned char>> bits;
            for (const Fusion f : {Fusion::Off, Fusion::On})
                for (const Precision p : {Precision::F64, Precision::F32}) bits.push_back(gradient_bits(c, obs, p, f));
            // The 1-thread pass comes first in the loop, so it fills the reference for the 2- and
            // 4-thread passes.
            if (first.empty()) first = bits;
            EXPECT_EQ(bits, first) << threads;
        });
    }
}

}  // namespace

namespace {

// Past the parallel threshold, with observable terms on the highest qubits.
TEST(GradientLarge, SixteenQubitsMatchCentralDifferences) {
    const Circuit c = layered(16);
    const auto obs = lumo::core::Observable::from_sparse_list(
        {{"ZZ", {14, 15}, {1.0, 0.0}}, {"X", {2}, {0.5, 0.0}}, {"XY", {0, 15}, {-0.75, 0.0}}}, 16);
    const std::map<std::string, double> at{{"t", 0.3}, {"u", -0.45}};
    // Uses default backend and fusion, unlike gradient_bits.
    const GradientResult r = adjoint_gradient(c, obs, at, Precision::F64);
    const double h = 1e-6;
    // r.names gives the symbol for each entry of r.grads, in the same order.
    for (std::size_t i = 0; i < r.names.size(); ++i) {
        auto up = at, down = at;
        up[r.names[i]] += h;
        down[r.names[i]] -= h;
        // Only the real part of the value is differenced, so only the real part of each gradient
        // is checked, to 1e-6.
        const double diff = (adjoint_gradient(c, obs, up, Precision::F64).value.re -
                             adjoint_gradient(c, obs, down, Precision::F64).value.re) / (2 * h);
        EXPECT_NEAR(r.grads[i].re, diff, 1e-6) << r.names[i];
    }
}

}  // namespace
