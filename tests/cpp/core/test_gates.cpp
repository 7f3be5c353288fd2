/*
 * Tests the gate table and the single-qubit matrices. Table rows tie each GateKind to its name,
 * qubit and parameter counts, roles, method name, docs and angle rules, and some enum values are
 * pinned. Matrices from make_gate and matrix_2x2 are checked bit-exactly against literals and
 * trigonometric formulas in both precisions, and within rounding against algebraic identities and
 * the phased CU block. Non-finite angles, 2x2 requests for multi-qubit gates and gate_text
 * formatting are also covered, and every kind followed by inverse_gate must restore a random
 * three-qubit state.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/fault.hpp"
#include "core/gates.hpp"
#include "core/statevector.hpp"

using namespace lumo::core;

namespace {

constexpr double kPi = 3.141592653589793;

// Row-major 2x2 complex product: entry r * 2 + c of a times b. For example, entry 1 is a00 * b01 +
// a01 * b11.
Mat2<double> mul(const Mat2<double>& a, const Mat2<double>& b) {
    return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
            a[2] * b[1] + a[3] * b[3]};
}

// Compares real and imaginary parts separately, each within tol.
void expect_near(const Mat2<double>& a, const Mat2<double>& b, double tol = 1e-15) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(a[i].re, b[i].re, tol) << "entry " << i;
        EXPECT_NEAR(a[i].im, b[i].im, tol) << "entry " << i;
    }
}

TEST(Gates, TableOrderArityAndParameters) {
    // Each row holds a kind, its name, its qubit count and its parameter count.
    const std::tuple<GateKind, const char*, int, int> rows[] = {
        {GateKind::H, "H", 1, 0},       {GateKind::Sxdg, "Sxdg", 1, 0},  {GateKind::U2, "U2", 1, 2},
        {GateKind::U, "U", 1, 3},       {GateKind::Id, "Id", 1, 0},      {GateKind::CNOT, "CNOT", 2, 0},
        {GateKind::CP, "CP", 2, 1},     {GateKind::CU, "CU", 2, 4},      {GateKind::SWAP, "SWAP", 2, 0},
        {GateKind::Toffoli, "Toffoli", 3, 0}, {GateKind::Fredkin, "Fredkin", 3, 0},
    };
    for (const auto& [kind, name, nq, np] : rows) {
        EXPECT_EQ(gate_info(kind).name, name);
        EXPECT_EQ(gate_info(kind).n_qubits, nq) << name;
        EXPECT_EQ(gate_info(kind).n_params, np) << name;
    }
    EXPECT_EQ(gate_info(GateKind::CNOT).target_roles[1], "target");
    EXPECT_EQ(gate_info(GateKind::CZ).target_roles[1], "qubit b");
    EXPECT_EQ(gate_info(GateKind::Fredkin).target_roles[2], "swap qubit b");
    // The fault test below walks every integer from CNOT (17) to Fredkin (29) as a multi-qubit
    // kind.
    EXPECT_EQ(static_cast<int>(GateKind::Fredkin), 29);
    EXPECT_EQ(static_cast<int>(GateKind::CNOT), 17);
}

TEST(Gates, ConstantsAreExactLiterals) {
    // Compares the constants' bit patterns, so a value off in its last bit fails.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(kInvSqrt2), 0x3FE6A09E667F3BCDull);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(kInvSqrt2F), 0x3F3504F3u);
    const auto h = matrix_2x2<double>(make_gate(GateKind::H));
    const auto hf = matrix_2x2<float>(make_gate(GateKind::H));
    const double k = 0.7071067811865476;
    // The H entries must equal the decimal literal exactly in each precision, not a value within
    // rounding of it.
    EXPECT_EQ(h, (Mat2<double>{{{k, 0}, {k, 0}, {k, 0}, {-k, 0}}}));
    EXPECT_EQ(hf, (Mat2<float>{{{0.70710677f, 0}, {0.70710677f, 0}, {0.70710677f, 0}, {-0.70710677f, 0}}}));
    const auto t = matrix_2x2<float>(make_gate(GateKind::T));
    // T's lower-right entry in float must have both parts equal to the float constant.
    EXPECT_EQ(t[3], (Complex<float>{0.70710677f, 0.70710677f}));
}

TEST(Gates, TrigonometricRecipe) {
    // theta*0.5 rather than theta/2 matters only for the product; m00 of Rz is
    // its own sine/cosine of -theta/2, not the conjugate of m11.
    const double th = 0.7853981633974483;
    const auto rz = matrix_2x2<double>(make_gate(GateKind::Rz, th));
    // Exact equality: the entries must be cos and sin of th * -0.5 and th * 0.5, with th = pi/4
    // here.
    EXPECT_EQ(rz[0], (C64{std::cos(th * -0.5), std::sin(th * -0.5)}));
    EXPECT_EQ(rz[3], (C64{std::cos(th * 0.5), std::sin(th * 0.5)}));
    const auto u2 = matrix_2x2<double>(make_gate(GateKind::U2, 0.3, 1.9));
    // For U2 with phi = 0.3 and lambda = 1.9, entry 01 is -e^{i lambda}/sqrt2 and entry 11 is
    // e^{i(phi + lambda)}/sqrt2. Each part is the trig value times the constant.
    EXPECT_EQ(u2[1], (C64{std::cos(1.9) * -kInvSqrt2, std::sin(1.9) * -kInvSqrt2}));
    EXPECT_EQ(u2[3], (C64{std::cos(1.9 + 0.3) * kInvSqrt2, std::sin(1.9 + 0.3) * kInvSqrt2}));
    // The 32-bit matrix is the 64-bit one rounded entry by entry.
    for (const Gate g : {make_gate(GateKind::U, 0.4, -1.2, 2.9), make_gate(GateKind::Rx, 1e-3)}) {
        const auto d = matrix_2x2<double>(g);
        const auto f = matrix_2x2<float>(g);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(f[i].re, static_cast<float>(d[i].re));
            EXPECT_EQ(f[i].im, static_cast<float>(d[i].im));
        }
    }
}

TEST(Gates, MatrixIdentities) {
    // Builds a double matrix; unused angles default to 0.
    const auto m = [](GateKind k, double a = 0, double b = 0, double c = 0) {
        return matrix_2x2<double>(make_gate(k, a, b, c));
    };
    const Mat2<double> id = m(GateKind::Id);
    EXPECT_EQ(m(GateKind::Rz, 0.0), id);  // exactly, not to rounding
    // These identities hold only up to rounding: Sx twice is X, S twice is Z, T twice is S, and
    // each dagger undoes its gate.
    expect_near(mul(m(GateKind::Sx), m(GateKind::Sx)), m(GateKind::X));
    expect_near(mul(m(GateKind::Sxdg), m(GateKind::Sx)), id);
    expect_near(mul(m(GateKind::S), m(GateKind::S)), m(GateKind::Z));
    expect_near(mul(m(GateKind::T), m(GateKind::T)), m(GateKind::S));
    expect_near(mul(m(GateKind::Tdg), m(GateKind::T)), id);
    // U with theta = pi/2 must match U2 for the same phi and lambda, including phi = pi.
    for (const auto& [phi, lam] : {std::pair{0.0, 0.0}, {0.3, -2.1}, {kPi, 1.0}}) {
        expect_near(m(GateKind::U, kPi / 2, phi, lam), m(GateKind::U2, phi, lam));
    }
    // Rz(theta) = e^{-i theta/2} P(theta).
    for (const double th : {0.0, 0.5, -2.75, 3 * kPi}) {
        // The phase e^{-i th/2} is applied to every entry of P(th); th = 3 pi checks an angle past
        // a full turn.
        const C64 phase{std::cos(-th / 2), std::sin(-th / 2)};
        Mat2<double> scaled = m(GateKind::P, th);
        for (auto& e : scaled) e = phase * e;
        expect_near(m(GateKind::Rz, th), scaled, 1e-15);
    }
}

TEST(Gates, CuBlock) {
    // gamma = 0 gives the U matrix; otherwise every entry carries e^{i gamma}.
    for (const double g : {0.0, 0.9, -3.0}) {
        // CU's fourth parameter is gamma, and its first three match the U gate it is compared
        // with.
        const Gate cu = make_gate(GateKind::CU, 0.6, 1.1, -0.4, g);
        const auto u = matrix_2x2<double>(make_gate(GateKind::U, 0.6, 1.1, -0.4));
        const auto block = cu_block<double>(cu);
        const C64 phase{std::cos(g), std::sin(g)};
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(block[i].re, (phase * u[i]).re, 1e-16);
            EXPECT_NEAR(block[i].im, (phase * u[i]).im, 1e-16);
        }
        const auto uf = matrix_2x2<float>(make_gate(GateKind::U, 0.6, 1.1, -0.4));
        const auto bf = cu_block<float>(cu);
        // The float phase is the double cos and sin rounded to float, and the products are taken
        // in float, so equality here is exact.
        const Complex<float> pf{static_cast<float>(std::cos(g)), static_cast<float>(std::sin(g))};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(bf[i], pf * uf[i]) << "f32 entry " << i;  // products in 32 bits
    }
    // With gamma = 0 the block must equal U exactly, not just within tolerance.
    EXPECT_EQ(cu_block<double>(make_gate(GateKind::CU, 0.6, 1.1, -0.4, 0.0)),
              matrix_2x2<double>(make_gate(GateKind::U, 0.6, 1.1, -0.4)));
}

TEST(Gates, NanAnglesFlowThrough) {
    // cos and sin of NaN are NaN, so the matrix entry is NaN rather than a fault.
    const auto rx = matrix_2x2<double>(make_gate(GateKind::Rx, std::nan("")));
    EXPECT_TRUE(std::isnan(rx[0].re));
    // cos of an infinite angle is NaN, so P(inf)'s lower-right entry is NaN.
    const auto p = matrix_2x2<float>(make_gate(GateKind::P, INFINITY));
    EXPECT_TRUE(std::isnan(p[3].re));
}

TEST(Gates, MatrixOfMultiQubitGateIsAFault) {
    // Walks every kind from CNOT to Fredkin by integer, in both precisions.
    for (int k = static_cast<int>(GateKind::CNOT); k <= static_cast<int>(GateKind::Fredkin); ++k) {
        const Gate g = make_gate(static_cast<GateKind>(k));
        for (int precision = 0; precision < 2; ++precision) {
            try {
                if (precision == 0) matrix_2x2<double>(g);
                else matrix_2x2<float>(g);
                // Reached only if matrix_2x2 returned normally; the catch also checks the fault's
                // exact message.
                ADD_FAILURE() << "no fault for " << gate_info(g.kind).name;
            } catch (const InternalFault& f) {
                EXPECT_STREQ(f.what(), "matrix_2x2는 단일 큐비트 게이트에만 사용 가능");
            }
        }
    }
}

TEST(Gates, TextForm) {
    // Parameterless gates print only their name; angles are joined by ", ". Whole numbers keep a
    // ".0", and other values print as listed here: the full digits of pi, exponent forms like 1e-7
    // and 2.5e16, a signed -0.0, NaN, and -inf.
    const std::pair<Gate, const char*> cases[] = {
        {make_gate(GateKind::H), "H"},
        {make_gate(GateKind::Rx, 0.5), "Rx(0.5)"},
        {make_gate(GateKind::U, 1.0, 0.0, kPi), "U(1.0, 0.0, 3.141592653589793)"},
        {make_gate(GateKind::CU, -0.0, 1e-7, 2.5e16, std::nan("")), "CU(-0.0, 1e-7, 2.5e16, NaN)"},
        {make_gate(GateKind::U2, 2.0, -INFINITY), "U2(2.0, -inf)"},
        {make_gate(GateKind::Toffoli), "Toffoli"},
        {make_gate(GateKind::CP, 100.0), "CP(100.0)"},
    };
    for (const auto& [g, text] : cases) EXPECT_EQ(gate_text(g), text);
}

}  // namespace

// Every row is whole: one method name each, a docstring, an angle rule for
// each angle, a shape that fits its qubit count. (A gate may lack a library
// spelling: export refuses it then.)
TEST(GateTable, RowsAreWhole) {
    // Collects method names to catch duplicates: insert reports false on a repeat.
    std::set<std::string_view> methods;
    for (std::size_t k = 0; k < kGateKindCount; ++k) {
        const GateInfo& g = gate_info(static_cast<GateKind>(k));
        EXPECT_TRUE(methods.insert(g.method).second) << g.name;
        EXPECT_FALSE(g.doc.empty()) << g.name;
        // The QASM 3 parameter count may exceed n_params but never fall short of it.
        EXPECT_GE(g.qasm3_params, g.n_params) << g.name;
        // Of the four angle slots, exactly the first n_params have a rule. For example, U2 with 2
        // parameters has rules in slots 0 and 1 only.
        for (std::size_t a = 0; a < 4; ++a)
            EXPECT_EQ(g.angle_rules[a].form != AngleForm::None, a < g.n_params) << g.name << " angle " << a;
        // The Single shape means 1 qubit, Controlled and TwoQubit mean 2, and any other shape
        // means 3.
        const std::size_t want = g.shape == GateShape::Single ? 1
                                 : g.shape == GateShape::Controlled || g.shape == GateShape::TwoQubit ? 2
                                                                                                      : 3;
        EXPECT_EQ(g.n_qubits, want) << g.name;
    }
}

// A gate followed by its inverse leaves a random state as it was.
TEST(GateTable, InverseUndoesEveryGate) {
    // Angles are drawn from [-4, 4) and amplitudes from [-1, 1); the state is not normalized, and
    // the check does not need it to be.
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> angle(-4.0, 4.0), amp(-1.0, 1.0);
    for (std::size_t k = 0; k < kGateKindCount; ++k) {
        const GateKind kind = static_cast<GateKind>(k);
        // Parameters not set below stay zero from the empty initializer.
        Gate g{kind, {}};
        for (std::size_t a = 0; a < gate_info(kind).n_params; ++a) g.params[a] = angle(rng);
        StateVector<double> sv(3);
        for (auto& x : sv.amplitudes()) x = {amp(rng), amp(rng)};
        const auto before = sv.amplitudes();
        // Every kind gets the same three distinct targets, out of order.
        const std::vector<std::size_t> targets = {2, 0, 1};
        apply_gate_typed(sv, g, targets);
        apply_gate_typed(sv, inverse_gate(g), targets);
        for (std::size_t i = 0; i < before.size(); ++i) {
            // Compared within 1e-14, since both the gate and its inverse round.
            EXPECT_NEAR(sv.amplitudes()[i].re, before[i].re, 1e-14) << gate_info(kind).name;
            EXPECT_NEAR(sv.amplitudes()[i].im, before[i].im, 1e-14) << gate_info(kind).name;
        }
    }
}
