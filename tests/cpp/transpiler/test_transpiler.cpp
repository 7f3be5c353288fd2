#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/gates.hpp"
#include "core/statevector.hpp"
#include "transpiler/decompose.hpp"
#include "transpiler/peephole.hpp"
#include "transpiler/validate.hpp"

namespace {

using lumo::core::GateKind;
using lumo::core::make_gate;
using lumo::simulator::ApplyGate;
using lumo::simulator::Circuit;
using lumo::simulator::Instruction;
using lumo::simulator::InstructionList;
using lumo::transpiler::Complex2x2;
using lumo::transpiler::UnitarityError;
using C = lumo::core::Complex<double>;

constexpr double kPi = std::numbers::pi;
// NaN and infinity are fed to the unitarity check as matrix entries to test how non-finite errors
// are ranked and printed.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// e^{it}, used both for diagonal phase entries and to apply a global phase to a matrix or an
// amplitude.
C cis(double t) { return {std::cos(t), std::sin(t)}; }

// Product of two 2×2 matrices stored row-major as {m00, m01, m10, m11}: entry 0 is a00·b00 +
// a01·b10, entry 1 is a00·b01 + a01·b11, and so on.
Complex2x2 mul(const Complex2x2& a, const Complex2x2& b) {
    return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
            a[2] * b[1] + a[3] * b[3]};
}

// ---------------------------------------------------------------- unitarity

TEST(Unitarity, PassingMatrices) {
    const double k = lumo::core::kInvSqrt2;
    // Identity, Hadamard, Y, a near-identity and a diagonal of two phases; all must pass at
    // tolerance 1e-10.
    const std::vector<Complex2x2> ok = {
        {C{1, 0}, C{0, 0}, C{0, 0}, C{1, 0}},
        {C{k, 0}, C{k, 0}, C{k, 0}, C{-k, 0}},
        {C{0, 0}, C{0, -1}, C{0, 1}, C{0, 0}},
        {C{1, 0}, C{0, 0}, C{0, 0}, C{1 + 1e-11, 0}},  // error 2e-11, inside 1e-10
        {cis(0.3), C{0, 0}, C{0, 0}, cis(1.1)},
    };
    for (const auto& m : ok) EXPECT_NO_THROW(lumo::transpiler::is_unitary_2x2(m, 1e-10));
}

TEST(Unitarity, FailureNamesTheWorstEntryWithItsText) {
    // One refusal: the matrix, the tolerance, the expected position of the worst entry of M·M† and
    // the exact message.
    struct Case {
        Complex2x2 m;
        double tol;
        std::size_t row, col;
        std::string text;
    };
    const std::vector<Case> cases = {
        // (1,1) has the same error as (0,0) and loses the tie.
        {{C{2, 0}, C{0, 0}, C{0, 0}, C{2, 0}}, 1e-10, 0, 0,
         "matrix is not unitary: (M·M†)[0,0] = 4+0i (expected 1+0i, |error|=3.000e0, tol=1.000e-10)"},
        // Rows of unit length that are not orthogonal: (0,1) and (1,0) tie.
        {{C{1, 0}, C{0, 0}, C{0, 0.6}, C{0.8, 0}}, 1e-10, 0, 1,
         "matrix is not unitary: (M·M†)[0,1] = 0+-0.6i (expected 0+0i, |error|=6.000e-1, tol=1.000e-10)"},
        // Only the second row is off; the bigger error wins over the earlier entry.
        {{C{1, 0}, C{0, 0}, C{0, 0}, C{0, 0}}, 0.5, 1, 1,
         "matrix is not unitary: (M·M†)[1,1] = 0+0i (expected 1+0i, |error|=1.000e0, tol=5.000e-1)"},
        // (1,1) is off by exactly tol and passes; (0,1) and (1,0) fail.
        {{C{1, 0}, C{0, 0}, C{0.5, 0}, C{1, 0}}, 0.25, 0, 1,
         "matrix is not unitary: (M·M†)[0,1] = 0.5+0i (expected 0+0i, |error|=5.000e-1, tol=2.500e-1)"},
        // A NaN anywhere is never within tolerance.
        {{C{1, 0}, C{0, 0}, C{0, 0}, C{kNaN, 0}}, 1e-10, 0, 1,
         "matrix is not unitary: (M·M†)[0,1] = NaN+NaNi (expected 0+0i, |error|=NaN, tol=1.000e-10)"},
        // A numeric failure outranks the NaN entries it causes.
        {{C{kInf, 0}, C{0, 0}, C{0, 0}, C{1, 0}}, 1e-10, 0, 0,
         "matrix is not unitary: (M·M†)[0,0] = inf+0i (expected 1+0i, |error|=inf, tol=1.000e-10)"},
    };
    // Every case must throw; if the call returns, ADD_FAILURE records it under the case's trace.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            lumo::transpiler::is_unitary_2x2(c.m, c.tol);
            ADD_FAILURE() << "no error";
        } catch (const UnitarityError& e) {
            // The error carries the row, column and tolerance as fields besides its text, and all
            // four are checked.
            EXPECT_EQ(e.what(), c.text);
            EXPECT_EQ(e.row, c.row);
            EXPECT_EQ(e.col, c.col);
            EXPECT_EQ(e.tol, c.tol);
        }
    }
}

// For diag(1, 0), M·M† is diag(1, 0), so (1,1) is off by exactly 1: tolerance 1.0 passes and the
// largest double below 1.0 fails, so the check accepts error ≤ tol.
TEST(Unitarity, ErrorEqualToTolerancePasses) {
    // diag(1, 0): (1,1) is off by exactly 1.
    const Complex2x2 m{C{1, 0}, C{0, 0}, C{0, 0}, C{0, 0}};
    EXPECT_NO_THROW(lumo::transpiler::is_unitary_2x2(m, 1.0));
    EXPECT_THROW(lumo::transpiler::is_unitary_2x2(m, std::nextafter(1.0, 0.0)), UnitarityError);
    // Caught as the user error every caller maps to ValueError.
    EXPECT_THROW(lumo::transpiler::is_unitary_2x2(m, 1e-10), lumo::core::UserError);
}

// ----------------------------------------------------------- decomposition

struct AngleCase {
    // An expected decomposition e^{iα}·Rz(β)·Ry(γ)·Rz(δ), matching the order rebuild multiplies
    // in.
    const char* name;
    Complex2x2 m;
    double alpha, beta, gamma, delta;
};

// For the diagonal case the phases are 0.3 and 1.1: α is their mean, 0.7, and β their difference,
// 0.8, with γ and δ zero.
TEST(Decompose, KnownAnglesForEachBranch) {
    const double k = lumo::core::kInvSqrt2;
    const std::vector<AngleCase> cases = {
        {"hadamard, general", {C{k, 0}, C{k, 0}, C{k, 0}, C{-k, 0}}, kPi / 2, 0.0, kPi / 2, kPi},
        {"diagonal", {cis(0.3), C{0, 0}, C{0, 0}, cis(1.1)}, 0.7, 0.8, 0.0, 0.0},
        {"anti-diagonal", {C{0, 0}, C{1, 0}, C{1, 0}, C{0, 0}}, kPi / 2, -kPi, kPi, 0.0},
        {"identity", {C{1, 0}, C{0, 0}, C{0, 0}, C{1, 0}}, 0.0, 0.0, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = lumo::transpiler::decompose_unitary_zyz(c.m);
        // Angles must match to 1e-14, so each branch is pinned to its exact choice of angles, not
        // just to an equivalent matrix.
        EXPECT_NEAR(a.alpha, c.alpha, 1e-14);
        EXPECT_NEAR(a.beta, c.beta, 1e-14);
        EXPECT_NEAR(a.gamma, c.gamma, 1e-14);
        EXPECT_NEAR(a.delta, c.delta, 1e-14);
    }
}

// e^{i·alpha}·Rz(beta)·Ry(gamma)·Rz(delta) from the gate set's own matrices.
Complex2x2 rebuild(const lumo::transpiler::ZyzAngles& a) {
    using lumo::core::matrix_2x2_f64;
    // Rz(β)·Ry(γ)·Rz(δ), so Rz(δ) acts first on a state, the same order append_unitary emits its
    // gates in.
    Complex2x2 r = mul(matrix_2x2_f64(make_gate(GateKind::Rz, a.beta)),
                       mul(matrix_2x2_f64(make_gate(GateKind::Ry, a.gamma)),
                           matrix_2x2_f64(make_gate(GateKind::Rz, a.delta))));
    // The global phase scales every entry by e^{iα}.
    for (auto& z : r) z = z * cis(a.alpha);
    return r;
}

// Gaussian complex entries; the first row is normalised, the second is orthogonalised against it
// and normalised, so the rows are orthonormal and the matrix is unitary.
Complex2x2 random_unitary(std::mt19937_64& rng) {
    std::normal_distribution<double> g;
    C v0{g(rng), g(rng)}, v1{g(rng), g(rng)}, w0{g(rng), g(rng)}, w1{g(rng), g(rng)};
    const double n0 = std::sqrt(v0.norm_sq() + v1.norm_sq());
    v0 = (1 / n0) * v0;
    v1 = (1 / n0) * v1;
    // Second row: Gram-Schmidt against the first.
    const C dot = v0.conj() * w0 + v1.conj() * w1;
    // Subtracting ⟨v, w⟩·v removes the component of the second row along the first.
    w0 = w0 - dot * v0;
    w1 = w1 - dot * v1;
    const double n1 = std::sqrt(w0.norm_sq() + w1.norm_sq());
    return {v0, v1, (1 / n1) * w0, (1 / n1) * w1};
}

// 200 random unitaries, 50 pairs of diagonal and anti-diagonal phase matrices, and matrices whose
// off-diagonal sits near the branch threshold; each must be rebuilt entry by entry, global phase
// included.
TEST(Decompose, RebuildsRandomAndDegenerateUnitariesWithPhase) {
    std::mt19937_64 rng(12345);
    std::vector<Complex2x2> ms;
    for (int i = 0; i < 200; ++i) ms.push_back(random_unitary(rng));
    std::uniform_real_distribution<double> ang(-4.0, 4.0);
    for (int i = 0; i < 50; ++i) {
        const double p = ang(rng), q = ang(rng);
        ms.push_back({cis(p), C{0, 0}, C{0, 0}, cis(q)});  // diagonal branch
        ms.push_back({C{0, 0}, cis(p), cis(q), C{0, 0}});  // anti-diagonal branch
    }
    // Off-diagonal entries at and around the branch threshold.
    for (double eps : {1e-13, 1e-12, 2e-12}) {
        // c = √(1 − ε²) keeps each row at unit length, so these matrices stay unitary within
        // 1e-10.
        const double c = std::sqrt(1 - eps * eps);
        ms.push_back({C{c, 0}, C{-eps, 0}, C{eps, 0}, C{c, 0}});
        // Rows (ε, ic) and (ic, ε) are orthogonal: ε·(−ic) + ic·ε = 0.
        ms.push_back({C{eps, 0}, C{0, c}, C{0, c}, C{eps, 0}});
        // Diagonal phases that an off-diagonal of exactly 1e-12 must not replace.
        ms.push_back({c * cis(-1.0), C{-eps, 0}, C{eps, 0}, c * cis(1.0)});
    }
    for (const auto& m : ms) {
        // A throw here fails the test, guarding that every input really is unitary before it is
        // decomposed.
        lumo::transpiler::is_unitary_2x2(m, 1e-10);
        const auto r = rebuild(lumo::transpiler::decompose_unitary_zyz(m));
        // Real and imaginary parts of all four entries must agree to 1e-12.
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(r[k].re, m[k].re, 1e-12);
            EXPECT_NEAR(r[k].im, m[k].im, 1e-12);
        }
    }
}

// append_unitary adds Rz(δ), Ry(γ), Rz(β) on the target after the existing gates and adds α to the
// phase already set.
TEST(Decompose, AppendUnitaryAddsThreeRotationsAndThePhase) {
    const double k = lumo::core::kInvSqrt2;
    Circuit c(2);
    c.x(0);
    c.set_global_phase(0.25);
    lumo::transpiler::append_unitary(c, {C{k, 0}, C{k, 0}, C{k, 0}, C{-k, 0}}, 1);
    const auto a = lumo::transpiler::decompose_unitary_zyz({C{k, 0}, C{k, 0}, C{k, 0}, C{-k, 0}});
    const InstructionList want = {
        ApplyGate{make_gate(GateKind::X), {0}},
        ApplyGate{make_gate(GateKind::Rz, a.delta), {1}},
        ApplyGate{make_gate(GateKind::Ry, a.gamma), {1}},
        ApplyGate{make_gate(GateKind::Rz, a.beta), {1}},
    };
    EXPECT_EQ(c.instructions(), want);
    // Exact equality holds because the angles come from decomposing the same matrix directly.
    EXPECT_EQ(c.global_phase(), 0.25 + a.alpha);

    // Zero angles still give three gates.
    Circuit id(1);
    // The identity decomposes to all-zero angles, yet still yields three gates and leaves the
    // phase at zero.
    lumo::transpiler::append_unitary(id, {C{1, 0}, C{0, 0}, C{0, 0}, C{1, 0}}, 0);
    const InstructionList zeros = {
        ApplyGate{make_gate(GateKind::Rz, 0.0), {0}},
        ApplyGate{make_gate(GateKind::Ry, 0.0), {0}},
        ApplyGate{make_gate(GateKind::Rz, 0.0), {0}},
    };
    EXPECT_EQ(id.instructions(), zeros);
    EXPECT_EQ(id.global_phase(), 0.0);
}

// ---------------------------------------------------------------- peephole

using Build = std::function<void(Circuit&)>;

// One rewrite: builders for the input and the expected result, the pass limit given to the
// optimiser, and the expected passes, removed and merged counts.
struct PeepCase {
    const char* name;
    Build input;
    Build expected;
    std::size_t max_iters, passes, removed, merged;
};

// Passes include the last one that finds nothing: "H H" removes both gates in pass 1 and pass 2 is
// empty, so passes is 2. In "S x4 in three passes", pass 1 merges two S S pairs into Z (merged 2),
// pass 2 cancels Z Z (removed 2) and pass 3 finds nothing. A limit of 1 stops at Z Z; a limit of 0
// runs no pass, so even Id stays.
TEST(Peephole, RewriteTable) {
    const double tau = 2 * kPi;
    const auto none = [](Circuit&) {};
    const std::vector<PeepCase> cases = {
        {"H H", [](Circuit& c) { c.h(0).h(0); }, none, 16, 2, 2, 0},
        {"S x4 in three passes", [](Circuit& c) { c.s(0).s(0).s(0).s(0); }, none, 16, 3, 2, 2},
        {"S x4 stopped after one pass", [](Circuit& c) { c.s(0).s(0).s(0).s(0); },
         [](Circuit& c) { c.z(0).z(0); }, 1, 1, 0, 2},
        {"max_iters 0", [](Circuit& c) { c.h(0).h(0).id(0); }, [](Circuit& c) { c.h(0).h(0).id(0); }, 0, 0,
         0, 0},
        {"inverse pairs", [](Circuit& c) { c.x(0).x(0).y(0).y(0).z(0).z(0).s(0).sdg(0).sdg(0).s(0).t(0).tdg(0).tdg(0).t(0); },
         none, 16, 2, 14, 0},
        {"squares", [](Circuit& c) { c.sdg(0).sdg(0).h(0).t(0).t(0).h(0).tdg(0).tdg(0); },
         [](Circuit& c) { c.z(0).h(0).s(0).h(0).sdg(0); }, 16, 2, 0, 3},
        {"Rz(0.5) Rz(-0.5)", [](Circuit& c) { c.rz(0, 0.5).rz(0, -0.5); }, none, 16, 2, 2, 0},
        {"a gate on another qubit blocks", [](Circuit& c) { c.rz(0, 0.5).x(1).rz(0, 0.5); },
         [](Circuit& c) { c.rz(0, 0.5).x(1).rz(0, 0.5); }, 16, 1, 0, 0},
        {"rotation chain keeps the unreduced sum", [](Circuit& c) { c.rx(0, 3.0).rx(0, 4.0).rx(0, 5.0); },
         [](Circuit& c) { c.rx(0, 12.0); }, 16, 2, 0, 2},
        {"Rz(pi) Rz(pi) is a full turn", [&](Circuit& c) { c.rz(0, kPi).rz(0, kPi).ry(1, -kPi).ry(1, -kPi); },
         none, 16, 2, 4, 0},
        {"full turns dropped alone", [&](Circuit& c) { c.rx(0, tau).ry(0, -tau).rz(0, 3 * tau).rz(0, 1e-13).rz(0, tau - 1e-13); },
         none, 16, 2, 5, 0},
        {"near full turns kept", [&](Circuit& c) { c.rx(0, 1e-11).h(0).rx(0, tau - 1e-11); },
         [&](Circuit& c) { c.rx(0, 1e-11).h(0).rx(0, tau - 1e-11); }, 16, 1, 0, 0},
        {"a dropped full turn lets its neighbours meet", [&](Circuit& c) { c.rz(0, 0.5).rz(0, 2 * tau).rz(0, -0.5); },
         none, 16, 2, 3, 0},
        {"Id dropped, then H H", [](Circuit& c) { c.h(0).id(0).h(0).id(1); }, none, 16, 2, 4, 0},
        {"H X H is Z, H Z H is X", [](Circuit& c) { c.h(0).x(0).h(0).h(1).z(1).h(1); },
         [](Circuit& c) { c.z(0).x(1); }, 16, 2, 0, 2},
        // The Z written for H X H is not matched again in the same pass.
        {"a rewrite result waits for the next pass", [](Circuit& c) { c.z(0).h(0).x(0).h(0).t(1).s(1).s(1); },
         [](Circuit& c) { c.t(1).z(1); }, 16, 3, 2, 2},
        {"H Y H stays", [](Circuit& c) { c.h(0).y(0).h(0); }, [](Circuit& c) { c.h(0).y(0).h(0); }, 16, 1, 0, 0},
        {"H X H needs the first H on the same qubit", [](Circuit& c) { c.h(1).x(0).h(0); },
         [](Circuit& c) { c.h(1).x(0).h(0); }, 16, 1, 0, 0},
        {"unmatched single-qubit pairs", [](Circuit& c) { c.sx(0).sx(0).p(0, 0.1).p(0, 0.2).u(0, 1, 2, 3).u(0, 1, 2, 3).rx(0, 0.5).rz(0, 0.5).s(0).t(0); },
         [](Circuit& c) { c.sx(0).sx(0).p(0, 0.1).p(0, 0.2).u(0, 1, 2, 3).u(0, 1, 2, 3).rx(0, 0.5).rz(0, 0.5).s(0).t(0); },
         16, 1, 0, 0},
        {"multi-qubit gates never match", [](Circuit& c) { c.cx(0, 1).cx(0, 1).h(0).cz(0, 1).h(0).crz(0, 1, kPi).crz(0, 1, kPi); },
         [](Circuit& c) { c.cx(0, 1).cx(0, 1).h(0).cz(0, 1).h(0).crz(0, 1, kPi).crz(0, 1, kPi); }, 16, 1, 0, 0},
        {"measure and reset block", [](Circuit& c) { c.h(0).measure(1, 0).h(0).x(0).reset(1).x(0); },
         [](Circuit& c) { c.h(0).measure(1, 0).h(0).x(0).reset(1).x(0); }, 16, 1, 0, 0},
        {"bodies are not visited", [](Circuit& c) {
             c.h(0).add_for_loop(2, {ApplyGate{make_gate(GateKind::H), {0}}, ApplyGate{make_gate(GateKind::H), {0}}});
         },
         [](Circuit& c) {
             c.h(0).add_for_loop(2, {ApplyGate{make_gate(GateKind::H), {0}}, ApplyGate{make_gate(GateKind::H), {0}}});
         },
         16, 1, 0, 0},
        {"cancellation exposes earlier pairs", [](Circuit& c) { c.x(0).h(0).h(0).x(0); }, none, 16, 2, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two qubits, enough for the cases that test blocking by another qubit.
        Circuit got(2), want(2);
        c.input(got);
        c.expected(want);
        // Each case removes an even number of 2π rotations, so the phase set here must come back
        // unchanged.
        got.set_global_phase(0.75);
        const auto stats = lumo::transpiler::peephole_optimize(got, c.max_iters);
        EXPECT_EQ(got.instructions(), want.instructions());
        EXPECT_EQ(stats.passes, c.passes);
        EXPECT_EQ(stats.removed, c.removed);
        EXPECT_EQ(stats.merged, c.merged);
        EXPECT_EQ(got.global_phase(), 0.75);
    }
}

// A rotation by 2π is −I: removing an odd number of them moves π into the
// global phase, so the state keeps its sign.
TEST(Peephole, RemovedMinusIdentityMovesIntoThePhase) {
    // Removing a single 2π rotation flips the phase by π; removing two cancels.
    const double tau = 2 * kPi;
    struct Case {
        const char* name;
        std::function<void(Circuit&)> build;
        bool flips;
    };
    // "Rz(3pi) Rz(-pi)" merges to Rz(2π), which is −I; "Rz(6pi - 1e-13)" is within the full-turn
    // tolerance of three turns, an odd count, so it is also −I.
    const std::vector<Case> cases = {
        {"Rz(pi) twice", [](Circuit& c) { c.rz(0, kPi).rz(0, kPi); }, true},
        {"Rx(2pi) alone", [&](Circuit& c) { c.rx(0, tau); }, true},
        {"Ry(-2pi) alone", [&](Circuit& c) { c.ry(0, -tau); }, true},
        {"Rz(4pi) alone is I", [&](Circuit& c) { c.rz(0, 2 * tau); }, false},
        {"Rz(6pi - 1e-13) is -I", [&](Circuit& c) { c.rz(0, 3 * tau - 1e-13); }, true},
        {"two -I cancel", [&](Circuit& c) { c.rz(0, kPi).rz(0, kPi).rx(1, tau); }, false},
        {"a -I found in a later pass", [&](Circuit& c) { c.rz(0, kPi).h(0).h(0).rz(0, kPi); }, true},
        {"Rz(3pi) Rz(-pi) is -I", [&](Circuit& c) { c.rz(0, 3 * kPi).rz(0, -kPi); }, true},
        {"Rz(1e-13) is I", [](Circuit& c) { c.rz(0, 1e-13); }, false},
    };
    for (const auto& k : cases) {
        Circuit c(2);
        k.build(c);
        c.set_global_phase(0.25);
        lumo::transpiler::peephole_optimize(c, 16);
        EXPECT_TRUE(c.instructions().empty()) << k.name;
        // The expected phase is exactly 0.25 + π, so the added π must not be reduced or rounded.
        EXPECT_EQ(c.global_phase(), k.flips ? 0.25 + kPi : 0.25) << k.name;
    }
}

TEST(Peephole, KeepsClassicalBitsAndNonGateInstructions) {
    Circuit c(2);
    // The H H and X X pairs on qubits not touched by the measurements between them cancel, while
    // every measurement stays in place.
    c.h(0).h(0).measure(0, 3).x(1).x(1).measure_all();
    lumo::transpiler::peephole_optimize(c, 16);
    Circuit want(2);
    want.measure(0, 3).measure_all();
    EXPECT_EQ(c.instructions(), want.instructions());
    // The classical register count is checked after the optimisation as well.
    EXPECT_EQ(c.n_cbits(), 2u);
}

// Final state of the circuit's gates on a fixed random start state.
std::vector<C> final_state(const Circuit& circuit, std::uint64_t seed) {
    // A random, unnormalised start state from the seed; the same seed gives the same start for the
    // circuit before and after optimisation.
    lumo::core::StateVectorF64 sv(circuit.n_qubits());
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g;
    for (auto& a : sv.amplitudes()) a = C{g(rng), g(rng)};
    for (const Instruction& inst : circuit.instructions()) {
        // Only gate instructions are expected; std::get throws on any other node, and the random
        // circuits contain only gates.
        const auto& ag = std::get<ApplyGate>(inst.node);
        lumo::core::apply_gate_typed(sv, ag.gate, ag.targets);
    }
    return sv.amplitudes();
}

TEST(Peephole, RandomCircuitsKeepTheirStateSignIncluded) {
    std::mt19937_64 rng(2024);
    const std::vector<double> angles = {0.5, -0.5, kPi, -kPi, 2 * kPi, kPi / 2, 1.25, 1e-13, -4 * kPi};
    const GateKind kinds[] = {GateKind::H,   GateKind::X,  GateKind::Y,  GateKind::Z,  GateKind::S,
                              GateKind::Sdg, GateKind::T,  GateKind::Tdg, GateKind::Rx, GateKind::Ry,
                              GateKind::Rz,  GateKind::Id, GateKind::Sx, GateKind::P,  GateKind::CNOT};
    const std::size_t nq = 3;
    std::size_t shrunk = 0;
    for (int trial = 0; trial < 300; ++trial) {
        Circuit c(nq);
        // Circuits of 1 to 40 gates.
        const int len = 1 + static_cast<int>(rng() % 40);
        // Few qubits and a small gate pool so that rules fire often.
        const std::size_t span = 1 + rng() % 2;
        for (int i = 0; i < len; ++i) {
            const GateKind k = kinds[rng() % std::size(kinds)];
            const std::size_t q = rng() % span;
            const double a = angles[rng() % angles.size()];
            // CNOT goes from q to (q + 1) mod 3, so with a span of 2 it can reach qubit 2.
            if (k == GateKind::CNOT) c.cx(q, (q + 1) % nq);
            else c.add_gate(make_gate(k, a), {q});
        }
        // A copy is optimised so the original stays available for the state comparison.
        Circuit opt = c;
        const auto stats = lumo::transpiler::peephole_optimize(opt, 64);
        ASSERT_LE(opt.instructions().size(), c.instructions().size());
        // Counts trials in which the optimiser changed anything at all.
        shrunk += stats.removed + stats.merged > 0;
        // Converged: another pass finds nothing.
        Circuit again = opt;
        const auto more = lumo::transpiler::peephole_optimize(again, 64);
        // A second run on the converged result must stop after one pass and leave it as it is.
        EXPECT_EQ(more.passes, 1u);
        EXPECT_EQ(again.instructions(), opt.instructions());

        const auto before = final_state(c, trial);
        const auto after = final_state(opt, trial);
        // The optimised circuit's phase change makes up for the removed gates.
        const double turn = opt.global_phase() - c.global_phase();
        const C phase{std::cos(turn), std::sin(turn)};
        for (std::size_t i = 0; i < before.size(); ++i) {
            const C got = phase * after[i];
            ASSERT_NEAR(got.re, before[i].re, 1e-9) << "trial " << trial << " amplitude " << i;
            ASSERT_NEAR(got.im, before[i].im, 1e-9) << "trial " << trial << " amplitude " << i;
        }
    }
    // More than 200 of the 300 trials must shrink, so the comparison really covers rewritten
    // circuits.
    EXPECT_GT(shrunk, 200u);
}

}  // namespace
